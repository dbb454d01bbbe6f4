#include "deploy_files/env_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "compose_readers.h"
#include "deploy_files/env_values.h"
#include "run/exits.h"
#include "support/log_capture.h"
#include "support/run_steps.h"
#include "support/sandbox.h"

namespace qvt {
namespace {

using namespace test;

const char* const kApiHead =
    "DB_INSTANCE=''\nDB_HOST='mssql'\nDB_PORT='1433'\nDB_USER='sa_app'\nDB_PW='p$w'\nAPI_KEY='k-1'\n"
    "DB_DEFAULT_MANDANT='1'\nAPI_CONNECTION_INIT_RETRY_TIME='120'\nTZ='Europe/Berlin'\n";

int mode_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

class EnvFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& st = run_.settings;
        st.DATABASE_HOST = "mssql";
        st.DATABASE_PORT = 1433;
        st.DATABASE_USER = "sa_app";
        st.DATABASE_PASS = "p$w";
        st.APIKEY = "k-1";
        st.CUSTOMER_NUMBER = 4711;
        st.UPDATE_URL = "updates.example.com";
        for (const char* d : {"dns", "backend", "frontend", "develop", "stagingbackend", "shopapi"})
            sb_.mkdir(std::string("temp_server/") + d);
    }
    test::Sandbox sb_;
    test::LoggedRun logged_{sb_};
    qvt::Run& run_ = logged_.run;
};

