#include "config/legacy_migration.h"
#include "run/update_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/files.h"
#include "support/log_capture.h"
#include "support/run_steps.h"
#include "support/overrides.h"
#include "support/sandbox.h"
#include "support/update_service_stub.h"

namespace qvt {
namespace {

using namespace test;

using test::LoggedRun;
using test::Sandbox;
using test::UpdateServiceStub;

// config.json as the migration writes it, with the values of a typical legacy file.
std::string expected_config(const std::string& name, const std::string& number, const std::string& apikey,
                            const std::string& url, bool develop, bool mssql, const std::string& host,
                            const std::string& port, const std::string& user, const std::string& password) {
    const auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    // One line of the expected file per source line.
    // clang-format off
    return "{\n"
           "    \"general\": {\n"
           "        \"business_name\": \"" + name + "\",\n"
           "        \"customer_number\": " + number + ",\n"
           "        \"apikey\": \"" + apikey + "\",\n"
           "        \"update_url\": \"" + url + "\"\n"
           "    },\n"
           "    \"containers\": {\n"
           "        \"traefik\": {\n"
           "            \"challenge\": \"dnsexec\",\n"
           "            \"log_level\": \"ERROR\",\n"
           "            \"delay_before_check\": 60,\n"
           "            \"enabled\": true\n"
           "        },\n"
           "        \"backend\": {\n"
           "            \"nodeport\": 32500,\n"
           "            \"ingress_port\": 443,\n"
           "            \"enabled\": true\n"
           "        },\n"
           "        \"frontend\": {\n"
           "            \"nodeport\": 32400,\n"
           "            \"ingress_port\": 443,\n"
           "            \"enabled\": true\n"
           "        },\n"
           "        \"develop\": {\n"
           "            \"nodeport\": 32100,\n"
           "            \"ingress_port\": 443,\n"
           "            \"enabled\": " + b(develop) + "\n"
           "        },\n"
           "        \"mssql\": {\n"
           "            \"port\": 1433,\n"
           "            \"sa_user\": {\n"
           "                \"password\": \"\"\n"
           "            },\n"
           "            \"default_user\": {\n"
           "                \"username\": \"example\",\n"
           "                \"password\": \"\"\n"
           "            },\n"
           "            \"pid\": \"Express\",\n"
           "            \"volumes\": {\n"
           "                \"data\": {\n"
           "                    \"path\": \"/mnt/database/data\"\n"
           "                },\n"
           "                \"backup\": {\n"
           "                    \"path\": \"/mnt/database/backup\"\n"
           "                },\n"
           "                \"translogs\": {\n"
           "                    \"path\": \"/mnt/database/translogs\"\n"
           "                }\n"
           "            },\n"
           "            \"backups\": {\n"
           "                \"enabled\": true\n"
           "            },\n"
           "            \"enabled\": " + b(mssql) + "\n"
           "        }\n"
           "    },\n"
           "    \"database\": {\n"
           "        \"host\": \"" + host + "\",\n"
           "        \"port\": \"" + port + "\",\n"
           "        \"user\": \"" + user + "\",\n"
           "        \"password\": \"" + password + "\"\n"
           "    }\n"
           "}";
    // clang-format on
}

const char* const TYPICAL =
    "CUSTOMER_NAME = Acme Corp\n"
    "CUSTOMER_NUMBER=000123\n"
    "API_KEY=\"abc123\"\n"
    "MSSQL_CONTAINER=yes\n"
    "DEVELOP_CONTAINER=no\n"
    "DB_HOST=db.internal\n"
    "DB_USER=sa\n"
    "ROOT_PASSWORD=p@ss\"wo'rd\\\n"
    "DB_PORT=1433\n"
    "UPDATE_URL=UPDATES.example.com\n";

struct Migration : ::testing::Test {
    Sandbox sb;
    UpdateServiceStub svc;
    LoggedRun logged{sb};
    qvt::Run& run = logged.run;
    WorkingFolderGuard back;

