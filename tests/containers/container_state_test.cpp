// One `docker container inspect` call for all containers, and its reading: the members
// the gate needs from Docker's documents, a failed call's output still read, answers
// that are none, and the docker stand-in playing states over successive polls.
#include "containers/container_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/played_containers.h"
#include "support/sandbox.h"

namespace qvt::test {
namespace {

ProcessResult finished(const StubAnswer& answer) {
    ProcessResult r;
    r.exit_status = answer.exit_code;
    r.out = answer.stdout_text;
    r.err = answer.stderr_text;
    return r;
}

ContainerObservation expected(const std::string& name, const std::string& status, bool running, bool restarting,
                              int exit_code, std::int64_t restart_count, std::optional<std::string> health,
                              const std::string& output) {
    return ContainerObservation{
        name,          true,   status, running, restarting, exit_code, "2025-12-15T12:00:00.123456789Z",
        restart_count, health, output};
}

TEST(ContainerState, ReadsWhatTellsWhetherAContainerIsHealthy) {
    const std::string long_line(300, 'x');
    std::string wide;
    for (int i = 0; i < 250; ++i) wide += "\xC3\xA4";  // ä, two bytes each
    struct Case {
        const char* name;
        PlayedContainer played;
        ContainerObservation seen;
    };
    const std::vector<Case> cases = {
        {"running, no healthcheck", {.name = "proxy"}, expected("proxy", "running", true, false, 0, 0, {}, "")},
        {"exited",
         {.name = "backend", .status = "exited", .exit_code = 137},
         expected("backend", "exited", false, false, 137, 0, {}, "")},
        {"restarting",
         {.name = "backend", .status = "restarting", .exit_code = 1, .restart_count = 4},
         expected("backend", "restarting", true, true, 1, 4, {}, "")},
        {"healthcheck switched off",
         {.name = "proxy", .health = "none"},
         expected("proxy", "running", true, false, 0, 0, {}, "")},
        {"healthy, the newest check's output",
         {.name = "frontend", .health = "healthy", .health_outputs = {"old", "ok"}},
         expected("frontend", "running", true, false, 0, 0, "healthy", "ok")},
        {"unhealthy, the last line with something on it",
         {.name = "backend",
          .health = "unhealthy",
          .health_outputs = {"x", "connecting\r\nrefused: port 8080  \r\n\n  \n"}},
         expected("backend", "running", true, false, 0, 0, "unhealthy", "refused: port 8080")},
        {"starting, no check yet",
         {.name = "backend", .health = "starting"},
         expected("backend", "running", true, false, 0, 0, "starting", "")},
        {"control characters as spaces",
         {.name = "backend", .health = "unhealthy", .health_outputs = {"a\x1b[2Jb\tc"}},
         expected("backend", "running", true, false, 0, 0, "unhealthy", "a [2Jb c")},
        {"cut to 200 characters",
         {.name = "backend", .health = "unhealthy", .health_outputs = {long_line}},
         expected("backend", "running", true, false, 0, 0, "unhealthy", std::string(200, 'x'))},
        {"cut to 200 characters, not bytes",
         {.name = "backend", .health = "unhealthy", .health_outputs = {wide}},
         expected("backend", "running", true, false, 0, 0, "unhealthy", wide.substr(0, 400))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const InspectAnswer answer = read_container_inspect({c.played.name}, finished(inspect_answer({c.played})));
        ASSERT_TRUE(answer.answered) << answer.failure;
        ASSERT_EQ(answer.containers.size(), 1u);
        EXPECT_EQ(answer.containers[0], c.seen);
    }
}

TEST(ContainerState, AFailedCallStillTellsOfTheContainersDockerFound) {
    const StubAnswer docker = inspect_answer(
        {{.name = "frontend", .status = "exited", .exit_code = 2}, {.name = "backend", .health = "healthy"}},
        {"proxy"});
    ASSERT_EQ(docker.exit_code, 1);
    const InspectAnswer answer = read_container_inspect({"proxy", "backend", "frontend"}, finished(docker));
    ASSERT_TRUE(answer.answered) << answer.failure;
    ASSERT_EQ(answer.containers.size(), 3u);
    EXPECT_EQ(answer.containers[0], (ContainerObservation{.name = "proxy"}));
    EXPECT_EQ(answer.containers[1], expected("backend", "running", true, false, 0, 0, "healthy", ""));
    EXPECT_EQ(answer.containers[2], expected("frontend", "exited", false, false, 2, 0, {}, ""));
}

TEST(ContainerState, WhatIsNoListOfContainerDocumentsIsNoAnswer) {
    json state_a_text = json::array({inspect_document({.name = "backend"})});
    state_a_text[0]["State"] = "running";
    json count_a_text = json::array({inspect_document({.name = "backend"})});
    count_a_text[0]["RestartCount"] = "3";
    json no_status = json::array({inspect_document({.name = "backend"})});
    no_status[0]["State"].erase("Status");
    json log_an_object = json::array({inspect_document({.name = "backend", .health = "healthy"})});
    log_an_object[0]["State"]["Health"]["Log"] = json::object();
    ProcessResult timed_out;
    timed_out.exit_status = -1;
    timed_out.signal = 15;
    timed_out.timed_out = true;
    timed_out.time_limit = std::chrono::seconds(7);
    timed_out.out = "[{\"Name\": \"/backend\", \"State\": {\"Stat";
    struct Case {
        const char* name;
        ProcessResult result;
        std::string failure;
    };
    const std::string not_a_list = "docker's answer is not a list of container documents";
    const std::vector<Case> cases = {
        {"daemon not reachable",
         finished(
             {.stderr_text = "Cannot connect to the Docker daemon at unix:///var/run/docker.sock.\n", .exit_code = 1}),
         "docker container inspect ended with exit status 1"},
        {"stopped at its time limit", timed_out,
         "docker container inspect did not end within its time limit of 7 s and was stopped"},
        {"an object", finished({.stdout_text = "{}"}), not_a_list},
        {"not JSON", finished({.stdout_text = "[{\"Name\": "}), not_a_list},
        {"State a text", finished({.stdout_text = state_a_text.dump()}), not_a_list},
        {"RestartCount a text", finished({.stdout_text = count_a_text.dump()}), not_a_list},
        {"no State.Status", finished({.stdout_text = no_status.dump()}), not_a_list},
        {"Health.Log an object", finished({.stdout_text = log_an_object.dump()}), not_a_list},
        {"a list of numbers", finished({.stdout_text = "[1, 2]"}), not_a_list},
        {"nested beyond reason", finished({.stdout_text = std::string(100000, '[') + std::string(100000, ']')}),
         not_a_list},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const InspectAnswer answer = read_container_inspect({"backend"}, c.result);
        EXPECT_EQ(answer, (InspectAnswer{false, c.failure, {}}));
    }
    // A document of another container is no fault: the one asked for is missing.
    const InspectAnswer other = read_container_inspect({"backend"}, finished(inspect_answer({{.name = "backend2"}})));
    EXPECT_EQ(other, (InspectAnswer{true, "", {{.name = "backend"}}}));
}

// The docker stand-in plays the containers' states over the polls: one answer per
// call, the last one again after that.
TEST(ContainerState, OneCallPerPollForAllContainersAsTheStandInPlaysThem) {
    Sandbox sb;
    sb.set_rules({container_inspect_rule({
        inspect_answer({{.name = "backend", .health = "starting"}}, {"proxy"}),
        inspect_answer({{.name = "backend", .health = "unhealthy", .health_outputs = {"503"}}, {.name = "proxy"}}),
        inspect_answer({{.name = "backend", .health = "healthy"}, {.name = "proxy", .restart_count = 1}}),
    })});
    const Settings s = Settings::defaults();
    std::vector<InspectAnswer> polls;
    for (int i = 0; i < 4; ++i) polls.push_back(inspect_containers(s, {"backend", "proxy"}, std::chrono::seconds(60)));

    const auto calls = sb.calls("docker");
    ASSERT_EQ(calls.size(), 4u);
    for (const auto& call : calls)
        EXPECT_EQ(call.args, (std::vector<std::string>{"container", "inspect", "backend", "proxy"}));
    std::vector<std::string> seen;
    for (const InspectAnswer& poll : polls) {
        ASSERT_TRUE(poll.answered) << poll.failure;
        ASSERT_EQ(poll.containers.size(), 2u);
        const ContainerObservation& backend = poll.containers[0];
        const ContainerObservation& proxy = poll.containers[1];
        seen.push_back(backend.health.value_or("-") + "/" + backend.health_output + " " +
                       (proxy.found ? proxy.status + std::to_string(proxy.restart_count) : "missing"));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"starting/ missing", "unhealthy/503 running0", "healthy/ running1",
                                              "healthy/ running1"}));
}

TEST(ContainerState, TheCallEndsAtTheLimitItIsGiven) {
    Sandbox sb;
    sb.set_rules({{.program = "docker", .sleep_ms = 600000}});
    Settings s = Settings::defaults();
    s.CHILD_STOP_GRACE = std::chrono::seconds(1);
    const InspectAnswer answer = inspect_containers(s, {"backend"}, std::chrono::seconds(2));
    EXPECT_EQ(answer, (InspectAnswer{false,
                                     "docker container inspect did not end within its time limit of 2 s and was "
                                     "stopped",
                                     {}}));
}

}  // namespace
}  // namespace qvt::test