TEST_F(EnvFilesTest, FilesByteForByteWithAndWithoutOverrides) {
    struct Case {
        std::string work, names;  // the two overrides
        std::string tail;         // lines after the fixed ones of every API file
    } cases[] = {
        {"None", "None", ""},  // 11 and 13 lines
        {"/app/work", "None", "WEBAPI_WORK_DIRECTORY_OVERRIDE='/app/work'\n"},
        // A drive path: a UNC path's two leading backslashes would reach the service as one
        // backslash through docker-compose, so it is refused (see below).
        {"/app/work", "Z:\\srv\\w|/app/work",
         "WEBAPI_WORK_DIRECTORY_OVERRIDE='/app/work'\nNAMENSAUFLOESUNGEN_OVERRIDE='Z:\\srv\\w|/app/work'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.work + c.names);
        run_.settings.WEBAPI_WORK_DIRECTORY_OVERRIDE = c.work;
        run_.settings.NAMENSAUFLOESUNGEN_OVERRIDE = c.names;
        build_server_env_vars(run_);
        setup_server_envs(run_, true, true, true, true, true, true);
        const std::string head = kApiHead;
        EXPECT_EQ(sb_.read("temp_server/backend/var.env"), head + "VersionEnvironment='production'\nOnPremise='-1'\n" + c.tail);
        EXPECT_EQ(sb_.read("temp_server/stagingbackend/var.env"), head + "VersionEnvironment='staging'\nOnPremise='-1'\n" + c.tail);
        EXPECT_EQ(sb_.read("temp_server/shopapi/var.env"), head + "VersionEnvironment='dev'\nOnPremise='-1'\n" + c.tail);
        EXPECT_EQ(sb_.read("temp_server/develop/var.env"),
                  head + "VersionEnvironment='dev'\nOnPremise='-1'\nFeatures__Development__SwaggerEnabled='True'\n"
                         "Features__Development__GqlIntrospectionEnabled='True'\n" + c.tail);
        EXPECT_EQ(sb_.read("temp_server/frontend/var.env"), "QVT_CONFIGURATION='production'\n");
        EXPECT_EQ(sb_.read("temp_server/dns/var.env"),
                  "CUSTOMER_NUMBER='4711'\nAPIKEY='k-1'\nENDPOINT='https://api.updates.example.com'\n");
        EXPECT_EQ(mode_of(sb_.install() + "/temp_server/backend/var.env"), 0600);
    }
}

TEST_F(EnvFilesTest, NoneIsDroppedOnlyByTheApiWriters) {
    run_.settings.APIKEY = "None";
    build_server_env_vars(run_);
    run_.server_env_vars[Service::frontend] = {{"QVT_CONFIGURATION", "None"}};
    setup_server_envs(run_, true, true, true, false, false, false);
    EXPECT_EQ(sb_.read("temp_server/dns/var.env"),
              "CUSTOMER_NUMBER='4711'\nAPIKEY='None'\nENDPOINT='https://api.updates.example.com'\n");
    EXPECT_EQ(sb_.read("temp_server/frontend/var.env"), "QVT_CONFIGURATION='None'\n");
    EXPECT_EQ(sb_.read("temp_server/backend/var.env").find("API_KEY"), std::string::npos);
    EXPECT_FALSE(sb_.exists("temp_server/develop/var.env"));
}

TEST_F(EnvFilesTest, MssqlFileReplacesAnyEarlierOneWithMode0600) {
    sb_.write("protected/mssql/var.env", "old\n", 0644);
    build_mssql_env_vars(run_, "S@", "Express", 1433);
    generate_mssql_vars(run_);
    EXPECT_EQ(sb_.read("protected/mssql/var.env"),
              "ACCEPT_EULA='Y'\nSA_PASSWORD='S@'\nMSSQL_PID='Express'\nMSSQL_USER='sa_app'\nMSSQL_PASSWORD='p$w'\n"
              "MSSQL_DATABASE='Work'\nMSSQL_DATABASE_COLLATE='Latin1_General_CI_AS'\n"
              "MSSQL_COLLATION='Latin1_General_CI_AS'\nMSSQL_DATA_DIR='/var/opt/mssql/data'\n"
              "MSSQL_BACKUP_DIR='/var/opt/mssql/backup'\nMSSQL_LOG_DIR='/var/opt/mssql/translogs'\n"
              "SERVER='localhost'\nPORT='1433'\nMSSQL_ODBC_TRUST_SERVER_CERTIFICATE='YES'\n");
    EXPECT_EQ(mode_of(sb_.install() + "/protected/mssql/var.env"), 0600);
}

TEST_F(EnvFilesTest, ValuesTheFormatCannotCarryAreRefusedByName) {
    const std::string prefix = "the value of DB_PW cannot be written to an env file: ";
    struct Case {
        std::string value, reason;
    } refused[] = {
        {"it's", "it holds a single quote"},
        {"two\nlines", "it holds a line break"},
        {"cr\rx", "it holds a line break"},
        {"nel\u0085x", "it holds a line break"},
        {std::string("nul\0x", 5), "it holds a NUL byte"},
        {"ends\\", "it ends with a backslash"},
        {"Pa\\\\ss", "it holds two backslashes in a row"},
        {"Pa\\\\ss${HOME}word", "it holds two backslashes in a row"},
        {"\\\\srv\\w|/app/work", "it holds two backslashes in a row"},
        {"a${HOME}b", "it holds a ${...} reference"},
        {"${}", "it holds a ${...} reference"},
        {"${a:-x}", "it holds a ${...} reference"},
        {"${${a}", "it holds a ${...} reference"},
        {"\xff\xfe", "it is not valid UTF-8"},
        {"\xc3", "it is not valid UTF-8"},
        {"\xed\xa0\x80", "it is not valid UTF-8"},  // a surrogate
        {"\xc0\xaf", "it is not valid UTF-8"},      // overlong
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.value);
        try {
            env_file_text({{"A", "ok"}, {"DB_PW", c.value}}, true);
            FAIL() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), prefix + c.reason);
        }
    }
    // Read back unchanged by both compose readers (see the differential test below).
    for (const std::string good :
         {"$X", "$$", "$HOME", "a\\b", "\\${", "a\"b", "a#b", " x ", "\t\u00e4\u20ac\U0001F600", "${a:b}", "${", "${a",
          "${a:}", "${a:x}}", "\u2028", "\ufeff", "", "=", "None"})
        EXPECT_EQ(env_file_text({{"V", good}}, false), "V='" + good + "'\n");
    run_.settings.DATABASE_PASS = "se'cret";
    build_server_env_vars(run_);
    try {
        setup_server_envs(run_, true, true, false, false, false, false);
        FAIL() << "returned";
    } catch (const RunExit& e) {
        EXPECT_EQ(e.status, 1);
    }
    EXPECT_TRUE(sb_.exists("temp_server/dns/var.env"));  // written before the failure, left in place
    EXPECT_FALSE(sb_.exists("temp_server/backend/var.env"));
    EXPECT_EQ(logged_.lines(), (std::vector<std::string>{
                                   "[T] Unable to setup some env vars: the value of DB_PW cannot be written to an env "
                                   "file: it holds a single quote",
                                   "[T] Exitting due to previous errors 💔 ",
                               }));
    // An error line: its message, without the failure text, is kept for the error report.
    ASSERT_EQ(run_.log.ERROR_LIST.size(), 1u);
    EXPECT_EQ(test::Sandbox::mask_timestamps(run_.log.ERROR_LIST[0]), "[T] Unable to setup some env vars:");
}

