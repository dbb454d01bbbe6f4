#include "run/error_report.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/run_steps.h"
#include "support/sandbox.h"

namespace qvt {
namespace {

using namespace test;

using test::LoggedRun;
using test::Sandbox;

// The docker stand-in answers every status listing with `listing`.
test::StubRule ps_answer(const std::string& listing) {
    test::StubRule rule;
    rule.program = "docker";
    rule.args_prefix = {"ps"};
    rule.stdout_text = listing;
    return rule;
}

TEST(ErrorReport, ProbeAnswers) {
    const struct {
        std::string listing;
        std::optional<bool> running;
        bool line;
    } cases[] = {
        {"Up 3 hours\n", true, false},
        {"  Up About a minute (healthy)  \n", true, false},
        {"Exited (0) 1 hour ago\n", false, true},
        {"Up 1 hour\nExited (1) 2 days ago\n", false, true},
        {"", std::nullopt, false},
        {"Created\nRestarting (1) 2 seconds ago\n", std::nullopt, false},
        {"up 3 hours\nexited\n", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listing);
        Sandbox sb;
        sb.add_rule(ps_answer(c.listing));
        LoggedRun lr(sb);
        EXPECT_EQ(container_is_running(lr.run, "backend"), c.running);
        const auto calls = sb.calls("docker");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args,
                  (std::vector<std::string>{"ps", "--filter", "name=backend", "--format", "{{.Status}}", "--all"}));
        if (c.line) {
            EXPECT_EQ(lr.lines(), (std::vector<std::string>{"[T] backend container is not running  "}));
            ASSERT_EQ(lr.run.log.ERROR_LIST.size(), 1u);
            EXPECT_EQ(Sandbox::mask_timestamps(lr.run.log.ERROR_LIST[0]), "[T] backend container is not running ");
        } else {
            EXPECT_TRUE(lr.lines().empty());
            EXPECT_TRUE(lr.run.log.ERROR_LIST.empty());
        }
    }
}

TEST(ErrorReport, DockerThatCannotStartCountsAsStoppedWithALine) {
    Sandbox sb;
    sb.remove_stub("docker");
    LoggedRun lr(sb);
    lr.run.timing.probe_wait = std::chrono::milliseconds(0);
    EXPECT_EQ(calculate_severirty(lr.run), 14);
    const auto lines = lr.lines();
    ASSERT_EQ(lines.size(), 3u);
    const char* names[] = {"backend", "frontend", "traefik"};
    for (size_t i = 0; i < 3; ++i) {
        const std::string prefix = std::string("[T] ") + names[i] + " container is not running  ";
        EXPECT_EQ(lines[i].substr(0, prefix.size()), prefix);
        EXPECT_GT(lines[i].size(), prefix.size()) << "the failure text follows";
    }
    EXPECT_EQ(lr.run.log.ERROR_LIST.size(), 3u);
}

TEST(ErrorReport, OnlyFlaggedContainersAreProbed) {
    Sandbox sb;
    sb.add_rule(ps_answer(""));
    LoggedRun lr(sb);
    lr.run.timing.probe_wait = std::chrono::milliseconds(0);
    lr.run.settings.MSSQL = true;
    lr.run.settings.FRONTEND = false;
    lr.run.settings.SHOPAPI = true;
    lr.run.BINARY_SEVERITY = 0;
    EXPECT_EQ(calculate_severirty(lr.run), 1 + 2 + 8 + 64);
    std::vector<std::string> probed;
    for (const auto& call : sb.calls("docker")) probed.push_back(call.args.at(2));
    EXPECT_EQ(probed, (std::vector<std::string>{"name=mssql", "name=backend", "name=traefik", "name=shopapi"}));
}

TEST(ErrorReport, NothingIsSentWithoutErrorLines) {
    Sandbox sb;
    LoggedRun lr(sb);
    lr.run.timing.probe_wait = std::chrono::milliseconds(0);
    lr.run.settings.UPDATE_URL = "1";  // any request would fail and leave a line
    sb.add_rule(ps_answer(""));
    forward_errors(lr.run);
    EXPECT_EQ(lr.run.BINARY_SEVERITY, 14);
    EXPECT_TRUE(lr.lines().empty());
    EXPECT_TRUE(lr.run.log.ERROR_LIST.empty());
}

}  // namespace
}  // namespace qvt
