// Stack down/up with the compose plug-in and the stand-alone fallback, and the
// login/pull/logout sequence, against the recording stand-ins of the sandbox.
#include "containers/compose_lifecycle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "run/exits.h"
#include "support/log_capture.h"
#include "support/run_steps.h"
#include "support/sandbox.h"

namespace qvt::test {
namespace {

using V = std::vector<std::string>;

std::string cwd() {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) ? buf : "";
}

StubRule failing(const std::string& program, const V& args_prefix, const std::string& err = "") {
    StubRule rule;
    rule.program = program;
    rule.args_prefix = args_prefix;
    rule.stderr_text = err;
    rule.exit_code = 1;
    return rule;
}

StubRule fails(const V& sudo_args, const std::string& err = "") {
    return failing("sudo", sudo_args, err);
}

TEST(ComposeLifecycle, DownTriesPluginThenStandaloneInTheStackFolder) {
    struct Case {
        std::string name;
        std::vector<StubRule> rules;
        V expected_sudo_calls;  // first word after "docker", one per attempt
        std::string line;
    } cases[] = {
        {"plugin works", {}, {"docker compose down"}, "[T] docker compose down (protected) ✅ "},
        {"only stand-alone",
         {fails({"docker", "compose"})},
         {"docker compose down", "docker-compose down"},
         "[T] docker compose down (protected) ✅ "},
        {"neither",
         {fails({"docker", "compose"}), fails({"docker-compose"})},
         {"docker compose down", "docker-compose down"},
         "[T] Unable to run docker compose down (protected)  ❌"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        sb.mkdir("protected");
        sb.set_rules(c.rules);
        LoggedRun lr(sb);
        const std::string before = cwd();
        docker_compose_down(lr.run, "protected");
        EXPECT_EQ(cwd(), before);
        EXPECT_EQ(lr.lines(), V{c.line});
        EXPECT_TRUE(lr.run.log.ERROR_LIST.empty());
        const auto calls = sb.calls();
        ASSERT_EQ(calls.size(), c.expected_sudo_calls.size());
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].program, "sudo");
            std::string joined;
            for (const auto& a : calls[i].args) joined += (joined.empty() ? "" : " ") + a;
            EXPECT_EQ(joined, c.expected_sudo_calls[i]);
            EXPECT_EQ(calls[i].cwd, sb.install() + "/protected");
        }
    }
}

TEST(ComposeLifecycle, UpCreatesNetworkThenBringsStackUp) {
    struct Case {
        std::string name;
        std::vector<StubRule> rules;
        size_t sudo_calls;
    } cases[] = {
        {"fresh network", {}, 1},
        {"network exists", {failing("docker", {"network", "create"}, "exists")}, 1},
        {"only stand-alone", {fails({"docker", "compose"})}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        sb.mkdir("server");
        sb.set_rules(c.rules);
        LoggedRun lr(sb);
        lr.run.settings.DOCKER_NETWORK_NAME = "net one";
        const std::string before = cwd();
        EXPECT_TRUE(docker_compose_up(lr.run, "server"));
        EXPECT_EQ(cwd(), before);
        EXPECT_EQ(lr.lines(), V{"[T] docker compose up -d (server) ✅ "});
        EXPECT_TRUE(lr.run.log.ERROR_LIST.empty());
        const auto calls = sb.calls();
        ASSERT_EQ(calls.size(), 1 + c.sudo_calls);
        EXPECT_EQ(calls[0].program, "docker");
        EXPECT_EQ(calls[0].args, (V{"network", "create", "net one"}));
        EXPECT_EQ(calls[1].program, "sudo");
        EXPECT_EQ(calls[1].args, (V{"docker", "compose", "up", "-d"}));
        if (c.sudo_calls == 2) {
            EXPECT_EQ(calls[2].args, (V{"docker-compose", "up", "-d"}));
        }
        for (const auto& call : calls) EXPECT_EQ(call.cwd, sb.install() + "/server");
    }
}

TEST(ComposeLifecycle, UpFailureLogsOneErrorAndBothErrorOutputs) {
    Sandbox sb;
    sb.mkdir("server");
    sb.set_rules({fails({"docker", "compose"}, "unknown command \"compose\"\nsee help\n"),
                  fails({"docker-compose"}, "no such file\n")});
    LoggedRun lr(sb);
    const std::string before = cwd();
    EXPECT_FALSE(docker_compose_up(lr.run, "server"));
    EXPECT_EQ(cwd(), before);
    EXPECT_EQ(lr.lines(),
              (V{"[T] Unable to run docker compose up -d (server)  ❌",
                 "[T] detailed docker-compose up -d (old version): no such file", "",
                 "[T] detailed docker compose up -d (modern version): unknown command \"compose\"", "see help", ""}));
    ASSERT_EQ(lr.run.log.ERROR_LIST.size(), 1u);
    EXPECT_EQ(Sandbox::mask_timestamps(lr.run.log.ERROR_LIST[0]), "[T] Unable to run docker compose up -d (server) ");
}

TEST(ComposeLifecycle, HungComposeCommandsFailAtTheirLimitAndSaySo) {
    // Both compose commands hang. Each is stopped at the stack limit and counts as a
    // failed attempt; the lines name the command and the limit.
    Sandbox sb;
    sb.mkdir("server");
    StubRule hang;
    hang.program = "sudo";
    hang.sleep_ms = 600000;
    sb.set_rules({hang});
    LoggedRun lr(sb);
    // Seconds of room: each stand-in must have recorded its call before it is stopped.
    lr.run.settings.STACK_TIME_LIMIT = std::chrono::seconds(2);
    lr.run.settings.CHILD_STOP_GRACE = std::chrono::seconds(1);
    const auto started = std::chrono::steady_clock::now();
    docker_compose_down(lr.run, "server");
    docker_compose_up(lr.run, "server");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    const std::string limit = " did not end within its time limit of 2 s and was stopped";
    EXPECT_EQ(lr.lines(), (V{"[T] Unable to run docker compose down (server)  ❌ sudo docker compose down" + limit +
                                 " sudo docker-compose down" + limit,
                             "[T] Unable to run docker compose up -d (server)  ❌",
                             "[T] detailed docker-compose up -d (old version): sudo docker-compose up -d" + limit,
                             "[T] detailed docker compose up -d (modern version): sudo docker compose up -d" + limit}));
    ASSERT_EQ(lr.run.log.ERROR_LIST.size(), 1u);
    EXPECT_EQ(sb.calls("sudo").size(), 4u);
}

TEST(ComposeLifecycle, MissingStackFolderFailsWithoutCallsAndKeepsWorkingFolder) {
    Sandbox sb;
    LoggedRun lr(sb);
    const std::string before = cwd();
    EXPECT_THROW(docker_compose_down(lr.run, "protected"), std::runtime_error);
    EXPECT_THROW(docker_compose_up(lr.run, "protected"), std::runtime_error);
    EXPECT_EQ(cwd(), before);
    EXPECT_TRUE(sb.calls().empty());
    EXPECT_TRUE(lr.lines().empty());
}

TEST(ComposeLifecycle, PullLogsInPullsAndLogsOutSilently) {
    Sandbox sb;
    LoggedRun lr(sb);
    const std::string password = "tok'en $(x) ö\n";
    pull_image(lr.run, "deploy-user", password, "reg.example.com", "reg.example.com/db:2022");
    EXPECT_TRUE(lr.lines().empty());
    const auto calls = sb.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].args, (V{"login", "reg.example.com", "-u", "deploy-user", "--password-stdin"}));
    EXPECT_EQ(calls[0].stdin_data, password);
    EXPECT_EQ(calls[1].args, (V{"pull", "reg.example.com/db:2022"}));
    EXPECT_EQ(calls[2].args, (V{"logout", "reg.example.com"}));
    for (const auto& call : calls) EXPECT_EQ(call.program, "docker");
}