// Generated values over the characters either reader treats specially: every value
// the writer accepts reads back unchanged under docker-compose and the plug-in's rule,
// and every value it refuses (that still leaves a readable file) is altered by one of
// them, so the refusal is exactly as wide as it must be.
TEST(EnvValues, CarriedExactlyOrRefusedUnderBothComposeReaders) {
    static const std::vector<std::string> pieces = {
        "a",  "Z",  "0",  " ",      "\t",      "$",          "{",      "}",      ":",    "-",
        ":-", "${", "$X", "${X}",   "${X:-d}", "$$",         "\\",     "\\\\",   "'",    "\"",
        "#",  " #", "=",  "\u00e4", "\u20ac",  "\U0001F600", "\u2028", "\u00a0", "\x1b", "\x7f"};
    std::mt19937 rng(4412);
    std::uniform_int_distribution<int> count(0, 7);
    std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
    std::vector<std::string> values = {"Pa\\\\ss${HOME}word", "p\"w $x `id` ;]", "Sa Pw $HOME 1", "a\\", "\\"};
    for (int i = 0; i < 1500; ++i) {
        std::string v;
        for (int n = count(rng); n > 0; --n) v += pieces[pick(rng)];
        values.push_back(v);
    }
    std::vector<std::string> files;
    for (const auto& v : values) files.push_back("V='" + v + "'\n");
    const auto read = test::docker_compose_env(files, "V");
    int carried = 0, refused = 0, mismatches = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        const bool accepted = env_value_refusal(values[i]) == nullptr;
        const bool both_unchanged = read[i] == values[i] && test::plugin_single_quoted(files[i]) == values[i];
        (accepted ? carried : refused) += 1;
        if (accepted != both_unchanged && ++mismatches <= 10)
            ADD_FAILURE() << "value \"" << values[i] << "\" " << (accepted ? "accepted" : "refused")
                          << "; docker-compose reads \"" << read[i].value_or("(unset)") << "\"";
        if (accepted) {
            EXPECT_EQ(env_file_text({{"V", values[i]}}, false), files[i]);
        }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(carried, 300);
    EXPECT_GT(refused, 300);
}

TEST_F(EnvFilesTest, MissingServiceFolderTakesTheErrorExit) {
    std::filesystem::remove_all(sb_.install() + "/temp_server/frontend");
    build_server_env_vars(run_);
    EXPECT_THROW(setup_server_envs(run_, false, false, true, false, false, false), RunExit);
    ASSERT_FALSE(logged_.lines().empty());
    EXPECT_EQ(logged_.lines()[0].rfind("[T] Unable to setup some env vars: ", 0), 0u);
}

// By name only, in the order of the text each name comes from.
TEST(EnvFileChanges, NamesAddedRemovedAndChanged) {
    struct Case {
        const char* name;
        std::string installed, next;
        EnvChanges expected;
    } cases[] = {
        {"no installed file", "", "A='1'\nB='2'\n", {{"A", "B"}, {}, {}}},
        {"same text", "A='1'\nB='2'\n", "A='1'\nB='2'\n", {}},
        {"one of each", "A='1'\nOLD='x'\nB='2'\n", "B='3'\nA='1'\nNEW=''\n", {{"NEW"}, {"OLD"}, {"B"}}},
        {"quoting counts as a change", "A=1\n", "A='1'\n", {{}, {}, {"A"}}},
        {"a later line of the same name counts", "A='1'\nA='2'\n", "A='2'\n", {}},
        {"lines without a name are no variables", "# note\n\nA='1'\n", "A='1'", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const EnvChanges got = env_file_changes(c.installed, c.next);
        EXPECT_EQ(got.added, c.expected.added);
        EXPECT_EQ(got.removed, c.expected.removed);
        EXPECT_EQ(got.changed, c.expected.changed);
    }
}

}  // namespace
}  // namespace qvt
