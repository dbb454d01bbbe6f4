// In-process tests of the steps as the orchestrator calls them: each wrapper passes
// the run's parts to a lower-layer step and, as run/ does, turns a StepFailure into
// its logged lines and the error exit (RunExit).
#pragma once

#include <utility>

#include "config/config_file.h"
#include "config/network_volumes.h"
#include "containers/compose_lifecycle.h"
#include "containers/docker_cli.h"
#include "containers/server_package.h"
#include "database/pre_update_backup.h"
#include "database/tenant_logins.h"
#include "deploy_files/compose.h"
#include "deploy_files/env_files.h"
#include "host/crons.h"
#include "update_service/client.h"
#include "update_service/maintenance_scripts.h"
#include "core/failure.h"
#include "run/exits.h"
#include "run/run_context.h"

namespace qvt::test {

// Calls `step`; a StepFailure it throws is logged and ends the run as in run/.
template <typename Step>
decltype(auto) as_orchestrator(Run& run, Step&& step) {
    try {
        return std::forward<Step>(step)();
    } catch (const StepFailure& failure) {
        fail_run(run, failure);
    }
}

// read_update_config as the check phase uses it: the switches land in the run.
inline UpdateConfig read_update_config(Run& run) {
    return as_orchestrator(run, [&] {
        UpdateConfig config = qvt::read_update_config(run.settings, run.log);
        run.switches = config.switches;
        run.database_switch = config.database_switch;
        return config;
    });
}

inline ProtectedConfig read_protected_config(Run& run) {
    return as_orchestrator(run, [&] { return qvt::read_protected_config(run.settings); });
}

inline void read_volumes_config(Run& run) {
    as_orchestrator(run, [&] { qvt::read_volumes_config(run.settings, run.log); });
}
inline void apply_volumes_config(Run& run, const Json& volumes) {
    as_orchestrator(run, [&] { qvt::apply_volumes_config(run.settings, run.log, volumes); });
}

// The switches in config.json's order of the six server services.
inline ServiceSwitches switches_of(bool traefik, bool backend, bool frontend, bool develop, bool stagingbackend,
                                   bool shopapi) {
    ServiceSwitches on;
    on[Service::traefik] = traefik;
    on[Service::backend] = backend;
    on[Service::frontend] = frontend;
    on[Service::develop] = develop;
    on[Service::stagingbackend] = stagingbackend;
    on[Service::shopapi] = shopapi;
    return on;
}

inline void build_server_env_vars(Run& run) { run.server_env_vars = qvt::build_server_env_vars(run.settings); }
inline void build_mssql_env_vars(Run& run, const Json& sa_password, const Json& pid, const Json& port) {
    run.MSSQL_ENV_VARS = qvt::build_mssql_env_vars(run.settings, sa_password, pid, port);
}
inline void setup_server_envs(Run& run, bool traefik, bool backend, bool frontend, bool develop, bool stagingbackend,
                              bool shopapi) {
    as_orchestrator(run, [&] {
        qvt::setup_server_envs(run.settings, run.server_env_vars,
                               switches_of(traefik, backend, frontend, develop, stagingbackend, shopapi));
    });
}
inline void generate_mssql_vars(Run& run) { qvt::generate_mssql_vars(run.settings, run.MSSQL_ENV_VARS); }
inline std::string generate_server_compose(Run& run, bool traefik, bool backend, bool frontend, bool develop,
                                           bool stagingbackend, bool shopapi) {
    return as_orchestrator(run, [&] {
        return qvt::generate_server_compose(run.settings,
                                            switches_of(traefik, backend, frontend, develop, stagingbackend, shopapi));
    });
}
inline std::string generate_protected_compose(Run& run, bool mssql) {
    return as_orchestrator(run, [&] { return qvt::generate_protected_compose(run.settings, run.MSSQL_ENV_VARS, mssql); });
}

inline void docker_compose_down(Run& run, const std::string& target) {
    qvt::docker_compose_down(run.settings, run.log, target);
}
inline bool docker_compose_up(Run& run, const std::string& target) {
    return qvt::docker_compose_up(run.settings, run.log, target);
}
inline void pull_image(Run& run, const std::string& user, const std::string& password, const std::string& registry,
                       const std::string& image) {
    as_orchestrator(run, [&] { qvt::pull_image(run.settings, user, password, registry, image); });
}

inline void get_server_package(Run& run) {
    as_orchestrator(run, [&] {
        qvt::get_server_package(run.settings, run.log, [&run](const std::string& zip_path) {
            return qvt::replace_container_files(service_of(run), "server", zip_path).status;
        });
    });
}
inline void setup_server_scripts(Run& run) {
    as_orchestrator(run, [&] { qvt::setup_server_scripts(run.settings); });
}
inline std::string staging_folder(const Run& run) { return qvt::staging_folder(run.settings); }
inline std::string server_folder(const Run& run) { return qvt::server_folder(run.settings); }

inline void replace_scripts(Run& run) { qvt::replace_scripts(service_of(run), run.log); }
inline void get_prerequisites(Run& run) { qvt::get_prerequisites(service_of(run), run.log); }
inline void maintain_crons(Run& run) { qvt::maintain_crons(run.settings, run.log); }
inline void add_aliases(Run& run) { qvt::add_aliases(run.settings); }

inline ServiceResponse verify_access(Run& run) { return qvt::verify_access(service_of(run)); }
inline ServiceResponse get_versions(Run& run) { return qvt::get_versions(service_of(run)); }
inline ServiceResponse replace_container_files(Run& run, const std::string& target, const std::string& path) {
    return qvt::replace_container_files(service_of(run), target, path);
}
inline ServiceResponse update_crons(Run& run, const std::string& type) {
    return qvt::update_crons(service_of(run), type);
}
inline ServiceResponse get_prerequisites_script(Run& run) {
    return qvt::get_prerequisites_script(service_of(run));
}
inline ServiceResponse record_error(Run& run, int severity) {
    return qvt::record_error(service_of(run), run.log.ERROR_LIST, run.RUNNING_STATE, severity);
}

// The query tool in the database container, as run/ starts it.
inline SqlcmdExec sqlcmd_in_database_container(const Run& run) {
    return [&run](const std::vector<std::string>& arguments) {
        return docker_exec_mssql(run.settings, SQLCMD_COMMAND, arguments);
    };
}
// The grant statements' route, as the protected run wires it: an input file each in
// DATABASE_DATA_PATH.
inline QueryRunner query_in_database_container(const Run& run) {
    return statement_file_runner(grant_statement_folder(text_form(run.settings.DATABASE_DATA_PATH)),
                                 sqlcmd_in_database_container(run));
}
inline std::vector<std::string> get_tenant_names(Run& run) {
    return qvt::get_tenant_names(run.log, query_in_database_container(run));
}
inline void grant_tenant_permission(Run& run, const std::string& user, const std::string& password) {
    qvt::grant_tenant_permission(run.log, query_in_database_container(run), user, password);
}
inline PreUpdateBackup back_up_tenant_databases(Run& run, const PreUpdateBackupRequest& request) {
    return as_orchestrator(
        run, [&] { return qvt::back_up_tenant_databases(run.log, sqlcmd_in_database_container(run), request); });
}

// The run log of a run context.
inline void log_message(Run& run, const std::string& message, const std::string& unchecked_string = "",
                        const std::string& message_type = "info") {
    qvt::log_message(run.log, message, unchecked_string, message_type);
}

}  // namespace qvt::test
