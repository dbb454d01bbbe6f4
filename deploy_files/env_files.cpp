#include "deploy_files/env_files.h"

#include <filesystem>
#include <stdexcept>

#include "platform/files.h"
#include "run/exits.h"
#include "run/run_log.h"

namespace qvt {

namespace {

EnvVars api_vars(const Settings& st, const std::string& version_environment, bool develop) {
    EnvVars vars = {
        {"DB_INSTANCE", ""},
        {"DB_HOST", text_form(st.DATABASE_HOST)},
        {"DB_PORT", text_form(st.DATABASE_PORT)},
        {"DB_USER", text_form(st.DATABASE_USER)},
        {"DB_PW", text_form(st.DATABASE_PASS)},
        {"API_KEY", text_form(st.APIKEY)},
        {"DB_DEFAULT_MANDANT", "1"},
        {"API_CONNECTION_INIT_RETRY_TIME", "120"},
        {"TZ", "Europe/Berlin"},
        {"VersionEnvironment", version_environment},
        {"OnPremise", "-1"},
    };
    if (develop) {
        vars.emplace_back("Features__Development__SwaggerEnabled", "True");
        vars.emplace_back("Features__Development__GqlIntrospectionEnabled", "True");
    }
    vars.emplace_back("WEBAPI_WORK_DIRECTORY_OVERRIDE", st.WEBAPI_WORK_DIRECTORY_OVERRIDE);
    vars.emplace_back("NAMENSAUFLOESUNGEN_OVERRIDE", st.NAMENSAUFLOESUNGEN_OVERRIDE);
    return vars;
}

std::string staging_file(const Run& run, const std::string& service) {
    return run.settings.DOCKER_PATH + "/temp_server/" + service + "/var.env";
}

}  // namespace

void build_server_env_vars(Run& run) {
    const Settings& st = run.settings;
    run.TRAEFIK_ENV_VARS = {
        {"CUSTOMER_NUMBER", text_form(st.CUSTOMER_NUMBER)},
        {"APIKEY", text_form(st.APIKEY)},
        {"ENDPOINT", "https://api." + st.UPDATE_URL},
    };
    run.BACKEND_ENV_VARS = api_vars(st, "production", false);
    run.STAGING_BACKEND_ENV_VARS = api_vars(st, "staging", false);
    run.SHOPAPI_ENV_VARS = api_vars(st, "dev", false);
    run.FRONTEND_ENV_VARS = {{"QVT_CONFIGURATION", "production"}};
    run.DEVELOP_ENV_VARS = api_vars(st, "dev", true);
}

void build_mssql_env_vars(Run& run, const Json& sa_password, const Json& pid, const Json& port) {
    const Settings& st = run.settings;
    run.MSSQL_ENV_VARS = {
        {"ACCEPT_EULA", "Y"},
        {"SA_PASSWORD", text_form(sa_password)},
        {"MSSQL_PID", text_form(pid)},
        {"MSSQL_USER", text_form(st.DATABASE_USER)},
        {"MSSQL_PASSWORD", text_form(st.DATABASE_PASS)},
        {"MSSQL_DATABASE", "Work"},
        {"MSSQL_DATABASE_COLLATE", "Latin1_General_CI_AS"},
        {"MSSQL_COLLATION", "Latin1_General_CI_AS"},
        {"MSSQL_DATA_DIR", "/var/opt/mssql/data"},
        {"MSSQL_BACKUP_DIR", "/var/opt/mssql/backup"},
        {"MSSQL_LOG_DIR", "/var/opt/mssql/translogs"},
        {"SERVER", "localhost"},
        {"PORT", text_form(port)},
        {"MSSQL_ODBC_TRUST_SERVER_CERTIFICATE", "YES"},
    };
}

std::string env_file_text(const EnvVars& vars, bool drop_none) {
    std::string text;
    for (const auto& [name, value] : vars) {
        if (drop_none && value == "None") continue;
        // The single quotes have no escape: a quote inside ends the value early (compose
        // then drops the variable), a line break splits it, and a final backslash
        // escapes the closing quote. Such a value is refused rather than written wrong.
        if (value.find_first_of("'\n\r") != std::string::npos || (!value.empty() && value.back() == '\\'))
            throw std::runtime_error("the value of " + name +
                                     " cannot be written to an env file: it holds a single quote, a line break or "
                                     "a final backslash");
        text += name + "='" + value + "'\n";
    }
    return text;
}

void write_env_file(const std::string& path, const EnvVars& vars, bool drop_none) {
    write_file_atomic(path, env_file_text(vars, drop_none), 0600);
}

void generate_traefik_vars(Run& run) { write_env_file(staging_file(run, "dns"), run.TRAEFIK_ENV_VARS, false); }
void generate_backend_vars(Run& run) { write_env_file(staging_file(run, "backend"), run.BACKEND_ENV_VARS, true); }
void generate_frontend_vars(Run& run) {
    write_env_file(staging_file(run, "frontend"), run.FRONTEND_ENV_VARS, false);
}
void generate_develop_vars(Run& run) { write_env_file(staging_file(run, "develop"), run.DEVELOP_ENV_VARS, true); }
void generate_stagingbackend_vars(Run& run) {
    write_env_file(staging_file(run, "stagingbackend"), run.STAGING_BACKEND_ENV_VARS, true);
}
void generate_shopapi_vars(Run& run) { write_env_file(staging_file(run, "shopapi"), run.SHOPAPI_ENV_VARS, true); }

void generate_mssql_vars(Run& run) {
    const std::string folder = run.settings.DOCKER_PATH + "/protected/mssql";
    std::filesystem::create_directories(folder);
    write_env_file(folder + "/var.env", run.MSSQL_ENV_VARS, false);
}

void setup_server_envs(Run& run, bool traefik, bool backend, bool frontend, bool develop, bool stagingbackend,
                       bool shopapi) {
    try {
        if (traefik) generate_traefik_vars(run);
        if (backend) generate_backend_vars(run);
        if (frontend) generate_frontend_vars(run);
        if (develop) generate_develop_vars(run);
        if (stagingbackend) generate_stagingbackend_vars(run);
        if (shopapi) generate_shopapi_vars(run);
    } catch (const std::exception& e) {
        log_message(run, "Unable to setup some env vars:", e, "error");
        bad_exit(run);
    }
}

}  // namespace qvt
