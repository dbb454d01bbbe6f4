// The grant sequence against a docker stand-in that plays the database container:
// the statements sent, how they travel to the query tool, and the lines logged.
#include "database/tenant_logins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "platform/files.h"
#include "platform/process.h"
#include "support/grant_statements.h"
#include "support/log_capture.h"
#include "support/run_steps.h"
#include "support/sandbox.h"

namespace qvt::test {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

const std::string SEPARATOR_LINE = "[T] " + std::string(83, ':') + " ";
const std::string DATA_INSIDE = "/var/opt/mssql/data";
const V QUERY_TOOL_OPTIONS = {"-S", "localhost", "-U", "sa", "-h", "-1", "-C", "-x", "-b", "-i"};

// A sandbox whose docker stand-in plays the database container: bash runs the exec'd
// command in the environment of an env file with the administrator's password, and
// the query tool's stand-in reads its input files from the data folder, which the
// run's DATABASE_DATA_PATH names.
struct PlayedDatabase {
    explicit PlayedDatabase(const std::string& sa_password = "sa-secret", bool play = true) : lr(sb) {
        fs::create_directories(data);
        const std::string env_file = sb.root() + "/mssql.env";
        write_file_atomic(env_file, "ACCEPT_EULA='Y'\nSA_PASSWORD='" + sa_password + "'\n", 0600);
        if (play) sb.play_database_container(env_file, {{DATA_INSIDE, data}});
        lr.run.settings.DATABASE_DATA_PATH = data;
    }
    Sandbox sb;
    std::string data = sb.root() + "/data";
    LoggedRun lr;
};

// The input files of grant statements in the data folder.
V grant_files_in(const std::string& folder) {
    V names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(".grant-", 0) == 0) names.push_back(entry.path().string());
    return names;
}

// The statements the query tool received, after checking that each came in an input
// file of its own in the data folder (mode 0400, the database server's user, a line
// GO after it), with the fixed options, and that docker exec carried nothing but the
// fixed command and that file's name.
V received_statements(const Sandbox& sb) {
    V statements;
    std::set<std::string> files;
    std::string exec_file;
    for (const auto& call : sb.calls()) {
        if (call.program == "docker") {
            EXPECT_EQ(call.args.size(), 8u);
            if (call.args.size() != 8) continue;
            EXPECT_EQ(V(call.args.begin(), call.args.begin() + 7),
                      (V{"exec", "mssql", "bash", "-c", SQLCMD_COMMAND, "sqlcmd", "-i"}));
            exec_file = call.args[7];
            continue;
        }
        EXPECT_EQ(call.program, "sqlcmd");
        EXPECT_EQ(call.args.size(), QUERY_TOOL_OPTIONS.size() + 1);
        if (call.args.size() != QUERY_TOOL_OPTIONS.size() + 1) continue;
        EXPECT_EQ(V(call.args.begin(), call.args.end() - 1), QUERY_TOOL_OPTIONS);
        const std::string& file = call.args.back();
        EXPECT_EQ(file, exec_file);
        EXPECT_EQ(file.rfind(DATA_INSIDE + "/.grant-", 0), 0u) << file;
        EXPECT_EQ(file.substr(file.size() - 4), ".sql");
        EXPECT_TRUE(files.insert(file).second) << "a file was used twice: " << file;
        EXPECT_EQ(call.inputs.size(), 1u);
        if (call.inputs.size() != 1) continue;
        const InputFile& input = call.inputs[0];
        EXPECT_TRUE(input.exists) << file;
        EXPECT_EQ(input.mode, 0400u);
        EXPECT_EQ(input.uid, 10001u);
        EXPECT_EQ(input.gid, 10001u);
        const std::string go = "\nGO\n";
        EXPECT_GT(input.text.size(), go.size());
        if (input.text.size() <= go.size()) continue;
        EXPECT_EQ(input.text.substr(input.text.size() - go.size()), go);
        statements.push_back(input.text.substr(0, input.text.size() - go.size()));
        EXPECT_EQ(statements.back().find_first_of("\r\n"), std::string::npos);
    }
    return statements;
}