TEST(ComposeLifecycle, FailedPullStepEndsTheRunAndSkipsTheRest) {
    struct Case {
        std::string step;
        size_t calls;
        std::string failure_text;
    } cases[] = {
        {"login", 1, "docker login reg.example.com ended with exit status 1"},
        // The login stored a token: the logout still runs after a failed pull.
        {"pull", 3, "docker pull reg.example.com/db:2022 ended with exit status 1"},
        {"logout", 3, "docker logout reg.example.com ended with exit status 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        Sandbox sb;
        sb.set_rules({failing("docker", {c.step}, "denied")});
        LoggedRun lr(sb);
        try {
            pull_image(lr.run, "u", "secret-token", "reg.example.com", "reg.example.com/db:2022");
            ADD_FAILURE() << "pull_image returned";
        } catch (const RunExit& exit) {
            EXPECT_EQ(exit.status, 1);
        }
        EXPECT_EQ(lr.lines(),
                  (V{"[T] error pulling docker images " + c.failure_text, "[T] Exitting due to previous errors 💔 "}));
        EXPECT_EQ(lr.run.log.ERROR_LIST.size(), 1u);
        EXPECT_EQ(sb.calls("docker").size(), c.calls);
        if (c.calls == 3) {
            EXPECT_EQ(sb.calls("docker")[2].args, (V{"logout", "reg.example.com"}));
        }
        EXPECT_EQ(lr.text().find("secret-token"), std::string::npos);
    }
}

// A logout that fails after a failed pull is logged as an info line; the pull's error
// line, the report's entries and the exit status stay as they are.
TEST(ComposeLifecycle, FailedLogoutAfterAFailedPullIsLoggedAndChangesNothingElse) {
    Sandbox sb;
    sb.set_rules({failing("docker", {"pull"}, "denied"), failing("docker", {"logout"}, "not logged in")});
    LoggedRun lr(sb);
    try {
        pull_image(lr.run, "u", "secret-token", "reg.example.com", "reg.example.com/db:2022");
        ADD_FAILURE() << "pull_image returned";
    } catch (const RunExit& exit) {
        EXPECT_EQ(exit.status, 1);
    }
    EXPECT_EQ(lr.lines(),
              (V{"[T] error pulling docker images docker pull reg.example.com/db:2022 ended with exit status 1",
                 "[T] Unable to log out of reg.example.com after the failed pull:  docker logout "
                 "reg.example.com ended with exit status 1",
                 "[T] Exitting due to previous errors 💔 "}));
    EXPECT_EQ(lr.run.log.ERROR_LIST.size(), 1u);
    EXPECT_EQ(sb.calls("docker").size(), 3u);
}

TEST(ComposeLifecycle, PullWithoutDockerProgramIsAPullFailure) {
    Sandbox sb;
    sb.remove_stub("docker");
    LoggedRun lr(sb);
    EXPECT_THROW(pull_image(lr.run, "u", "p", "reg.example.com", "img"), RunExit);
    const auto lines = lr.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("[T] error pulling docker images cannot start docker", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "[T] Exitting due to previous errors 💔 ");
}

}  // namespace
}  // namespace qvt::test
