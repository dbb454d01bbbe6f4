#include "config/config_file.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "run/exits.h"
#include "support/log_capture.h"
#include "support/run_steps.h"
#include "support/sandbox.h"

namespace qvt {
namespace {

using namespace test;

using test::LoggedRun;
using test::Sandbox;

const std::string EXIT_LINE = "[T] Exitting due to previous errors 💔 ";

// A complete config.json as an installation keeps it, optional blocks included.
Json full_config() {
    return Json::parse(R"({
        "general": {"business_name": "acme", "customer_number": 1042, "apikey": "k-secret",
                    "update_url": "updates.example.com"},
        "containers": {
            "traefik": {"challenge": "dnsexec", "log_level": "DEBUG", "delay_before_check": 90, "enabled": true},
            "backend": {"nodeport": 32510, "ingress_port": 4001, "enabled": true},
            "frontend": {"nodeport": 32410, "ingress_port": 443, "enabled": 1},
            "develop": {"nodeport": 32110, "ingress_port": 4002, "enabled": false},
            "stagingbackend": {"nodeport": 32601, "ingress_port": 4003, "enabled": "yes"},
            "shopapi": {"nodeport": 32602, "ingress_port": 4004, "enabled": {}},
            "mssql": {"port": 1533, "pid": "Express", "enabled": false,
                      "sa_user": {"password": "sa-secret"},
                      "default_user": {"username": "dbu", "password": "dbu-secret"},
                      "volumes": {"data": {"path": "/d"}, "backup": {"path": "/b"}, "translogs": {"path": "/t"}},
                      "backups": {"enabled": true}}
        },
        "database": {"host": "db.local", "port": "1433", "user": "ext", "password": "ext-secret"}
    })");
}

struct ConfigTest : ::testing::Test {
    Sandbox sb;
    LoggedRun logged{sb};
    qvt::Run& run = logged.run;
    WorkingFolderGuard back;