TEST(TenantLogins, TwoTenantsGetTheFullSequenceInOrder) {
    PlayedDatabase db;
    // The drop is refused as on every first run (exit status 1 with -b, the server's
    // message on the standard output); the tool's own chatter on its error output
    // after a statement that ran is no failure either.
    db.sb.set_rules({query_tool_answer("sys.databases", "WorkA      \n\tWorkB\r\n\n"),
                     query_tool_answer("DROP LOGIN", "Msg 15151, Level 16\nCannot drop the login\n", 1),
                     query_tool_answer("[db_owner]", " done ", 0, "Sqlcmd: Warning\n")});
    LoggedRun& lr = db.lr;
    grant_tenant_permission(lr.run, "app", "secret");

    EXPECT_EQ(received_statements(db.sb), app_grant_statements_with_two_tenants());
    EXPECT_EQ(grant_files_in(db.data), V{});
    EXPECT_EQ(lr.lines(), (V{
                              "[T] Dropping Login output:  Msg 15151, Level 16",
                              "Cannot drop the login",
                              "",
                              SEPARATOR_LINE,
                              "[T] Creating Login output:  ",
                              SEPARATOR_LINE,
                              "[T] Adding user to master output:  ",
                              SEPARATOR_LINE,
                              "[T] Alter with new login master:  ",
                              SEPARATOR_LINE,
                              "[T] Role Alter to master output:  ",
                              SEPARATOR_LINE,
                              "[T] found the following tenants:  ['WorkA', 'WorkB']",
                              "[T] Adding user to  WorkA output: ",
                              SEPARATOR_LINE,
                              "[T] Alter with new login  WorkA output: ",
                              SEPARATOR_LINE,
                              "[T] Role Alter to  WorkA output:  done ",
                              SEPARATOR_LINE,
                              "[T] Adding user to  WorkB output: ",
                              SEPARATOR_LINE,
                              "[T] Alter with new login  WorkB output: ",
                              SEPARATOR_LINE,
                              "[T] Role Alter to  WorkB output:  done ",
                              SEPARATOR_LINE,
                          }));
    EXPECT_TRUE(lr.run.log.ERROR_LIST.empty());
}

TEST(TenantLogins, SilentContainerGivesEmptyTenantListAndOnlyMasterStatements) {
    // The stand-in prints nothing and ends with 0, as docker exec on a container that
    // answers nothing does.
    PlayedDatabase db("sa", false);
    EXPECT_EQ(get_tenant_names(db.lr.run), V{});
    EXPECT_EQ(db.lr.lines(), V{"[T] found the following tenants:  []"});

    PlayedDatabase db2("sa", false);
    grant_tenant_permission(db2.lr.run, "app", "pw");
    EXPECT_EQ(db2.sb.calls("docker").size(), 6u);
    const V lines = db2.lr.lines();
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[10], "[T] found the following tenants:  []");
    EXPECT_EQ(grant_files_in(db2.data), V{});
}

TEST(TenantLogins, MissingDockerProgramBreaksTheSequenceOffAndLeavesNoInputFile) {
    PlayedDatabase db("sa", false);
    db.sb.remove_stub("docker");
    EXPECT_THROW(grant_tenant_permission(db.lr.run, "app", "pw"), std::runtime_error);
    EXPECT_TRUE(db.lr.lines().empty());
    EXPECT_EQ(grant_files_in(db.data), V{});
}

struct Hostile {
    std::string user, password;
};

// Rows with a line break are refused (below); every other value reaches the database
// as written.
const Hostile HOSTILE[] = {
    {"app]user", "pa'ss"},
    {"x'; DROP DATABASE Work; --", "a]b'c;--\n$(SA_PASSWORD)"},
    {"$(USER)\r\nGO\n:!! id", "pässwörd €😀 ' ]]"},
    {"[weird]]", "$HOME `id` $(id) \\ \" \t end '' ;"},
    {"'", "'"},
    {"]", ""},
    {"cr", "pass\rword"},
};

bool has_line_break(const Hostile& h) {
    return (h.user + h.password).find_first_of("\r\n") != std::string::npos;
}

const char* const HOSTILE_TENANTS = "Work]a;--\nWork'b$(x)\nWork\"c`id`\n";
const V HOSTILE_TENANT_NAMES = {"Work]a;--", "Work'b$(x)", "Work\"c`id`"};

