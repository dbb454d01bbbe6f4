#include "config/config_file.h"

#include <stdexcept>

#include "config/json_text.h"
#include "core/failure.h"
#include "platform/files.h"

namespace qvt {

bool switch_on(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary:
            return !value.empty();
        case Json::value_t::discarded:
            return false;
    }
    return true;
}

const Json& member(const Json& object, const std::string& key) {
    if (!object.is_object())
        throw std::runtime_error("'" + key + "' cannot be read: the value that should hold it is not an object");
    const auto it = object.find(key);
    if (it == object.end()) throw std::runtime_error("'" + key + "'");
    return *it;
}

Json parse_json_file_text(const std::string& text, const std::string& file_name) {
    try {
        return parse_json_limited(text, file_name);
    } catch (const Json::parse_error& e) {
        // The library's own text quotes the bytes it stopped at, which may be part of
        // an API key or password; report where, not what.
        throw std::runtime_error(file_name + " is not valid JSON (error at byte " + std::to_string(e.byte) + ")");
    }
}

namespace {

// Path lookup: member(member(doc, "a"), "b") ... reads in the order written.
const Json& path(const Json& doc, std::initializer_list<const char*> keys) {
    const Json* node = &doc;
    for (const char* key : keys) node = &member(*node, key);
    return *node;
}

Json read_config_document(const Settings& settings) {
    change_folder(settings.DOCKER_PATH);
    return parse_json_file_text(read_file("config.json"), "config.json");
}

// One optional service block: all three values or, on any failure, the defaults.
struct OptionalBlock {
    bool enabled;
    Json nodeport;
    Json ingress_port;
};

OptionalBlock read_optional_block(RunLog& log, const Json& doc, const char* service, int default_nodeport) {
    try {
        const Json& containers = member(doc, "containers");
        const Json& block = member(containers, service);
        OptionalBlock read{switch_on(member(block, "enabled")), member(block, "nodeport"),
                           member(block, "ingress_port")};
        return read;
    } catch (const std::exception& e) {
        log_message(log, "Unable to read some values from optional containers: ", e);
        log_message(log, "will assume it is disabled with default values");
        return OptionalBlock{false, default_nodeport, 443};
    }
}

}  // namespace

UpdateConfig read_update_config(Settings& s, RunLog& log) {
    return read_update_config(s, log, read_config_document(s));
}

UpdateConfig read_update_config(Settings& s, RunLog& log, const Json& doc) {
    UpdateConfig result;

    try {
        const Json& general = member(doc, "general");
        result.customer_name = member(general, "business_name");
        s.CUSTOMER_NUMBER = member(general, "customer_number");
        s.APIKEY = member(general, "apikey");
        result.update_url = member(general, "update_url");
        // A domain that is not a text can never pass the allow-list; keep a
        // readable stand-in until that test ends the run.
        s.UPDATE_URL =
            result.update_url.is_string() ? result.update_url.get<std::string>() : text_form(result.update_url);

        const Json& containers = member(doc, "containers");
        // The required blocks' switches, in the order of the service table.
        for (const ServiceRow& row : SERVICES)
            if (!row.optional_block) result.switches[row.id] = switch_on(path(containers, {row.name, "enabled"}));
        result.database_switch = switch_on(path(containers, {"mssql", "enabled"}));

        s.TRAEFIK_LOG_LEVEL = path(containers, {"traefik", "log_level"});
        s.TRAEFIK_DELAY_BEFORE_CHECK = path(containers, {"traefik", "delay_before_check"});

        s.BACKEND_NODEPORT = path(containers, {"backend", "nodeport"});
        s.DEVELOP_NODEPORT = path(containers, {"develop", "nodeport"});
        s.FRONTEND_NODEPORT = path(containers, {"frontend", "nodeport"});

        s.BACKEND_INGRESS_PORT = path(containers, {"backend", "ingress_port"});
        s.FRONTEND_INGRESS_PORT = path(containers, {"frontend", "ingress_port"});
        s.DEVELOP_INGRESS_PORT = path(containers, {"develop", "ingress_port"});

        const Json& mssql_port = path(containers, {"mssql", "port"});
        path(containers, {"mssql", "pid"});  // required, although the update run uses nothing of it

        if (result.database_switch) {
            // The database runs in our own stack: reach it by its service name.
            s.DATABASE_HOST = "mssql";
            s.DATABASE_PORT = mssql_port;
            s.DATABASE_USER = path(containers, {"mssql", "default_user", "username"});
            s.DATABASE_PASS = path(containers, {"mssql", "default_user", "password"});
        } else {
            const Json& database = member(doc, "database");
            s.DATABASE_HOST = member(database, "host");
            s.DATABASE_PORT = member(database, "port");
            s.DATABASE_USER = member(database, "user");
            s.DATABASE_PASS = member(database, "password");
        }
    } catch (const std::exception& e) {
        throw StepFailure("Unable to read a non-optional Value: ", e.what());
    }

    for (const ServiceRow& row : SERVICES) {
        if (!row.optional_block) continue;
        const OptionalBlock block = read_optional_block(log, doc, row.name, row.default_nodeport);
        result.switches[row.id] = block.enabled;
        s.*row.nodeport = block.nodeport;
        s.*row.ingress_port = block.ingress_port;
    }
    return result;
}

ProtectedConfig read_protected_config(Settings& s) {
    const Json doc = read_config_document(s);
    ProtectedConfig result;
    try {
        const Json& mssql = path(doc, {"containers", "mssql"});
        result.mssql_enabled = member(mssql, "enabled");
        result.port = member(mssql, "port");
        s.DATABASE_USER = path(mssql, {"default_user", "username"});
        s.DATABASE_PASS = path(mssql, {"default_user", "password"});
        result.sa_password = path(mssql, {"sa_user", "password"});
        result.pid = member(mssql, "pid");
        s.DATABASE_BACKUP_PATH = path(mssql, {"volumes", "backup", "path"});
        s.DATABASE_DATA_PATH = path(mssql, {"volumes", "data", "path"});
        s.DATABASE_TRANSLOGS_PATH = path(mssql, {"volumes", "translogs", "path"});
    } catch (const std::exception& e) {
        throw StepFailure("Unable to read a non-optional Value: ", e.what());
    }
    return result;
}

}  // namespace qvt
