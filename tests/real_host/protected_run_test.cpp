// The protected run through the real entry: the database image from the second
// registry, the stack brought up by the real docker-compose, the folders handed to
// the database's user, and the grant statements reaching the query tool inside the
// container (a stand-in that records its arguments and its input file).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/real_host.h"
#include "support/sandbox.h"
#include "support/update_service_stub.h"

namespace qvt::test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// One call of the query tool stand-in: its arguments, when it was set the value of
// its password variable, and the text of its -i file (trailing line ends removed).
struct SqlcmdCall {
    std::vector<std::string> args;
    std::optional<std::string> password;
    std::string input;
};

// Calls the query tool stand-in recorded: CALL, ARG<text>..., PASSWORD<text>,
// INPUT<text>, END, each ended by NUL.
std::vector<SqlcmdCall> recorded_sqlcmd_calls() {
    const ProcessResult r = host_command({"docker", "exec", "mssql", "cat", "/var/log/sqlcmd-calls"});
    std::vector<SqlcmdCall> calls;
    std::size_t pos = 0;
    while (pos < r.out.size()) {
        const std::size_t end = r.out.find('\0', pos);
        if (end == std::string::npos) break;
        const std::string token = r.out.substr(pos, end - pos);
        pos = end + 1;
        if (token == "CALL")
            calls.emplace_back();
        else if (token.rfind("ARG", 0) == 0 && !calls.empty())
            calls.back().args.push_back(token.substr(3));
        else if (token.rfind("PASSWORD", 0) == 0 && !calls.empty())
            calls.back().password = token.substr(8);
        else if (token.rfind("INPUT", 0) == 0 && !calls.empty())
            calls.back().input = token.substr(5);
    }
    return calls;
}

class RealHostProtected : public testing::Test {
protected:
    void SetUp() override {
        try {
            host_ = RealHost::load();
        } catch (const std::exception& e) {
            GTEST_FAIL() << e.what();
        }
        reset_real_host_stack(host_);
        stub_ = std::make_unique<UpdateServiceStub>();
        installation_ = std::make_unique<RealHostInstallation>(host_, *stub_);
    }

    void TearDown() override {
        if (host_.state_file.empty()) return;
        reset_real_host_stack(host_);
    }

    RealHost host_;
    std::unique_ptr<UpdateServiceStub> stub_;
    std::unique_ptr<RealHostInstallation> installation_;
};