// The database container played for real: bash runs the exec's command text and the
// query tool's stand-in records what reaches it. Every statement arrives whole in an
// input file of its own and reads as exactly the intended statement; no value of it
// and not the administrator's password is an argument of docker, bash or the query
// tool; that password arrives only in the query tool's password variable.
TEST(TenantLogins, HostileNamesAndPasswordsReachTheDatabaseIntactAndNeverAsArguments) {
    const std::string sa_password = "sa pass $(x) \" ; -- ] `id` \\ ä€";
    for (const auto& h : HOSTILE) {
        if (has_line_break(h)) continue;
        SCOPED_TRACE(h.user);
        PlayedDatabase db(sa_password);
        db.sb.set_rules({query_tool_answer("sys.databases", HOSTILE_TENANTS)});
        grant_tenant_permission(db.lr.run, h.user, h.password);

        // Five statements on master, the tenant query, three per tenant: every one ran.
        V statements = received_statements(db.sb);
        ASSERT_EQ(statements.size(), 6u + 3 * HOSTILE_TENANT_NAMES.size());
        EXPECT_EQ(statements[5], "SET NOCOUNT ON; SELECT name FROM sys.databases WHERE name LIKE 'Work%';");
        statements.erase(statements.begin() + 5);  // the tenant query itself
        const nlohmann::json check = {
            {"user", h.user}, {"password", h.password}, {"tenants", HOSTILE_TENANT_NAMES}, {"statements", statements}};
        const std::string input = db.sb.root() + "/statements.json";
        write_file_atomic(input, check.dump(), 0600);
        const ProcessResult r = run_process(
            {"/usr/bin/python3", std::string(QVT_TEST_SOURCE_DIR) + "/database/tsql_statement_check.py", input});
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "ok\n");

        for (const auto& query : db.sb.calls("sqlcmd")) {
            const auto password = query.env.find("SQLCMDPASSWORD");
            ASSERT_NE(password, query.env.end());
            EXPECT_EQ(password->second, sa_password);
        }
        for (const auto& call : db.sb.calls())
            for (const auto& arg : call.args) {
                EXPECT_EQ(arg.find(sa_password), std::string::npos) << call.program;
                if (!h.password.empty()) {
                    EXPECT_EQ(arg.find(h.password), std::string::npos) << call.program;
                }
                EXPECT_EQ(arg.find(h.user), std::string::npos) << call.program << " " << arg;
            }
        EXPECT_EQ(db.lr.lines()[10], "[T] found the following tenants:  ['Work]a;--', 'Work'b$(x)', 'Work\"c`id`']");
        EXPECT_EQ(grant_files_in(db.data), V{});
    }
}

// In an input file a line break could start a line of the query tool's own (GO, :!!,
// :r), so such a value is refused before any statement runs, by the name of its
// setting and never with the value.
TEST(TenantLogins, ValuesWithALineBreakAreRefusedByNameBeforeAnyStatement) {
    for (const auto& h : HOSTILE) {
        if (!has_line_break(h)) continue;
        SCOPED_TRACE(h.user);
        PlayedDatabase db;
        try {
            grant_tenant_permission(db.lr.run, h.user, h.password);
            ADD_FAILURE() << "not refused";
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            const bool user_bad = h.user.find_first_of("\r\n") != std::string::npos;
            EXPECT_EQ(text, user_bad ? "the login name (containers.mssql.default_user.username) holds a line break (CR "
                                       "or LF), which a statement for the database cannot carry"
                                     : "the login password (containers.mssql.default_user.password) holds a line break "
                                       "(CR or LF), which a statement for the database cannot carry");
        }
        EXPECT_TRUE(db.sb.calls().empty());
        EXPECT_TRUE(db.lr.lines().empty());
        EXPECT_EQ(grant_files_in(db.data), V{});
    }
}

// A statement the database refuses shows only in its output, as ever. A query tool
// that did not get as far (the container is not running, the call hung, the tool
// failed) adds an error line after the statement's lines; the sequence goes on, and
// the login password never shows, not even where the tool's message quotes it.
TEST(TenantLogins, QueryToolFailuresAreErrorLinesAndTheSequenceGoesOn) {
    {
        SCOPED_TRACE("container not running");
        PlayedDatabase db("sa", false);
        StubRule stopped;
        stopped.program = "docker";
        stopped.args_prefix = {"exec"};
        stopped.exit_code = 1;
        stopped.stderr_text = "Error response from daemon: container 4f2a is not running\n";
        db.sb.set_rules({stopped});
        grant_tenant_permission(db.lr.run, "app", "pw");
        const std::string failed =
            " the query tool ended with exit status 1: Error response from daemon: container "
            "4f2a is not running";
        V expected;
        int number = 0;
        for (const char* m : {"Dropping Login output: ", "Creating Login output: ", "Adding user to master output: ",
                              "Alter with new login master: ", "Role Alter to master output: "}) {
            expected.push_back(std::string("[T] ") + m + " ");
            expected.push_back(SEPARATOR_LINE);
            expected.push_back("[T] ERROR: the query tool failed:  grant statement " + std::to_string(++number) + ":" +
                               failed);
        }
        expected.push_back("[T] found the following tenants:  []");
        expected.push_back("[T] ERROR: the query tool failed:  the tenant query:" + failed);
        EXPECT_EQ(db.lr.lines(), expected);
        EXPECT_EQ(db.lr.run.log.ERROR_LIST.size(), 6u);
        EXPECT_EQ(grant_files_in(db.data), V{});
    }
    {
        SCOPED_TRACE("hung tool, and a message quoting the password");
        PlayedDatabase db;
        db.lr.run.settings.CONTAINER_EXEC_TIME_LIMIT = std::chrono::seconds(1);
        db.lr.run.settings.CHILD_STOP_GRACE = std::chrono::seconds(1);
        StubRule hung = query_tool_answer("DROP LOGIN", "");
        hung.sleep_ms = 30000;
        db.sb.set_rules({hung,
                         query_tool_answer("CREATE LOGIN", "", 2, "Sqlcmd: Error: Syntax error near 'xy s3cr3t'.\n"),
                         query_tool_answer("sys.databases", "WorkA\n")});
        grant_tenant_permission(db.lr.run, "app", "s3cr3t");
        const V lines = db.lr.lines();
        ASSERT_EQ(lines.size(), 2u + 1 + 2 + 1 + 3 * 2 + 1 + 3 * 2);
        EXPECT_EQ(lines[0], "[T] Dropping Login output:  ");
        EXPECT_EQ(lines[2],
                  "[T] ERROR: the query tool failed:  grant statement 1: the query tool did not end within its time "
                  "limit of 1 s and was stopped");
        EXPECT_EQ(lines[5],
                  "[T] ERROR: the query tool failed:  grant statement 2: the query tool ended with exit status 2: "
                  "Sqlcmd: Error: Syntax error near 'xy ***'.");
        EXPECT_EQ(lines[12], "[T] found the following tenants:  ['WorkA']");
        EXPECT_EQ(db.lr.text().find("s3cr3t"), std::string::npos);
        // Every statement was sent all the same, and the hung one's file is gone too.
        EXPECT_EQ(received_statements(db.sb).size(), 9u);
        EXPECT_EQ(grant_files_in(db.data), V{});
    }
}

