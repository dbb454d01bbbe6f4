#include "containers/docker_cli.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "support/sandbox.h"

namespace qvt::test {
namespace {

TEST(DockerCli, ArgumentListsOfEveryCall) {
    Sandbox sb;
    sb.mkdir("server");
    const std::string server = sb.install() + "/server";
    const Settings s = Settings::defaults();
    docker_container_status(s, "backend");
    docker_network_create(s, "quorvant_network", server);
    docker_pull(s, "reg.example.com/quorvantapi:b 1");
    docker_logout(s, "reg.example.com");
    docker_exec_mssql(s, "echo \"$1\"", {"a'b", "$(x)"});
    const auto calls = sb.calls("docker");
    ASSERT_EQ(calls.size(), 5u);
    using V = std::vector<std::string>;
    EXPECT_EQ(calls[0].args, (V{"ps", "--filter", "name=backend", "--format", "{{.Status}}", "--all"}));
    EXPECT_EQ(calls[1].args, (V{"network", "create", "quorvant_network"}));
    EXPECT_EQ(calls[1].cwd, server);
    EXPECT_EQ(calls[2].args, (V{"pull", "reg.example.com/quorvantapi:b 1"}));
    EXPECT_EQ(calls[3].args, (V{"logout", "reg.example.com"}));
    EXPECT_EQ(calls[4].args, (V{"exec", "mssql", "bash", "-c", "echo \"$1\"", "a'b", "$(x)"}));
}

TEST(DockerCli, LoginPasswordTravelsOnStandardInputOnly) {
    Sandbox sb;
    const std::string password = "p a$s'w\"ö";
    const ProcessResult r = docker_login(Settings::defaults(), "reg.example.com", "user", password);
    EXPECT_EQ(r.exit_status, 0);
    const auto calls = sb.calls("docker");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"login", "reg.example.com", "-u", "user", "--password-stdin"}));
    EXPECT_EQ(calls[0].stdin_data, password) << "nothing may be appended to the password";
}

TEST(DockerCli, ComposeShellRunsTheFixedLineInTheStackFolder) {
    Sandbox sb;
    sb.mkdir("server");
    sb.add_rule({.program = "sudo", .args_prefix = {"docker", "compose"}, .stderr_text = "no plugin", .exit_code = 1});
    const ProcessResult r =
        docker_compose_shell(Settings::defaults(), "sudo docker compose up -d", sb.install() + "/server");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "no plugin");
    const auto calls = sb.calls("sudo");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"docker", "compose", "up", "-d"}));
    EXPECT_EQ(calls[0].cwd, sb.install() + "/server");
}

TEST(DockerCli, MissingDockerIsAFailureButMissingSudoInTheShellIsAStatus) {
    Sandbox sb;
    sb.remove_stub("docker");
    sb.remove_stub("sudo");
    const Settings s = Settings::defaults();
    EXPECT_THROW(docker_container_status(s, "backend"), std::runtime_error);
    EXPECT_NE(docker_compose_shell(s, "sudo docker compose down", sb.install()).exit_status, 0);
}

TEST(DockerCli, EachCallRunsUnderTheTimeLimitOfItsKind) {
    Sandbox sb;
    sb.mkdir("server");
    const std::string server = sb.install() + "/server";
    // Stand-ins that never answer; distinct limits show which one each call got. The
    // limits leave seconds of room for a stand-in to record its call on a loaded
    // machine before it is stopped.
    sb.set_rules({{.program = "docker", .sleep_ms = 600000}, {.program = "sudo", .sleep_ms = 600000}});
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    Settings s = Settings::defaults();
    s.IMAGE_PULL_TIME_LIMIT = seconds(5);
    s.STACK_TIME_LIMIT = seconds(4);
    s.CONTAINER_EXEC_TIME_LIMIT = seconds(3);
    s.DOCKER_CALL_TIME_LIMIT = seconds(2);
    s.HOST_TOOL_TIME_LIMIT = seconds(1);
    s.CHILD_STOP_GRACE = seconds(1);
    struct Case {
        const char* call;
        std::function<ProcessResult()> run;
        milliseconds limit;
    };
    const std::vector<Case> cases = {
        {"pull", [&] { return docker_pull(s, "img"); }, s.IMAGE_PULL_TIME_LIMIT},
        {"compose", [&] { return docker_compose_shell(s, "sudo docker compose up -d", server); }, s.STACK_TIME_LIMIT},
        {"exec", [&] { return docker_exec_mssql(s, "true", {}); }, s.CONTAINER_EXEC_TIME_LIMIT},
        {"login", [&] { return docker_login(s, "reg", "u", "p"); }, s.DOCKER_CALL_TIME_LIMIT},
        {"logout", [&] { return docker_logout(s, "reg"); }, s.DOCKER_CALL_TIME_LIMIT},
        {"ps", [&] { return docker_container_status(s, "backend"); }, s.DOCKER_CALL_TIME_LIMIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        const ProcessResult r = c.run();
        EXPECT_TRUE(r.timed_out);
        EXPECT_EQ(r.time_limit, c.limit);
    }
    // Its outcome is not looked at, but it must still end (at its limit; generous bound).
    const auto started = std::chrono::steady_clock::now();
    docker_network_create(s, "quorvant_network", server);
    EXPECT_LT(std::chrono::steady_clock::now() - started, s.DOCKER_CALL_TIME_LIMIT + seconds(30));
    EXPECT_EQ(sb.calls("docker").size(), 6u);
}

}  // namespace
}  // namespace qvt::test