    void SetUp() override {
        test::apply_overrides(run, svc.overrides());
        run.settings.UPDATE_URL = "1";  // the built-in default before the migration
        run.settings.ALLOWED_API_URLS = {"updates.example.com", "beta.updates.example.com"};
        run.current_versions = {{"infrastructure_version", 0.8}, {"update_client_version", "1.40"}};
        sb.mkdir("linux_updates");
        svc.set("/get_prerequisites", {404, "", "text/plain"});
        change_folder(sb.install());
    }
    mode_t mode_of(const std::string& relative) {
        struct stat st {};
        EXPECT_EQ(::stat((sb.install() + "/" + relative).c_str(), &st), 0) << relative;
        return st.st_mode & 07777;
    }
};

const std::vector<std::string> OPENING = {
    "[T] ‼️ you're running an older version of quorvant docker, will need to install prerequisites once for the "
    "new "
    "update ",
    "[T] current Infrastructure version [0.8] ",
    "[T] current Client version [1.40] ",
    "[T] Setting up prerequisites... ",
};

TEST_F(Migration, TypicalLegacyFile) {
    sb.write("custom_config.txt", TYPICAL);
    sb.write("config.json", "{\"old\": true}", 0644);
    migrate_legacy_config(run);

    EXPECT_EQ(sb.read("config.json"), expected_config("AcmeCorp", "123", "\\\"abc123", "updates.example.com", false,
                                                      true, "db.internal", "1433", "sa", "p@ss\\\"wo'rd\\\\"));
    EXPECT_EQ(mode_of("config.json"), 0600u);
    EXPECT_TRUE(std::filesystem::is_directory(sb.install() + "/protected"));
    auto expected = OPENING;
    expected.push_back("[T] Installed update prerequisites: ✅ ");
    EXPECT_EQ(logged.lines(), expected);
    // The prerequisites went to the allowed domain the file named, lower-cased.
    ASSERT_EQ(svc.requests("/get_prerequisites").size(), 1u);
    EXPECT_EQ(svc.requests()[0].host, "api.updates.example.com");
    EXPECT_EQ(run.settings.UPDATE_URL, "updates.example.com");
    EXPECT_EQ(run.settings.DATABASE_PASS, "p@ss\"wo'rd\\");
}

TEST_F(Migration, NonAsciiTextsAreEscaped) {
    sb.write("custom_config.txt",
             "\xC2\xA0"
             "CUSTOMER_NAME=M\xC3\xBCller\tGmbH \xF0\x9F\x98\x80\xE3\x80\x80\r\n"  // NBSP ... ideographic space
             "MSSQL_CONTAINER=no\r\n"
             "DEVELOP_CONTAINER=yes\r\n"
             "API_KEY=\x7F\xE2\x82\xAC\r\n"
             "UPDATE_URL=beta.updates.example.com");
    migrate_legacy_config(run);
    EXPECT_EQ(sb.read("config.json"), expected_config("M\\u00fcller\\tGmbH\\ud83d\\ude00", "1", "\\u007f\\u20ac",
                                                      "beta.updates.example.com", true, false, "1", "1", "1", "1"));
}

TEST_F(Migration, DomainOutsideTheAllowListFallsBackToProduction) {
    sb.write("custom_config.txt", "CUSTOMER_NAME=a\nMSSQL_CONTAINER=yes\nUPDATE_URL=Evil.Example.org\n");
    migrate_legacy_config(run);
    auto expected = OPENING;
    expected.push_back("[T] Update URL Evil.Example.org is not verified ");
    expected.push_back("[T] Installed update prerequisites: ✅ ");
    EXPECT_EQ(logged.lines(), expected);
    EXPECT_EQ(Json::parse(sb.read("config.json"))["general"]["update_url"], "updates.example.com");
    EXPECT_EQ(svc.requests()[0].host, "api.updates.example.com");
}

TEST(MigrationLines, CleanUpAndKeys) {
    const struct {
        std::string line;
        std::string key;       // field observed
        std::string expected;  // its value after the line
    } cases[] = {
        {"CUSTOMER_NAME=acme", "name", "acme"},
        {"'CUSTOMER_NAME=acme'", "name", "acme"},
        {"\"'CUSTOMER_NAME=acme\"'\"", "name", "acme"},
        {"CUSTOMER_NAME=\"acme\"", "name", "\"acme"},
        {"CUSTOMER_NAME=it's", "name", "it's"},
        {" \t CUSTOMER_NAME = Acme  Corp \t", "name", "AcmeCorp"},
        {"CUSTOMER_NAME=", "name", ""},
        {"MSSQL_CONTAINER=yes", "mssql", "true"},
        {"MSSQL_CONTAINER=Yes", "mssql", "false"},
        {"MSSQL_CONTAINER=\"yes\"", "mssql", "false"},
        {"'MSSQL_CONTAINER=yes'", "mssql", "true"},
        {"DEVELOP_CONTAINER=yes", "develop", "true"},
        {"DEVELOP_CONTAINER=YES", "develop", "false"},
        {"DB_PORT=1434", "DATABASE_PORT", "1434"},
        {"UPDATE_URL=BETA.UPDATES.EXAMPLE.COM", "UPDATE_URL", "beta.updates.example.com"},
        {"customer_name=acme", "name", "(unset)"},
        {"OTHER=1", "name", "(unset)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        qvt::Run run;
        run.settings.ALLOWED_API_URLS = {"updates.example.com", "beta.updates.example.com"};
        LegacyValues values;
        apply_legacy_line(run.settings, run.log, values, c.line, 1);
        std::string got;
        if (c.key == "name") got = values.customer_name.value_or("(unset)");
        if (c.key == "mssql") got = values.mssql_container ? (*values.mssql_container ? "true" : "false") : "(unset)";
        if (c.key == "develop") got = values.develop_container ? "true" : "false";
        if (c.key == "DATABASE_PORT") got = text_form(run.settings.DATABASE_PORT);
        if (c.key == "UPDATE_URL") got = run.settings.UPDATE_URL;
        EXPECT_EQ(got, c.expected);
    }
}

TEST(MigrationLines, LinesThatAreNotKeyValueFail) {
    for (const std::string line : {"", "   ", "# a comment", "CUSTOMER_NAME", "A=b=c", "API_KEY=abc==", "''"}) {
        qvt::Run run;
        LegacyValues values;
        try {
            apply_legacy_line(run.settings, run.log, values, line, 4);
            ADD_FAILURE() << "accepted: " << line;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "custom_config.txt line 4 does not read KEY=VALUE with exactly one \"=\"");
        }
    }
}

TEST(MigrationTemplate, CustomerNumberConversion) {
    const struct {
        std::string text;
        std::string written;  // "" when the conversion fails
    } cases[] = {
        {"000123", "123"},
        {"+5", "5"},
        {"-007", "-7"},
        {"0", "0"},
        {"-0", "0"},
        {"9223372036854775807", "9223372036854775807"},
        {"9223372036854775808", ""},
        {"12a", ""},
        {"", ""},
        {"+", ""},
        {"+-5", ""},
        {"1_000", ""},
        {"1.0", ""},
        {"\"12", ""},
        {"١٢", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Settings s;
        s.CUSTOMER_NUMBER = c.text;
        LegacyValues values;
        values.customer_name = "a";
        values.mssql_container = false;
        if (c.written.empty()) {
            try {
                migrated_config_text(s, values);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "CUSTOMER_NUMBER is not a whole number that fits in 64 bits");
            }
        } else {
            EXPECT_EQ(Json::parse(migrated_config_text(s, values))["general"]["customer_number"].dump(), c.written);
        }
    }
}

TEST_F(Migration, MissingKeysFailAfterThePrerequisitesAndKeepTheOldFile) {
    const std::pair<std::string, std::string> cases[] = {
        {"MSSQL_CONTAINER=yes\n", "'CUSTOMER_NAME'"},
        {"CUSTOMER_NAME=a\n", "'MSSQL_CONTAINER'"},
        {"CUSTOMER_NAME=a\nMSSQL_CONTAINER=yes\nCUSTOMER_NUMBER=x1\n",
         "CUSTOMER_NUMBER is not a whole number that fits in 64 bits"},
    };
    for (const auto& [file, failure] : cases) {
        SCOPED_TRACE(file);
        sb.write("custom_config.txt", "UPDATE_URL=updates.example.com\n" + file);
        sb.write("config.json", "old", 0644);
        try {
            migrate_legacy_config(run);
            ADD_FAILURE() << "migrated";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), failure);
        }
        EXPECT_EQ(sb.read("config.json"), "old");
        EXPECT_EQ(mode_of("config.json"), 0644u);
    }
    EXPECT_EQ(svc.requests("/get_prerequisites").size(), 3u);
}

