// The var.env files: the variable sets, their writers and the step that writes the
// files of the enabled server services.
#pragma once

#include <string>
#include <vector>

#include "core/services.h"
#include "core/settings.h"

namespace qvt {

// The variable sets of the server services (TRAEFIK_ENV_VARS, BACKEND_ENV_VARS,
// STAGING_BACKEND_ENV_VARS, SHOPAPI_ENV_VARS, FRONTEND_ENV_VARS, DEVELOP_ENV_VARS)
// from the current settings.
ServerEnvVars build_server_env_vars(const Settings& settings);

// MSSQL_ENV_VARS from the settings and the protected run's own values
// (containers.mssql.sa_user.password, .pid and .port of config.json).
EnvVars build_mssql_env_vars(const Settings& settings, const Json& sa_password, const Json& pid, const Json& port);

// The text of a var.env file: NAME='value' lines in the set's order; with drop_none,
// variables whose value is "None" are left out. Refuses (throws, naming the variable,
// never the value) a value with a single quote, a line break or a final backslash,
// which the format cannot carry.
std::string env_file_text(const EnvVars& vars, bool drop_none);

// What a new var.env text changes against the installed one, by variable name only
// (values may be credentials): names only in the new text, only in the installed one,
// and in both with another value. Each list in the order of the text it comes from.
struct EnvChanges {
    std::vector<std::string> added;
    std::vector<std::string> removed;
    std::vector<std::string> changed;
    bool empty() const { return added.empty() && removed.empty() && changed.empty(); }
};
EnvChanges env_file_changes(const std::string& installed_text, const std::string& new_text);

// Writes env_file_text to `path` atomically with mode 0600, created or replaced.
void write_env_file(const std::string& path, const EnvVars& vars, bool drop_none);

// Creates {DOCKER_PATH}/protected/mssql if needed and writes MSSQL_ENV_VARS there.
// Failures are not caught here.
void generate_mssql_vars(const Settings& settings, const EnvVars& mssql_env_vars);

// Writes the var.env of every enabled server service, in table order, into its
// folder of the staging folder {DOCKER_PATH}/temp_server; the four API services'
// files leave out "None". Any failure throws StepFailure with the error line "Unable
// to setup some env vars:" and the failure text.
void setup_server_envs(const Settings& settings, const ServerEnvVars& sets, const ServiceSwitches& on);

}  // namespace qvt
