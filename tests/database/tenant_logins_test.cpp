// The grant sequence against a docker stand-in that plays the database container:
// the statements sent, how they travel to the query tool, and the lines logged.
#include "database/tenant_logins.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/process.h"
#include "support/grant_statements.h"
#include "support/log_capture.h"
#include "support/run_steps.h"
#include "support/sandbox.h"

namespace qvt::test {
namespace {

using V = std::vector<std::string>;

const std::string SEPARATOR_LINE = "[T] " + std::string(83, ':') + " ";

StubRule database_answer(const std::string& statement_part, const std::string& output) {
    StubRule rule;
    rule.program = "docker";
    rule.args_prefix = {"exec", "mssql"};
    rule.arg_contains = statement_part;
    rule.stdout_text = output;
    rule.stderr_text = "Sqlcmd: Warning\n";
    return rule;
}

// The statements the stand-in received, after checking that each came as
// `docker exec mssql bash -c <command> sqlcmd <statement>`.
V sent_statements(const Sandbox& sb) {
    V statements;
    for (const auto& call : sb.calls("docker")) {
        EXPECT_EQ(call.args.size(), 7u);
        if (call.args.size() != 7) continue;
        EXPECT_EQ(V(call.args.begin(), call.args.begin() + 6),
                  (V{"exec", "mssql", "bash", "-c", SQLCMD_COMMAND, "sqlcmd"}));
        statements.push_back(call.args[6]);
    }
    return statements;
}

TEST(TenantLogins, TwoTenantsGetTheFullSequenceInOrder) {
    Sandbox sb;
    sb.set_rules({database_answer("sys.databases", "WorkA      \n\tWorkB\r\n\n"),
                  database_answer("DROP LOGIN", "Msg 15151, Level 16\nCannot drop the login\n"),
                  database_answer("[db_owner]", " done ")});
    LoggedRun lr(sb);
    grant_tenant_permission(lr.run, "app", "secret");

    EXPECT_EQ(sent_statements(sb), app_grant_statements_with_two_tenants());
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
    Sandbox sb;  // the stand-in prints nothing, as docker exec on a stopped container does
    LoggedRun lr(sb);
    EXPECT_EQ(get_tenant_names(lr.run), V{});
    EXPECT_EQ(lr.lines(), V{"[T] found the following tenants:  []"});

    Sandbox sb2;
    LoggedRun lr2(sb2);
    grant_tenant_permission(lr2.run, "app", "pw");
    EXPECT_EQ(sent_statements(sb2).size(), 6u);
    const V lines = lr2.lines();
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[10], "[T] found the following tenants:  []");
}

TEST(TenantLogins, MissingDockerProgramBreaksTheSequenceOff) {
    Sandbox sb;
    sb.remove_stub("docker");
    LoggedRun lr(sb);
    EXPECT_THROW(grant_tenant_permission(lr.run, "app", "pw"), std::runtime_error);
    EXPECT_TRUE(lr.lines().empty());
}

struct Hostile {
    std::string user, password;
};

const Hostile HOSTILE[] = {
    {"app]user", "pa'ss"},
    {"x'; DROP DATABASE Work; --", "a]b'c;--\n$(SA_PASSWORD)"},
    {"$(USER)\r\nGO\n:!! id", "pässwörd €😀 ' ]]"},
    {"[weird]]", "$HOME `id` $(id) \\ \" \t end '' ;"},
    {"'", "'"},
    {"]", ""},
};

const char* const HOSTILE_TENANTS = "Work]a;--\nWork'b$(x)\nWork\"c`id`\n";
const V HOSTILE_TENANT_NAMES = {"Work]a;--", "Work'b$(x)", "Work\"c`id`"};

TEST(TenantLogins, HostileNamesAndPasswordsReadAsExactlyTheIntendedStatements) {
    for (const auto& h : HOSTILE) {
        SCOPED_TRACE(h.user);
        Sandbox sb;
        sb.set_rules({database_answer("sys.databases", HOSTILE_TENANTS)});
        LoggedRun lr(sb);
        grant_tenant_permission(lr.run, h.user, h.password);

        V statements = sent_statements(sb);
        ASSERT_EQ(statements.size(), 6u + 3 * HOSTILE_TENANT_NAMES.size());
        statements.erase(statements.begin() + 5);  // the tenant query itself
        const nlohmann::json check = {
            {"user", h.user}, {"password", h.password}, {"tenants", HOSTILE_TENANT_NAMES}, {"statements", statements}};
        const std::string input = sb.root() + "/statements.json";
        write_file_atomic(input, check.dump(), 0600);
        const ProcessResult r = run_process(
            {"/usr/bin/python3", std::string(QVT_TEST_SOURCE_DIR) + "/database/tsql_statement_check.py", input});
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "ok\n");
    }
}

// The database container played for real: bash runs the exec's command text and the
// query tool's stand-in records what reaches it. Every statement arrives as one
// untouched argument after -x; the administrator's password arrives only in the query
// tool's password variable, never as an argument of docker, bash or the query tool.
TEST(TenantLogins, QueryToolGetsTheStatementAsOneArgumentAndTheAdministratorPasswordOnlyInItsEnvironment) {
    const std::string sa_password = "sa pass $(x) \" ; -- ] `id` \\ ä€";
    for (const auto& h : HOSTILE) {
        SCOPED_TRACE(h.user);
        Sandbox sb;
        const std::string env_file = sb.root() + "/mssql.env";
        write_file_atomic(env_file, "ACCEPT_EULA='Y'\nSA_PASSWORD='" + sa_password + "'\n", 0600);
        sb.play_database_container(env_file);
        StubRule tenants;
        tenants.program = "sqlcmd";
        tenants.arg_contains = "sys.databases";
        tenants.stdout_text = HOSTILE_TENANTS;
        sb.set_rules({tenants});
        LoggedRun lr(sb);
        grant_tenant_permission(lr.run, h.user, h.password);

        // Five statements on master, the tenant query, three per tenant: every one ran.
        const V statements = sent_statements(sb);
        const auto queries = sb.calls("sqlcmd");
        ASSERT_EQ(statements.size(), 15u);
        ASSERT_EQ(queries.size(), statements.size());
        for (size_t i = 0; i < queries.size(); ++i) {
            EXPECT_EQ(queries[i].args, (V{"-S", "localhost", "-U", "sa", "-h", "-1", "-C", "-x", "-Q", statements[i]}));
            const auto password = queries[i].env.find("SQLCMDPASSWORD");
            ASSERT_NE(password, queries[i].env.end());
            EXPECT_EQ(password->second, sa_password);
        }
        for (const auto& call : sb.calls())
            for (const auto& arg : call.args) EXPECT_EQ(arg.find(sa_password), std::string::npos) << call.program;
        EXPECT_EQ(lr.lines()[10], "[T] found the following tenants:  ['Work]a;--', 'Work'b$(x)', 'Work\"c`id`']");
    }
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
