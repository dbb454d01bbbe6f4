// The health gate's decision over polls in time, as tables: each case plays the polls
// one by one and says what the decision is after each, so a case shows both when the
// gate ends and that it does not end earlier.
#include "containers/health_decision.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvt {
namespace {

using std::chrono::milliseconds;

// A container as one poll saw it.
ContainerObservation seen(const std::string& name, const std::string& status = "running",
                          std::optional<std::string> health = std::nullopt, int restart_count = 0,
                          const std::string& started_at = "t0") {
    ContainerObservation o;
    o.name = name;
    o.found = true;
    o.status = status;
    o.running = status == "running" || status == "restarting";
    o.restarting = status == "restarting";
    o.started_at = started_at;
    o.restart_count = restart_count;
    o.health = health;
    if (health) o.health_output = "check said " + *health;
    return o;
}

ContainerObservation exited(const std::string& name, int code) {
    ContainerObservation o = seen(name, "exited");
    o.running = false;
    o.exit_code = code;
    return o;
}

ContainerObservation missing(const std::string& name) {
    ContainerObservation o;
    o.name = name;
    return o;
}

GatePoll at(double seconds, std::vector<ContainerObservation> containers) {
    return {milliseconds(static_cast<long>(seconds * 1000)), {true, "", std::move(containers)}};
}

GatePoll no_answer(double seconds) {
    return {milliseconds(static_cast<long>(seconds * 1000)),
            {false, "docker container inspect ended with exit status 1", {}}};
}

const GateRules RULES{.settle = std::chrono::seconds(5), .timeout = std::chrono::seconds(20)};

struct Case {
    const char* name;
    std::vector<std::string> containers;
    std::vector<GatePoll> polls;
    // The verdict after each poll: W waiting, P passed, F failed.
    std::string verdicts;
    bool timed_out = false;
    std::vector<GateFailure> failures{};
};

std::string verdict_letter(GateVerdict v) {
    return v == GateVerdict::Waiting ? "W" : v == GateVerdict::Passed ? "P" : "F";
}

void check(const Case& c) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.verdicts.size(), c.polls.size());
    std::string verdicts;
    GateDecision last;
    for (size_t n = 1; n <= c.polls.size(); ++n) {
        last = decide_health(c.containers, std::vector<GatePoll>(c.polls.begin(), c.polls.begin() + n), RULES);
        verdicts += verdict_letter(last.verdict);
    }
    EXPECT_EQ(verdicts, c.verdicts);
    EXPECT_EQ(last.timed_out, c.timed_out);
    EXPECT_EQ(last.failures, c.failures);
}

TEST(HealthDecision, ContainersWithAHealthcheckPassWhenDockerSaysHealthy) {
    const std::vector<Case> cases = {
        {"starting, then healthy",
         {"backend"},
         {at(0, {seen("backend", "running", "starting")}), at(1.5, {seen("backend", "running", "starting")}),
          at(3, {seen("backend", "running", "healthy")})},
         "WWP"},
        {"unhealthy for less than the settle window, then healthy",
         {"backend"},
         {at(0, {seen("backend", "running", "starting")}), at(1, {seen("backend", "running", "unhealthy")}),
          at(3, {seen("backend", "running", "unhealthy")}), at(5.9, {seen("backend", "running", "unhealthy")}),
          at(7, {seen("backend", "running", "healthy")})},
         "WWWWP"},
        {"unhealthy for the settle window fails",
         {"backend"},
         {at(0, {seen("backend", "running", "starting")}), at(1, {seen("backend", "running", "unhealthy")}),
          at(3, {seen("backend", "running", "unhealthy")}), at(5.9, {seen("backend", "running", "unhealthy")}),
          at(6, {seen("backend", "running", "unhealthy")})},
         "WWWWF",
         false,
         {{"backend", "unhealthy", "check said unhealthy"}}},
        {"a report in between starts the unhealthy window again",
         {"backend"},
         {at(0, {seen("backend", "running", "unhealthy")}), at(4, {seen("backend", "running", "unhealthy")}),
          at(4.5, {seen("backend", "running", "starting")}), at(6, {seen("backend", "running", "unhealthy")}),
          at(10, {seen("backend", "running", "unhealthy")}), at(11, {seen("backend", "running", "unhealthy")})},
         "WWWWWF",
         false,
         {{"backend", "unhealthy", "check said unhealthy"}}},
        {"healthy, but the container is not running",
         {"backend"},
         {at(0, {seen("backend", "paused", "healthy")}), at(20, {seen("backend", "paused", "healthy")})},
         "WF",
         true,
         {{"backend", "not running (status paused)", "check said healthy"}}},
    };
    for (const Case& c : cases) check(c);
}