// Only files of this route go: a run killed during a statement leaves one, the next
// protected run removes it; anything else in the data folder stays.
TEST(StatementFiles, LeftoversOfTheRouteAreRemovedAndNothingElse) {
    Sandbox sb;
    const std::string data = sb.root() + "/data";
    fs::create_directories(data);
    for (const char* name : {".grant-0123456789abcdef.sql", ".grant-x.sql", ".grant-.sql", "grant-x.sql",
                             ".grant-x.sql.bak", "Work.mdf", ".backup-0123.sql"})
        write_file_atomic(data + "/" + name, "x", 0400);
    EXPECT_EQ(remove_statement_files(grant_statement_folder(data)), 2);
    V left;
    for (const auto& entry : fs::directory_iterator(data)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (V{".backup-0123.sql", ".grant-.sql", ".grant-x.sql.bak", "Work.mdf", "grant-x.sql"}));
    EXPECT_EQ(remove_statement_files(grant_statement_folder(sb.root() + "/missing")), 0);
}

// Refused before a file exists or the tool starts: a statement with a line break, a
// folder that is not absolute (an empty DATABASE_DATA_PATH would name the root folder).
TEST(StatementFiles, RefusedStatementsAndFoldersWriteNothingAndRunNothing) {
    Sandbox sb;
    const std::string data = sb.root() + "/data";
    fs::create_directories(data);
    int started = 0;
    const SqlcmdExec exec = [&](const V&) {
        ++started;
        return ProcessResult{};
    };
    EXPECT_THROW(run_statement_file(grant_statement_folder(data), "SELECT 1;\nGO", exec), std::runtime_error);
    EXPECT_THROW(run_statement_file(grant_statement_folder(data), "SELECT 1;\r", exec), std::runtime_error);
    EXPECT_THROW(run_statement_file(grant_statement_folder(""), "SELECT 1;", exec), std::runtime_error);
    EXPECT_THROW(run_statement_file(grant_statement_folder("data"), "SELECT 1;", exec), std::runtime_error);
    EXPECT_EQ(started, 0);
    EXPECT_TRUE(fs::is_empty(data));

    // The file exists, whole, while the tool runs, and is gone when it has thrown.
    const SqlcmdExec failing = [&](const V& arguments) -> ProcessResult {
        EXPECT_EQ(arguments.size(), 3u);
        const std::string inside = arguments.back();
        EXPECT_EQ(read_file(data + inside.substr(DATA_INSIDE.size())), "SELECT 1;\nGO\n");
        throw std::runtime_error("cannot start docker");
    };
    EXPECT_THROW(run_statement_file(grant_statement_folder(data), "SELECT 1;", failing), std::runtime_error);
    EXPECT_TRUE(fs::is_empty(data));
}

TEST(TenantLogins, QuotingDoublesOnlyTheClosingDelimiter) {
    struct Case {
        std::string in, identifier, literal;
    } cases[] = {
        {"", "[]", "N''"},
        {"plain", "[plain]", "N'plain'"},
        {"a]b[c", "[a]]b[c]", "N'a]b[c'"},
        {"it's", "[it's]", "N'it''s'"},
        {"]]''", "[]]]]'']", "N']]'''''"},
        {"ö\n$(x)", "[ö\n$(x)]", "N'ö\n$(x)'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_identifier(c.in), c.identifier);
        EXPECT_EQ(quote_unicode_literal(c.in), c.literal);
    }
}

}  // namespace
}  // namespace qvt::test