    void write_config(const Json& doc) { sb.write("config.json", doc.dump(4)); }
};

TEST(ConfigFile, SwitchRule) {
    const struct {
        const char* json;
        bool on;
    } cases[] = {
        {"false", false}, {"null", false}, {"0", false},        {"0.0", false},
        {"\"\"", false},  {"[]", false},   {"{}", false},       {"true", true},
        {"1", true},      {"-1", true},    {"0.5", true},       {"\"no\"", true},
        {"\"0\"", true},  {"[0]", true},   {"{\"a\":0}", true}, {"18446744073709551615", true},
    };
    for (const auto& c : cases) EXPECT_EQ(switch_on(Json::parse(c.json)), c.on) << c.json;
}

TEST_F(ConfigTest, UpdateRunSetsEverySettingAndSwitch) {
    write_config(full_config());
    const UpdateConfig cfg = read_update_config(run);
    const Settings& s = run.settings;
    EXPECT_EQ(cfg.customer_name, "acme");
    EXPECT_EQ(cfg.update_url, "updates.example.com");
    EXPECT_EQ(s.UPDATE_URL, "updates.example.com");
    EXPECT_EQ(s.CUSTOMER_NUMBER, 1042);
    EXPECT_EQ(s.APIKEY, "k-secret");
    EXPECT_EQ(s.TRAEFIK_LOG_LEVEL, "DEBUG");
    EXPECT_EQ(s.TRAEFIK_DELAY_BEFORE_CHECK, 90);
    EXPECT_EQ(s.BACKEND_NODEPORT, 32510);
    EXPECT_EQ(s.FRONTEND_NODEPORT, 32410);
    EXPECT_EQ(s.DEVELOP_NODEPORT, 32110);
    EXPECT_EQ(s.STAGINGBACKEND_NODEPORT, 32601);
    EXPECT_EQ(s.SHOPAPI_NODEPORT, 32602);
    EXPECT_EQ(s.BACKEND_INGRESS_PORT, 4001);
    EXPECT_EQ(s.FRONTEND_INGRESS_PORT, 443);
    EXPECT_EQ(s.DEVELOP_INGRESS_PORT, 4002);
    EXPECT_EQ(s.STAGINGBACKEND_INGRESS_PORT, 4003);
    EXPECT_EQ(s.SHOPAPI_INGRESS_PORT, 4004);
    EXPECT_TRUE(run.switches[Service::traefik]);
    EXPECT_TRUE(run.switches[Service::backend]);
    EXPECT_TRUE(run.switches[Service::frontend]);
    EXPECT_FALSE(run.switches[Service::develop]);
    EXPECT_TRUE(run.switches[Service::stagingbackend]);
    EXPECT_FALSE(run.switches[Service::shopapi]);
    EXPECT_FALSE(run.database_switch);
    // Database switch off: the external database block.
    EXPECT_EQ(s.DATABASE_HOST, "db.local");
    EXPECT_EQ(s.DATABASE_PORT, "1433");
    EXPECT_EQ(s.DATABASE_USER, "ext");
    EXPECT_EQ(s.DATABASE_PASS, "ext-secret");
    // The protected run's values are left alone.
    EXPECT_EQ(s.DATABASE_DATA_PATH, "");
    EXPECT_TRUE(logged.lines().empty());
}

TEST_F(ConfigTest, DatabaseSwitchOnUsesTheContainerAndNeedsNoDatabaseBlock) {
    Json doc = full_config();
    doc["containers"]["mssql"]["enabled"] = true;
    doc.erase("database");
    write_config(doc);
    read_update_config(run);
    EXPECT_TRUE(run.database_switch);
    EXPECT_EQ(run.settings.DATABASE_HOST, "mssql");
    EXPECT_EQ(run.settings.DATABASE_PORT, 1533);
    EXPECT_EQ(run.settings.DATABASE_USER, "dbu");
    EXPECT_EQ(run.settings.DATABASE_PASS, "dbu-secret");
}

TEST_F(ConfigTest, DatabaseSwitchOffNeedsNoDefaultUserButTheProtectedRunDoes) {
    Json doc = full_config();
    doc["containers"]["mssql"].erase("default_user");
    write_config(doc);
    read_update_config(run);
    EXPECT_EQ(run.settings.DATABASE_USER, "ext");
    EXPECT_TRUE(logged.lines().empty());

    try {
        read_protected_config(run);
        FAIL() << "the protected run must fail";
    } catch (const RunExit& e) {
        EXPECT_EQ(e.status, 1);
    }
    EXPECT_EQ(logged.lines(),
              (std::vector<std::string>{"[T] Unable to read a non-optional Value:  'default_user'", EXIT_LINE}));
}

TEST_F(ConfigTest, BrokenOptionalBlocksFallBackWhole) {
    Json doc = full_config();
    doc["containers"].erase("stagingbackend");
    // Switch and node port given, ingress port missing: nothing of the block counts.
    doc["containers"]["shopapi"] = {{"enabled", true}, {"nodeport", 40000}};
    write_config(doc);
    read_update_config(run);
    EXPECT_FALSE(run.switches[Service::stagingbackend]);
    EXPECT_FALSE(run.switches[Service::shopapi]);
    EXPECT_EQ(run.settings.STAGINGBACKEND_NODEPORT, 32501);
    EXPECT_EQ(run.settings.STAGINGBACKEND_INGRESS_PORT, 443);
    EXPECT_EQ(run.settings.SHOPAPI_NODEPORT, 32502);
    EXPECT_EQ(run.settings.SHOPAPI_INGRESS_PORT, 443);
    EXPECT_EQ(logged.lines(), (std::vector<std::string>{
                                  "[T] Unable to read some values from optional containers:  'stagingbackend'",
                                  "[T] will assume it is disabled with default values ",
                                  "[T] Unable to read some values from optional containers:  'ingress_port'",
                                  "[T] will assume it is disabled with default values ",
                              }));
    EXPECT_TRUE(run.log.ERROR_LIST.empty());
}

TEST_F(ConfigTest, OptionalBlockThatIsNotAnObjectFallsBack) {
    Json doc = full_config();
    doc["containers"]["stagingbackend"] = "on";
    write_config(doc);
    read_update_config(run);
    EXPECT_FALSE(run.switches[Service::stagingbackend]);
    EXPECT_EQ(logged.lines().size(), 2u);
    EXPECT_EQ(logged.lines()[1], "[T] will assume it is disabled with default values ");
}

// Removes the member at a JSON pointer.
Json without(Json doc, const std::string& pointer) {
    const Json::json_pointer p(pointer);
    doc[p.parent_pointer()].erase(p.back());
    return doc;
}

TEST_F(ConfigTest, EveryRequiredKeyOfTheUpdateRunIsRequired) {
    const struct {
        std::string pointer;
        bool database_switch;
        std::string failure;
    } cases[] = {
        {"/general", false, "'general'"},
        {"/general/business_name", false, "'business_name'"},
        {"/general/customer_number", false, "'customer_number'"},
        {"/general/apikey", false, "'apikey'"},
        {"/general/update_url", false, "'update_url'"},
        {"/containers", false, "'containers'"},
        {"/containers/traefik/enabled", false, "'enabled'"},
        {"/containers/backend", false, "'backend'"},
        {"/containers/frontend/enabled", false, "'enabled'"},
        {"/containers/develop/enabled", false, "'enabled'"},
        {"/containers/mssql/enabled", false, "'enabled'"},
        {"/containers/traefik/log_level", false, "'log_level'"},
        {"/containers/traefik/delay_before_check", false, "'delay_before_check'"},
        {"/containers/backend/nodeport", false, "'nodeport'"},
        {"/containers/develop/nodeport", false, "'nodeport'"},
        {"/containers/frontend/nodeport", false, "'nodeport'"},
        {"/containers/backend/ingress_port", false, "'ingress_port'"},
        {"/containers/frontend/ingress_port", false, "'ingress_port'"},
        {"/containers/develop/ingress_port", false, "'ingress_port'"},
        {"/containers/mssql/port", false, "'port'"},
        {"/containers/mssql/pid", false, "'pid'"},
        {"/database", false, "'database'"},
        {"/database/host", false, "'host'"},
        {"/database/port", false, "'port'"},
        {"/database/user", false, "'user'"},
        {"/database/password", false, "'password'"},
        {"/containers/mssql/default_user", true, "'default_user'"},
        {"/containers/mssql/default_user/username", true, "'username'"},
        {"/containers/mssql/default_user/password", true, "'password'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pointer);
        Sandbox box;
        LoggedRun lr(box);
        Json doc = full_config();
        doc["containers"]["mssql"]["enabled"] = c.database_switch;
        box.write("config.json", without(doc, c.pointer).dump());
        try {
            read_update_config(lr.run);
            ADD_FAILURE() << "read_update_config returned";
        } catch (const RunExit& e) {
            EXPECT_EQ(e.status, 1);
        }
        EXPECT_EQ(lr.lines(),
                  (std::vector<std::string>{"[T] Unable to read a non-optional Value:  " + c.failure, EXIT_LINE}));
        EXPECT_TRUE(lr.run.log.ERROR_LIST.empty());
    }
}

TEST_F(ConfigTest, WrongTypesOnTheWayToARequiredKeyFailWithoutShowingValues) {
    const struct {
        std::string pointer;
        Json value;
        std::string failure;
    } cases[] = {
        {"/general", Json::array({"k-secret"}),
         "'business_name' cannot be read: the value that should hold it is not an object"},
        {"/containers/traefik", "k-secret", "'enabled' cannot be read: the value that should hold it is not an object"},
        {"/containers/mssql", 1e300, "'enabled' cannot be read: the value that should hold it is not an object"},
        {"/database", nullptr, "'host' cannot be read: the value that should hold it is not an object"},
        {"", Json::array(), "'general' cannot be read: the value that should hold it is not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pointer);
        Sandbox box;
        LoggedRun lr(box);
        Json doc = full_config();
        doc[Json::json_pointer(c.pointer)] = c.value;
        box.write("config.json", doc.dump());
        EXPECT_THROW(read_update_config(lr.run), RunExit);
        EXPECT_EQ(lr.lines(),
                  (std::vector<std::string>{"[T] Unable to read a non-optional Value:  " + c.failure, EXIT_LINE}));
    }
}

TEST_F(ConfigTest, ValuesOfAnyTypeAreTakenAsFound) {
    Json doc = full_config();
    doc["general"]["business_name"] = 17;
    doc["general"]["customer_number"] = "00042";
    doc["general"]["update_url"] = Json::array();
    doc["general"]["apikey"] = "ключ\"'";
    doc["containers"]["backend"]["ingress_port"] = "443";
    write_config(doc);
    const UpdateConfig cfg = read_update_config(run);
    EXPECT_EQ(cfg.customer_name, 17);
    EXPECT_EQ(run.customer_name, "");
    EXPECT_EQ(cfg.update_url, Json::array());
    EXPECT_EQ(run.settings.CUSTOMER_NUMBER, "00042");
    EXPECT_EQ(run.settings.APIKEY, "ключ\"'");
    EXPECT_EQ(run.settings.BACKEND_INGRESS_PORT, "443");
    EXPECT_TRUE(logged.lines().empty());
}

TEST_F(ConfigTest, LaterDuplicateKeyWins) {
    sb.write("config.json", without(full_config(), "/general/business_name")
                                .dump()
                                .insert(1, R"("general": {"business_name": "first"}, )"));
    // The later "general" object (without business_name) replaces the first whole.
    EXPECT_THROW(read_update_config(run), RunExit);
    EXPECT_EQ(logged.lines()[0], "[T] Unable to read a non-optional Value:  'business_name'");
}

TEST_F(ConfigTest, MalformedFileFailsWithoutQuotingItsBytes) {
    sb.write("config.json", R"({"general": {"apikey": "k-secret" "business_name": 1}})");
    try {
        read_update_config(run);
        FAIL() << "expected a failure";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "config.json is not valid JSON (error at byte 49)");
    }
    EXPECT_TRUE(logged.lines().empty());
}

TEST_F(ConfigTest, MissingFileFails) {
    EXPECT_THROW(read_update_config(run), std::runtime_error);
    EXPECT_THROW(read_protected_config(run), std::runtime_error);
}

TEST_F(ConfigTest, ProtectedRunReadsTheDatabaseBlock) {
    Json doc = full_config();
    doc.erase("general");  // the protected run reads nothing else
    write_config(doc);
    const ProtectedConfig cfg = read_protected_config(run);
    EXPECT_EQ(cfg.mssql_enabled, false);
    EXPECT_EQ(cfg.port, 1533);
    EXPECT_EQ(cfg.sa_password, "sa-secret");
    EXPECT_EQ(cfg.pid, "Express");
    EXPECT_EQ(run.settings.DATABASE_USER, "dbu");
    EXPECT_EQ(run.settings.DATABASE_PASS, "dbu-secret");
    EXPECT_EQ(run.settings.DATABASE_DATA_PATH, "/d");
    EXPECT_EQ(run.settings.DATABASE_BACKUP_PATH, "/b");
    EXPECT_EQ(run.settings.DATABASE_TRANSLOGS_PATH, "/t");
    EXPECT_EQ(run.settings.DATABASE_HOST, "1");
    EXPECT_EQ(run.settings.MSSQL_PORT, 1433);
    EXPECT_FALSE(run.settings.MSSQL);
    EXPECT_TRUE(logged.lines().empty());
}

TEST_F(ConfigTest, EveryRequiredKeyOfTheProtectedRunIsRequired) {
    const std::pair<std::string, std::string> cases[] = {
        {"/containers/mssql", "'mssql'"},
        {"/containers/mssql/enabled", "'enabled'"},
        {"/containers/mssql/port", "'port'"},
        {"/containers/mssql/default_user/username", "'username'"},
        {"/containers/mssql/default_user/password", "'password'"},
        {"/containers/mssql/sa_user", "'sa_user'"},
        {"/containers/mssql/pid", "'pid'"},
        {"/containers/mssql/volumes/backup/path", "'path'"},
        {"/containers/mssql/volumes/data", "'data'"},
        {"/containers/mssql/volumes/translogs/path", "'path'"},
    };
    for (const auto& [pointer, failure] : cases) {
        SCOPED_TRACE(pointer);
        Sandbox box;
        LoggedRun lr(box);
        box.write("config.json", without(full_config(), pointer).dump());
        EXPECT_THROW(read_protected_config(lr.run), RunExit);
        EXPECT_EQ(lr.lines(),
                  (std::vector<std::string>{"[T] Unable to read a non-optional Value:  " + failure, EXIT_LINE}));
    }
}

}  // namespace
}  // namespace qvt
