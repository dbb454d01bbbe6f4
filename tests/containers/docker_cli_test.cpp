#include "containers/docker_cli.h"

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace qvt::test {
namespace {

TEST(DockerCli, ArgumentListsOfEveryCall) {
    Sandbox sb;
    sb.mkdir("server");
    const std::string server = sb.install() + "/server";
    docker_container_status("backend");
    docker_network_create("quorvant_network", server);
    docker_pull("reg.example.com/quorvantapi:b 1");
    docker_logout("reg.example.com");
    docker_exec_mssql("echo \"$1\"", {"a'b", "$(x)"});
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
    const ProcessResult r = docker_login("reg.example.com", "user", password);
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
    const ProcessResult r = docker_compose_shell("sudo docker compose up -d", sb.install() + "/server");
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
    EXPECT_THROW(docker_container_status("backend"), std::runtime_error);
    EXPECT_NE(docker_compose_shell("sudo docker compose down", sb.install()).exit_status, 0);
}

}  // namespace
}  // namespace qvt::test