TEST_F(RealHostProtected, DatabaseComesUpFromTheSecondRegistryAndHostileNamesReachTheQueryToolUnchanged) {
    const std::string db = installation_->root() + "/database";
    std::filesystem::create_directories(db + "/data");
    std::filesystem::create_directories(db + "/backup");
    std::filesystem::create_directories(db + "/translogs/old");
    // Tenant names as the server would print them; the third would run a command if
    // it ever reached a shell's command text.
    const std::vector<std::string> tenants = {"Work]x", "Work'y", "Work$(touch${IFS}/tmp/pwned)"};
    std::string tenant_file;
    for (const auto& t : tenants) tenant_file += t + "\n";
    write_file_atomic(db + "/data/tenants.txt", tenant_file, 0644);

    const std::string user = "app]user";
    // No single quote: the env file of the database cannot carry one (its values are
    // written between single quotes without escaping), so the run refuses it.
    const std::string password = "p\"w $x `id` ;]";
    const std::string sa_password = "Sa Pw $HOME 1";
    const ordered_json config = {{"containers",
                                  {{"mssql",
                                    {{"enabled", true},
                                     {"port", 1433},
                                     {"pid", "Express"},
                                     {"sa_user", {{"password", sa_password}}},
                                     {"default_user", {{"username", user}, {"password", password}}},
                                     {"volumes",
                                      {{"data", {{"path", db + "/data"}}},
                                       {"backup", {{"path", db + "/backup"}}},
                                       {"translogs", {{"path", db + "/translogs"}}}}}}}}}};
    installation_->write("config.json", config.dump(4), 0600);
    installation_->write_registry_credentials(host_.registry_user, host_.registry_password);
    const std::size_t registry_offset = file_size_now(host_.registry_log);

    SecretWatch watch(host_.registry_password);
    // The administrator's password lives in the container's environment; no process
    // of the host or the container may carry it in its arguments.
    SecretWatch sa_watch(sa_password, SecretWatch::Scope::ArgumentsOnly);
    // The login's password goes into the grant statement's input file, never into an
    // argument.
    SecretWatch login_watch(password, SecretWatch::Scope::ArgumentsOnly);
    const EntryResult r = installation_->run_entry({"protected"});
    watch.stop();
    sa_watch.stop();
    login_watch.stop();

    ASSERT_EQ(r.status, 0) << r.log << r.stderr_text;
    const std::string log = Sandbox::mask_timestamps(r.log);
    const auto lines = Sandbox::lines(log);
    const auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("[T] Unable to run docker compose down (protected)  ❌")) << log;
    EXPECT_TRUE(has("[T] docker compose up -d (protected) ✅ ")) << log;
    EXPECT_TRUE(has("[T] Sleeping for 30 Seconds before running the permission Queries ")) << log;
    EXPECT_TRUE(has("[T] found the following tenants:  ['Work]x', 'Work'y', 'Work$(touch${IFS}/tmp/pwned)']")) << log;
    EXPECT_EQ(log.find("Process Completed"), std::string::npos);
    EXPECT_EQ(log.find(host_.registry_password), std::string::npos);
    EXPECT_TRUE(watch.saw_login_with_stdin());
    EXPECT_EQ(watch.leaks(), std::vector<std::string>{});
    EXPECT_EQ(sa_watch.leaks(), std::vector<std::string>{});
    EXPECT_EQ(login_watch.leaks(), std::vector<std::string>{});

    // The image came from the second registry, with the login.
    const std::string registry_part = read_from(host_.registry_log, registry_offset);
    const auto registry_lines = Sandbox::lines(registry_part);
    EXPECT_TRUE(std::any_of(registry_lines.begin(), registry_lines.end(), [&](const std::string& l) {
        return l.find("msg=\"authorized request\"") != std::string::npos &&
               l.find("http.request.host=\"" + host_.gitlab_registry + "\"") != std::string::npos &&
               l.find("http.request.uri=/v2/quorvant/on-premise-cr/mssql/manifests/v1.9 ") != std::string::npos;
    })) << registry_part;

    const ContainerState c = inspect_container("mssql");
    ASSERT_TRUE(c.exists);
    EXPECT_EQ(c.state, "running");
    EXPECT_EQ(c.image, host_.mssql_image);
    EXPECT_EQ(c.ports, std::vector<std::string>{"127.0.0.1:1433->1433/tcp"});
    EXPECT_EQ(c.mounts,
              (std::vector<std::string>{db + "/backup:/var/opt/mssql/backup", db + "/data:/var/opt/mssql/data",
                                        db + "/translogs:/var/opt/mssql/translogs"}));

    // The three folders, with what is in them, belong to the database's user.
    for (const std::string& path :
         {db + "/data", db + "/data/tenants.txt", db + "/backup", db + "/translogs", db + "/translogs/old"}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, 10001u) << path;
        EXPECT_EQ(st.st_gid, 10001u) << path;
    }

    // Every statement went to the query tool in an input file of its own in the data
    // folder, followed by a line GO, with the fixed options, and the administrator's
    // password as the container's env file gave it, in the query tool's password
    // variable. No input file is left.
    const auto calls = recorded_sqlcmd_calls();
    ASSERT_EQ(calls.size(), 5u + 1u + 3u * tenants.size());
    std::vector<std::string> statements;
    for (const auto& call : calls) {
        ASSERT_EQ(call.args.size(), 11u);
        EXPECT_EQ(std::vector<std::string>(call.args.begin(), call.args.begin() + 10),
                  (std::vector<std::string>{"-S", "localhost", "-U", "sa", "-h", "-1", "-C", "-x", "-b", "-i"}));
        EXPECT_EQ(call.args[10].rfind("/var/opt/mssql/data/.grant-", 0), 0u) << call.args[10];
        EXPECT_EQ(call.password, std::optional<std::string>(sa_password));
        const std::string go = "\nGO";
        ASSERT_GT(call.input.size(), go.size());
        EXPECT_EQ(call.input.substr(call.input.size() - go.size()), go);
        statements.push_back(call.input.substr(0, call.input.size() - go.size()));
    }
    for (const auto& entry : std::filesystem::directory_iterator(db + "/data"))
        EXPECT_NE(entry.path().filename().string().rfind(".grant-", 0), 0u) << entry.path();
    const std::string login = "[app]]user]";
    const std::string literal = "'p\"w $x `id` ;]'";
    EXPECT_NE(statements[0].find("DROP LOGIN " + login), std::string::npos) << statements[0];
    EXPECT_NE(statements[1].find("CREATE LOGIN " + login), std::string::npos) << statements[1];
    EXPECT_NE(statements[1].find(literal), std::string::npos) << statements[1];
    for (int i = 2; i < 5; ++i) {
        EXPECT_NE(statements[i].find("USE [master]"), std::string::npos) << statements[i];
        EXPECT_NE(statements[i].find(login), std::string::npos) << statements[i];
    }
    EXPECT_EQ(statements[5], "SET NOCOUNT ON; SELECT name FROM sys.databases WHERE name LIKE 'Work%';");
    const std::vector<std::string> quoted = {"[Work]]x]", "[Work'y]", "[Work$(touch${IFS}/tmp/pwned)]"};
    for (std::size_t t = 0; t < tenants.size(); ++t)
        for (std::size_t k = 0; k < 3; ++k) {
            const std::string& s = statements[6 + 3 * t + k];
            EXPECT_NE(s.find("USE " + quoted[t]), std::string::npos) << s;
            EXPECT_NE(s.find(login), std::string::npos) << s;
        }
    EXPECT_NE(statements[8].find("db_owner"), std::string::npos) << statements[8];
    // No tenant name was ever run as a command inside the container.
    EXPECT_FALSE(host_command({"docker", "exec", "mssql", "test", "-e", "/tmp/pwned"}).ok());
}

}  // namespace
}  // namespace qvt::test
