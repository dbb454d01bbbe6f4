#include "run/health_gate.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "containers/container_state.h"
#include "containers/health_decision.h"
#include "containers/server_swap.h"
#include "deploy_files/compose_images.h"
#include "platform/files.h"
#include "run/rollback_run.h"

namespace qvt {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Docker is asked every 1.5 s: often enough that a gate ends soon after its verdict,
// seldom enough to cost the host nothing.
constexpr milliseconds POLL_INTERVAL{1500};
constexpr milliseconds SHORTEST_POLL_INTERVAL{1000};
constexpr milliseconds SHORTEST_INSPECT_LIMIT{1000};

struct GateResult {
    bool passed = false;
    double seconds = 0;
    std::vector<std::string> failing_services;
};

double seconds_of(SteadyClock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::string whole_seconds(double seconds) {
    return std::to_string(static_cast<long long>(seconds + 0.5)) + " s";
}

// One poll; a docker that cannot be started tells as little as one that does not answer.
InspectAnswer poll_once(const Settings& s, const std::vector<std::string>& names, milliseconds limit) {
    try {
        return inspect_containers(s, names, limit);
    } catch (const std::exception& e) {
        InspectAnswer answer;
        answer.failure = e.what();
        return answer;
    }
}

// Waits for the containers of the services the server compose file names. Logs the
// verdict: an info line when they are healthy, an error line per failing service
// otherwise (the health check's last output line as the line's unchecked text).
GateResult watch_containers(Run& run) {
    const Settings& s = run.settings;
    const auto start = SteadyClock::now();
    GateResult result;

    std::map<std::string, std::string> containers;  // service -> container
    try {
        containers = compose_container_names(read_file(s.DOCKER_PATH + "/server/compose.yaml"));
    } catch (const std::exception& e) {
        log_message(run.log, "ERROR: health gate failed: cannot read the containers of server/compose.yaml: ", e,
                    "error");
        result.seconds = seconds_of(SteadyClock::now() - start);
        return result;
    }
    std::vector<std::string> names;
    for (const auto& [service, container] : containers) names.push_back(container);
    log_message(run.log, "Health gate: waiting for " + std::to_string(names.size()) +
                             " containers to be healthy (at most " + whole_seconds(seconds_of(s.HEALTH_GATE_TIMEOUT)) +
                             ")");

    const GateRules rules{s.HEALTH_GATE_SETTLE, s.HEALTH_GATE_TIMEOUT};
    const auto deadline = start + s.HEALTH_GATE_TIMEOUT;
    std::vector<GatePoll> polls;
    GateDecision decision;
    for (;;) {
        const auto poll_start = SteadyClock::now();
        const auto remaining = std::chrono::duration_cast<milliseconds>(deadline - poll_start);
        const milliseconds limit = std::min(s.DOCKER_CALL_TIME_LIMIT, std::max(remaining, SHORTEST_INSPECT_LIMIT));
        InspectAnswer answer = poll_once(s, names, limit);
        polls.push_back({std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start), std::move(answer)});
        decision = decide_health(names, polls, rules);
        if (decision.verdict != GateVerdict::Waiting) break;
        // The poll that decides a timeout comes at the deadline, not up to a whole
        // interval after it.
        auto next = poll_start + POLL_INTERVAL;
        if (poll_start < deadline && next > deadline) next = std::max(deadline, poll_start + SHORTEST_POLL_INTERVAL);
        std::this_thread::sleep_until(next);
    }
    result.seconds = seconds_of(SteadyClock::now() - start);

    if (decision.verdict == GateVerdict::Passed) {
        result.passed = true;
        log_message(run.log, "Health gate passed: every container is healthy after " + whole_seconds(result.seconds));
        return result;
    }
    for (const GateFailure& failure : decision.failures) {
        std::string service = failure.container;
        for (const auto& [key, container] : containers)
            if (container == failure.container) service = key;
        result.failing_services.push_back(service);
        log_message(run.log,
                    "ERROR: health gate failed" + std::string(decision.timed_out ? " at its timeout" : "") +
                        ": service " + service + " (container " + failure.container + ") " + failure.reason,
                    failure.health_output, "error");
    }
    return result;
}

void record_gate(Run& run, const std::string& result, double seconds, const std::vector<std::string>& failing) {
    RunFacts::Gate gate;
    gate.result = result;
    gate.ended = RunFacts::Clock::now();
    gate.duration_seconds = seconds + (run.facts.gate ? run.facts.gate->duration_seconds : 0);
    gate.failing_services = failing;
    run.facts.gate = std::move(gate);
}

// Whether a previous release is kept to return to. One that cannot be read counts as
// kept: the rollback itself then says why it cannot use it.
bool release_is_kept(const Settings& settings) {
    try {
        return kept_release(settings).has_value();
    } catch (const std::exception&) {
        return true;
    }
}

}  // namespace

bool gate_deployed_release(Run& run) {
    if (run.settings.HEALTH_GATE == HealthGateMode::off) return true;
    const GateResult deployed = watch_containers(run);
    if (deployed.passed) {
        record_gate(run, "passed", deployed.seconds, {});
        return true;
    }
    if (run.settings.HEALTH_GATE == HealthGateMode::report) {
        record_gate(run, "failed", deployed.seconds, deployed.failing_services);
        return false;
    }
    if (!release_is_kept(run.settings)) {
        log_message(run.log, "no previous release is kept: the release that failed the health gate stays in place");
        record_gate(run, "failed", deployed.seconds, deployed.failing_services);
        return false;
    }

    log_message(run.log, "The release failed the health gate: rolling back to the kept previous release");
    run.facts.automatic_rollback = true;
    std::optional<RunFacts::DownWindow> deploy_window;
    if (run.facts.stack_down_started && run.facts.stack_up_ended)
        deploy_window = RunFacts::DownWindow{*run.facts.stack_down_started, *run.facts.stack_up_ended};
    record_gate(run, "rollback_failed", deployed.seconds, deployed.failing_services);

    const RollbackOutcome rolled_back = rollback_run(run, RollbackStart::after_failed_gate);
    // The rollback took the stack down a second time: both windows are reported.
    if (deploy_window && run.facts.stack_down_started != deploy_window->down_started)
        run.facts.deploy_window_before_rollback = deploy_window;
    if (rolled_back == RollbackOutcome::NotRolledBack) return false;

    // Once only: a returned release that fails too is reported, never left again.
    const GateResult returned = watch_containers(run);
    if (returned.passed) {
        record_gate(run, "rolled_back", returned.seconds, deployed.failing_services);
    } else {
        log_message(run.log,
                    "ERROR: the previous release failed the health gate too; it stays in place and is not rolled "
                    "back again",
                    "", "error");
        record_gate(run, "rollback_failed", returned.seconds, returned.failing_services);
    }
    return false;
}

bool gate_rolled_back_release(Run& run) {
    if (run.settings.HEALTH_GATE == HealthGateMode::off) return true;
    const GateResult returned = watch_containers(run);
    record_gate(run, returned.passed ? "passed" : "failed", returned.seconds, returned.failing_services);
    return returned.passed;
}

}  // namespace qvt