TEST(HealthDecision, ContainersWithoutAHealthcheckPassOnceRunningUnchangedForTheSettleWindow) {
    const std::vector<Case> cases = {
        {"running unchanged",
         {"proxy"},
         {at(0, {seen("proxy")}), at(2, {seen("proxy")}), at(4.9, {seen("proxy")}), at(5, {seen("proxy")})},
         "WWWP"},
        {"a restart between polls starts the window again",
         {"proxy"},
         {at(0, {seen("proxy")}), at(2, {seen("proxy", "running", std::nullopt, 1, "t1")}),
          at(5, {seen("proxy", "running", std::nullopt, 1, "t1")}),
          at(7, {seen("proxy", "running", std::nullopt, 1, "t1")})},
         "WWWP"},
        {"a new start time alone is a restart too",
         {"proxy"},
         {at(0, {seen("proxy")}), at(4, {seen("proxy", "running", std::nullopt, 0, "t1")}),
          at(6, {seen("proxy", "running", std::nullopt, 0, "t1")}),
          at(9, {seen("proxy", "running", std::nullopt, 0, "t1")})},
         "WWWP"},
        {"created but never started",
         {"proxy"},
         {at(0, {seen("proxy", "created")}), at(10, {seen("proxy", "created")}), at(20, {seen("proxy", "created")})},
         "WWF",
         true,
         {{"proxy", "not running (status created)", ""}}},
    };
    for (const Case& c : cases) check(c);
}

TEST(HealthDecision, ExitedMissingAndRestartLoopsFail) {
    const std::vector<Case> cases = {
        {"exited fails at once",
         {"backend"},
         {at(0, {seen("backend", "running", "starting")}), at(1, {exited("backend", 137)})},
         "WF",
         false,
         {{"backend", "exited with code 137", ""}}},
        {"exited with code 0 fails too: no service of the stack is a one-shot",
         {"frontend"},
         {at(0, {exited("frontend", 0)})},
         "F",
         false,
         {{"frontend", "exited with code 0", ""}}},
        {"dead is exited",
         {"frontend"},
         {at(0, {seen("frontend", "dead")})},
         "F",
         false,
         {{"frontend", "exited with code 0", ""}}},
        {"missing fails at once", {"backend"}, {at(0, {missing("backend")})}, "F", false, {{"backend", "missing", ""}}},
        {"left out of an answer counts as missing", {"backend"}, {at(0, {})}, "F", false, {{"backend", "missing", ""}}},
        {"restarting for the settle window fails",
         {"backend"},
         {at(0, {seen("backend", "restarting", std::nullopt, 1, "t1")}),
          at(2, {seen("backend", "running", std::nullopt, 2, "t2")}),
          at(4, {seen("backend", "restarting", std::nullopt, 2, "t2")}),
          at(5, {seen("backend", "restarting", std::nullopt, 3, "t2")})},
         "WWWF",
         false,
         {{"backend", "restarting 3 times", ""}}},
        {"a restart loop caught only by its rising count",
         {"backend"},
         {at(0, {seen("backend", "running", std::nullopt, 0, "t0")}),
          at(3, {seen("backend", "running", std::nullopt, 1, "t1")}),
          at(4, {seen("backend", "running", std::nullopt, 1, "t1")}),
          at(6, {seen("backend", "running", std::nullopt, 2, "t2")}),
          at(8, {seen("backend", "running", std::nullopt, 3, "t3")})},
         "WWWWF",
         false,
         {{"backend", "restarting 3 times", ""}}},
        {"one restart, then steady, passes",
         {"backend"},
         {at(0, {seen("backend", "restarting", std::nullopt, 1, "t1")}),
          at(1, {seen("backend", "running", std::nullopt, 1, "t1")}),
          at(5, {seen("backend", "running", std::nullopt, 1, "t1")}),
          at(6, {seen("backend", "running", std::nullopt, 1, "t1")})},
         "WWWP"},
        {"one failing container ends the gate while another still starts",
         {"backend", "frontend"},
         {at(0, {seen("backend", "running", "starting"), seen("frontend", "running", "starting")}),
          at(2, {seen("backend", "running", "starting"), exited("frontend", 1)})},
         "WF",
         false,
         {{"frontend", "exited with code 1", ""}}},
        {"every failing container is named",
         {"backend", "frontend", "proxy"},
         {at(0, {exited("backend", 2), seen("frontend", "running", "healthy"), missing("proxy")})},
         "F",
         false,
         {{"backend", "exited with code 2", ""}, {"proxy", "missing", ""}}},
    };
    for (const Case& c : cases) check(c);
}

