#include "run/protected_run.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "config/config_file.h"
#include "config/registry_credentials.h"
#include "containers/compose_lifecycle.h"
#include "containers/docker_cli.h"
#include "database/tenant_logins.h"
#include "deploy_files/compose.h"
#include "deploy_files/env_files.h"
#include "platform/files.h"
#include "platform/process.h"
#include "run/exits.h"

namespace qvt {

namespace {

// The SQL Server image's user: its three host folders must belong to it.
const std::string DATABASE_OWNER = std::to_string(DATABASE_SERVER_UID) + ":" + std::to_string(DATABASE_SERVER_UID);

// The database image comes from its own registry; its credentials are read only
// now, when the pull needs them, and a file that cannot serve counts as a failed
// login: the run ends before anything has been stopped.
void pull_database_image(Run& run) {
    RegistryCredentials credentials;
    try {
        credentials = read_registry_credentials(run.settings.DOCKER_PATH);
    } catch (const std::exception& e) {
        throw StepFailure("error pulling docker images", e.what(), true);
    }
    pull_image(run.settings, credentials.gitlab.user, credentials.gitlab.password, run.settings.GITLAB_REGISTRY,
               run.settings.MSSQL_IMAGE);
}

// Hands the backup, data and translogs folders to the database's user, in that
// order; the first that fails stops the rest. The run goes on either way: the
// folders may already belong to that user from an earlier run.
void hand_database_folders_over(Run& run) {
    const Settings& s = run.settings;
    try {
        for (const Json* folder : {&s.DATABASE_BACKUP_PATH, &s.DATABASE_DATA_PATH, &s.DATABASE_TRANSLOGS_PATH}) {
            const std::string path = text_form(*folder);
            ProcessOptions options;
            options.output = Output::Inherit;
            options.time_limit = s.time_limit(s.HOST_TOOL_TIME_LIMIT);
            const ProcessResult r = run_process({"chown", DATABASE_OWNER, "-R", path}, options);
            if (!r.ok()) throw std::runtime_error(exit_text("chown " + DATABASE_OWNER + " -R " + path, r));
        }
    } catch (const std::exception& e) {
        log_message(run.log, "ERROR: Unable to change owner ship of path: ", e, "error");
    }
}

std::string data_folder(const Run& run) {
    return text_form(run.settings.DATABASE_DATA_PATH);
}

// An input file of a grant statement holds the login's password; one left by a run
// killed during its statement goes before anything else happens.
void remove_leftover_grant_files(Run& run) {
    try {
        const int removed = remove_statement_files(grant_statement_folder(data_folder(run)));
        if (removed > 0)
            log_message(run.log,
                        "removed input files of the query tool left by an interrupted run: ", std::to_string(removed));
    } catch (const std::exception& e) {
        log_message(run.log, "ERROR: cannot remove the query tool's leftover input files: ", e, "error");
    }
}

// One statement at a time through the query tool in the database container, each in
// its own input file in the data folder.
QueryRunner query_in_database_container(const Run& run) {
    const Settings& settings = run.settings;
    return statement_file_runner(grant_statement_folder(data_folder(run)), [&settings](const auto& arguments) {
        return docker_exec_mssql(settings, SQLCMD_COMMAND, arguments);
    });
}

}  // namespace

void regenerate_protected(Run& run) {
    change_folder(run.settings.DOCKER_PATH);
    const ProtectedConfig config = read_protected_config(run.settings);
    remove_leftover_grant_files(run);
    run.MSSQL_ENV_VARS = build_mssql_env_vars(run.settings, config.sa_password, config.pid, config.port);

    // With the database disabled this ends the run before anything is written, pulled
    // or stopped.
    const std::string compose_text =
        generate_protected_compose(run.settings, run.MSSQL_ENV_VARS, switch_on(config.mssql_enabled));

    // Pulled before the stack goes down, so a failed pull leaves the old container running.
    pull_database_image(run);
    docker_compose_down(run.settings, run.log, "protected");
    change_folder(run.settings.DOCKER_PATH);

    hand_database_folders_over(run);

    write_file_atomic(run.settings.DOCKER_PATH + "/protected/compose.yaml", compose_text, 0600);
    docker_compose_up(run.settings, run.log, "protected");

    // Nothing probes whether the server accepts connections yet; the wait gives it
    // time to start before the first statement.
    log_message(run.log, "Sleeping for 30 Seconds before running the permission Queries");
    std::this_thread::sleep_for(run.timing.grant_wait);

    const std::string user = text_form(run.settings.DATABASE_USER);
    try {
        grant_tenant_permission(run.log, query_in_database_container(run), user, text_form(run.settings.DATABASE_PASS));
    } catch (const std::exception& e) {
        log_message(run.log, "unable to grant permission to user: ", user + " | Error: " + e.what());
    }
}

}  // namespace qvt