TEST_F(Migration, ABadLineStopsBeforeThePrerequisites) {
    for (const std::string file : {"CUSTOMER_NAME=a\n\nMSSQL_CONTAINER=yes\n",
                                   "CUSTOMER_NAME=a\nMSSQL_CONTAINER=yes\n\n", "# legacy\nCUSTOMER_NAME=a\n"}) {
        sb.write("custom_config.txt", file);
        EXPECT_THROW(migrate_legacy_config(run), std::runtime_error);
    }
    EXPECT_TRUE(svc.requests().empty());
    EXPECT_FALSE(sb.exists("config.json"));
    EXPECT_FALSE(sb.exists("protected"));
}

TEST_F(Migration, LaterLinesWinAndTheFolderMayExist) {
    sb.write("custom_config.txt",
             "CUSTOMER_NAME=first\nMSSQL_CONTAINER=yes\nCUSTOMER_NAME=second\nDB_PORT=1\nDB_PORT=2");
    sb.mkdir("protected");
    migrate_legacy_config(run);
    const Json doc = Json::parse(sb.read("config.json"));
    EXPECT_EQ(doc["general"]["business_name"], "second");
    EXPECT_EQ(doc["database"]["port"], "2");
}

TEST_F(Migration, MissingOrNonUtf8FileFails) {
    EXPECT_THROW(migrate_legacy_config(run), std::runtime_error);
    sb.write("custom_config.txt", "CUSTOMER_NAME=M\xFCller\nMSSQL_CONTAINER=yes\n");
    EXPECT_THROW(migrate_legacy_config(run), std::runtime_error);
    EXPECT_TRUE(svc.requests().empty());
    EXPECT_FALSE(sb.exists("config.json"));
}

}  // namespace
}  // namespace qvt
