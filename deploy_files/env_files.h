// The var.env files: the seven variable sets, their writers and the step that writes
// the files of the enabled server services.
#pragma once

#include <string>

#include "run/run_context.h"

namespace qvt {

// Builds TRAEFIK_ENV_VARS, BACKEND_ENV_VARS, STAGING_BACKEND_ENV_VARS, SHOPAPI_ENV_VARS,
// FRONTEND_ENV_VARS and DEVELOP_ENV_VARS, in this order, from the current settings.
void build_server_env_vars(Run& run);

// Builds MSSQL_ENV_VARS from the settings and the protected run's own values
// (containers.mssql.sa_user.password, .pid and .port of config.json).
void build_mssql_env_vars(Run& run, const Json& sa_password, const Json& pid, const Json& port);

// The text of a var.env file: NAME='value' lines in the set's order; with drop_none,
// variables whose value is "None" are left out. Refuses (throws, naming the variable,
// never the value) a value with a single quote, a line break or a final backslash,
// which the format cannot carry.
std::string env_file_text(const EnvVars& vars, bool drop_none);

// Writes env_file_text to `path` atomically with mode 0600, created or replaced.
void write_env_file(const std::string& path, const EnvVars& vars, bool drop_none);

// The writers: each writes its variable set into its service folder of the staging
// folder {DOCKER_PATH}/temp_server; the four API writers leave out "None".
void generate_traefik_vars(Run& run);
void generate_backend_vars(Run& run);
void generate_frontend_vars(Run& run);
void generate_develop_vars(Run& run);
void generate_stagingbackend_vars(Run& run);
void generate_shopapi_vars(Run& run);

// Creates {DOCKER_PATH}/protected/mssql if needed and writes MSSQL_ENV_VARS there.
// Failures are not caught here.
void generate_mssql_vars(Run& run);

// Writes the files of the enabled services (proxy, backend, frontend, develop,
// stagingbackend, shopapi). Any failure: the error line "Unable to setup some env vars:"
// with the failure text, then the error exit.
void setup_server_envs(Run& run, bool traefik, bool backend, bool frontend, bool develop, bool stagingbackend,
                       bool shopapi);

}  // namespace qvt
