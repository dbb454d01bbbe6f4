#include "deploy_files/env_files.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "core/failure.h"
#include "deploy_files/env_values.h"
#include "platform/files.h"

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

// NAME='value' lines as name -> everything after the first "=", in file order; a
// later line of the same name counts, as it does for compose.
EnvVars env_lines(const std::string& text) {
    EnvVars lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        const size_t eq = line.find('=');
        if (line.empty() || eq == std::string::npos) continue;
        const std::string name = line.substr(0, eq);
        const auto same = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.first == name; });
        if (same != lines.end())
            same->second = line.substr(eq + 1);
        else
            lines.emplace_back(name, line.substr(eq + 1));
    }
    return lines;
}

const std::string* value_of(const EnvVars& vars, const std::string& name) {
    for (const auto& [n, v] : vars)
        if (n == name) return &v;
    return nullptr;
}

}  // namespace

EnvChanges env_file_changes(const std::string& installed_text, const std::string& new_text) {
    const EnvVars installed = env_lines(installed_text);
    const EnvVars next = env_lines(new_text);
    EnvChanges changes;
    for (const auto& [name, value] : next) {
        const std::string* before = value_of(installed, name);
        if (!before)
            changes.added.push_back(name);
        else if (*before != value)
            changes.changed.push_back(name);
    }
    for (const auto& [name, value] : installed)
        if (!value_of(next, name)) changes.removed.push_back(name);
    return changes;
}

ServerEnvVars build_server_env_vars(const Settings& st) {
    ServerEnvVars sets;
    sets[Service::traefik] = {
        {"CUSTOMER_NUMBER", text_form(st.CUSTOMER_NUMBER)},
        {"APIKEY", text_form(st.APIKEY)},
        {"ENDPOINT", "https://api." + st.UPDATE_URL},
    };
    sets[Service::backend] = api_vars(st, "production", false);
    sets[Service::stagingbackend] = api_vars(st, "staging", false);
    sets[Service::shopapi] = api_vars(st, "dev", false);
    sets[Service::frontend] = {{"QVT_CONFIGURATION", "production"}};
    sets[Service::develop] = api_vars(st, "dev", true);
    return sets;
}

EnvVars build_mssql_env_vars(const Settings& st, const Json& sa_password, const Json& pid, const Json& port) {
    return {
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
        // The single quotes have no escape, and the compose readers differ inside them:
        // a value one of them would not give back as written is refused, not altered.
        if (const char* why = env_value_refusal(value))
            throw std::runtime_error("the value of " + name + " cannot be written to an env file: " + why);
        text += name + "='" + value + "'\n";
    }
    return text;
}

void write_env_file(const std::string& path, const EnvVars& vars, bool drop_none) {
    write_file_atomic(path, env_file_text(vars, drop_none), 0600);
}

void generate_mssql_vars(const Settings& settings, const EnvVars& mssql_env_vars) {
    const std::string folder = settings.DOCKER_PATH + "/protected/mssql";
    std::filesystem::create_directories(folder);
    write_env_file(folder + "/var.env", mssql_env_vars, false);
}

void setup_server_envs(const Settings& settings, const ServerEnvVars& sets, const ServiceSwitches& on) {
    try {
        for (const ServiceRow& row : SERVICES) {
            if (!on[row.id]) continue;
            // Each file goes into its service's folder of the staged package.
            const std::string path = settings.DOCKER_PATH + "/temp_server/" + row.folder + "/var.env";
            write_env_file(path, sets[row.id], row.api);
        }
    } catch (const std::exception& e) {
        throw StepFailure("Unable to setup some env vars:", e.what(), true);
    }
}

}  // namespace qvt
