#include "database/protected_run.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "config/config_file.h"
#include "config/settings.h"
#include "containers/compose_lifecycle.h"
#include "database/tenant_logins.h"
#include "deploy_files/compose.h"
#include "deploy_files/env_files.h"
#include "platform/files.h"
#include "platform/process.h"
#include "run/exits.h"
#include "run/run_log.h"

namespace qvt {

namespace {

// The user id the SQL Server image runs as; its three host folders must belong to it.
const char* const DATABASE_OWNER = "10001:10001";

// The database image comes from its own registry; its credentials are read only
// now, when the pull needs them, and a file that cannot serve counts as a failed
// login: the run ends before anything has been stopped.
void pull_database_image(Run& run) {
    RegistryCredentials credentials;
    try {
        credentials = read_registry_credentials(run.settings.DOCKER_PATH);
    } catch (const std::exception& e) {
        log_message(run, "error pulling docker images", e, "error");
        bad_exit(run);
    }
    pull_image(run, credentials.gitlab.user, credentials.gitlab.password, run.settings.GITLAB_REGISTRY,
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
            const ProcessResult r = run_process({"chown", DATABASE_OWNER, "-R", path}, options);
            if (!r.ok())
                throw std::runtime_error(
                    "chown " + std::string(DATABASE_OWNER) + " -R " + path + " ended with " +
                    (r.signal ? "signal " + std::to_string(r.signal) : "exit status " + std::to_string(r.exit_status)));
        }
    } catch (const std::exception& e) {
        log_message(run, "ERROR: Unable to change owner ship of path: ", e, "error");
    }
}

}  // namespace

void regenerate_protected(Run& run) {
    change_folder(run.settings.DOCKER_PATH);
    const ProtectedConfig config = read_protected_config(run);
    build_mssql_env_vars(run, config.sa_password, config.pid, config.port);

    // With the database disabled this logs and takes the error exit before anything
    // is written, pulled or stopped.
    const std::string compose_text = generate_protected_compose(run, switch_on(config.mssql_enabled));

    // Pulled before the stack goes down, so a failed pull leaves the old container running.
    pull_database_image(run);
    docker_compose_down(run, "protected");
    change_folder(run.settings.DOCKER_PATH);

    hand_database_folders_over(run);

    write_file_atomic(run.settings.DOCKER_PATH + "/protected/compose.yaml", compose_text, 0600);
    docker_compose_up(run, "protected");

    // Nothing probes whether the server accepts connections yet; the wait gives it
    // time to start before the first statement.
    log_message(run, "Sleeping for 30 Seconds before running the permission Queries");
    std::this_thread::sleep_for(run.timing.grant_wait);

    const std::string user = text_form(run.settings.DATABASE_USER);
    try {
        grant_tenant_permission(run, user, text_form(run.settings.DATABASE_PASS));
    } catch (const std::exception& e) {
        log_message(run, "unable to grant permission to user: ", user + " | Error: " + e.what());
    }
}

}  // namespace qvt