TEST(HealthDecision, TheGatePassesOnlyWhenEveryContainerIsHealthy) {
    check({"a healthy one waits for the other",
           {"backend", "proxy"},
           {at(0, {seen("backend", "running", "healthy"), seen("proxy")}),
            at(2, {seen("backend", "running", "healthy"), seen("proxy")}),
            at(5, {seen("backend", "running", "healthy"), seen("proxy")})},
           "WWP"});
    check({"no containers to wait for", {}, {at(0, {})}, "P"});
    EXPECT_EQ(decide_health({"backend"}, {}, RULES), GateDecision{});
}

TEST(HealthDecision, TheTimeoutFailsAtTheFirstPollPastItWithTheStateSeenThen) {
    check({"starting until the timeout fails at the timeout plus at most one poll",
           {"backend"},
           {at(0, {seen("backend", "running", "starting")}), at(7, {seen("backend", "running", "starting")}),
            at(14, {seen("backend", "running", "starting")}), at(19.9, {seen("backend", "running", "starting")}),
            at(21.5, {seen("backend", "running", "starting")})},
           "WWWWF",
           true,
           {{"backend", "still starting", "check said starting"}}});
    check({"each container not healthy says how it is",
           {"backend", "frontend", "proxy", "shopapi", "develop"},
           {at(17, {seen("backend", "running", "healthy"), seen("frontend", "created"),
                    seen("proxy", "running", "unhealthy"), seen("shopapi", "running", std::nullopt, 0, "t0"),
                    seen("develop", "running", std::nullopt, 0, "t0")}),
            at(19, {seen("backend", "running", "healthy"), seen("frontend", "created"),
                    seen("proxy", "running", "unhealthy"), seen("shopapi", "running", std::nullopt, 1, "t1"),
                    seen("develop", "running", std::nullopt, 0, "t0")}),
            at(20, {seen("backend", "running", "healthy"), seen("frontend", "created"),
                    seen("proxy", "running", "unhealthy"), seen("shopapi", "running", std::nullopt, 1, "t1"),
                    seen("develop", "running", std::nullopt, 1, "t1")})},
           "WWF",
           true,
           {{"frontend", "not running (status created)", ""},
            {"proxy", "unhealthy", "check said unhealthy"},
            {"shopapi", "not yet running steadily", ""},
            {"develop", "restarting 1 time", ""}}});
}

TEST(HealthDecision, APollWithoutAnswerNeitherStartsNorBreaksAState) {
    check({"steady across a poll without answer",
           {"proxy"},
           {at(0, {seen("proxy")}), no_answer(2), at(5, {seen("proxy")})},
           "WWP"});
    check({"unhealthy across a poll without answer",
           {"backend"},
           {at(0, {seen("backend", "running", "unhealthy")}), no_answer(3),
            at(5, {seen("backend", "running", "unhealthy")})},
           "WWF",
           false,
           {{"backend", "unhealthy", "check said unhealthy"}}});
    check({"no answer until the timeout",
           {"backend", "proxy"},
           {no_answer(0), no_answer(10), no_answer(20)},
           "WWF",
           true,
           {{"backend", "no answer from docker: docker container inspect ended with exit status 1", ""},
            {"proxy", "no answer from docker: docker container inspect ended with exit status 1", ""}}});
}

}  // namespace
}  // namespace qvt
