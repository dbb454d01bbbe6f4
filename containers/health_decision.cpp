#include "containers/health_decision.h"

#include <optional>

namespace qvt {

namespace {

using std::chrono::milliseconds;

// What the answered polls so far tell of one container.
struct History {
    std::optional<ContainerObservation> last;  // at the latest answered poll
    milliseconds last_at{0};
    // Since when it has been running unchanged (same start time and restart count).
    std::optional<milliseconds> steady_since;
    // Since when every poll has reported its healthcheck "unhealthy".
    std::optional<milliseconds> unhealthy_since;
    // Since when it has been restarting, until it has run steadily for the settle window.
    std::optional<milliseconds> restarts_since;
    // The latest answered poll saw it restarting, or restarted since the poll before.
    bool restarting_now = false;
};

enum class Judgement { Healthy, Failing, Pending };

bool running_now(const ContainerObservation& seen) {
    return seen.found && seen.status == "running" && seen.running && !seen.restarting;
}

ContainerObservation observed(const InspectAnswer& answer, const std::string& name) {
    for (const ContainerObservation& seen : answer.containers)
        if (seen.name == name) return seen;
    // An answer that leaves out a container asked for has not seen it.
    ContainerObservation missing;
    missing.name = name;
    return missing;
}

History history_of(const std::string& name, const std::vector<GatePoll>& polls, milliseconds settle) {
    History h;
    for (const GatePoll& poll : polls) {
        if (!poll.answer.answered) continue;
        const ContainerObservation seen = observed(poll.answer, name);
        // Docker restarted it between the two polls, whether or not a poll caught it
        // in the act.
        const bool restarted = h.last && h.last->found && seen.found &&
                               (h.last->started_at != seen.started_at || h.last->restart_count != seen.restart_count);
        const bool restarting = seen.found && (seen.restarting || seen.status == "restarting" || restarted);

        if (!running_now(seen))
            h.steady_since.reset();
        else if (restarted || !h.steady_since)
            h.steady_since = poll.at;
        if (seen.health != "unhealthy")
            h.unhealthy_since.reset();
        else if (!h.unhealthy_since)
            h.unhealthy_since = poll.at;
        if (restarting && !h.restarts_since) h.restarts_since = poll.at;
        // A container that restarted once and then ran steadily for the window is no
        // restart loop.
        if (h.restarts_since && h.steady_since && poll.at - *h.steady_since >= settle) h.restarts_since.reset();
        h.restarting_now = restarting;
        h.last = seen;
        h.last_at = poll.at;
    }
    return h;
}

// The container's state after the polls, and for one that is not healthy why, as the
// failure names it.
Judgement judge(const History& h, milliseconds settle, std::string& reason) {
    const ContainerObservation& seen = *h.last;
    if (!seen.found) {
        reason = "missing";
        return Judgement::Failing;
    }
    if (seen.status == "exited" || seen.status == "dead") {
        reason = "exited with code " + std::to_string(seen.exit_code);
        return Judgement::Failing;
    }
    const std::string restarts =
        "restarting " + std::to_string(seen.restart_count) + (seen.restart_count == 1 ? " time" : " times");
    if (h.restarting_now && h.restarts_since && h.last_at - *h.restarts_since >= settle) {
        reason = restarts;
        return Judgement::Failing;
    }
    if (seen.health) {
        if (*seen.health == "healthy" && running_now(seen)) return Judgement::Healthy;
        if (h.unhealthy_since && h.last_at - *h.unhealthy_since >= settle) {
            reason = "unhealthy";
            return Judgement::Failing;
        }
    } else if (h.steady_since && h.last_at - *h.steady_since >= settle) {
        return Judgement::Healthy;
    }
    // Not there yet: what a timeout now would report.
    if (h.restarting_now)
        reason = restarts;
    else if (seen.status != "running")
        reason = "not running (status " + seen.status + ")";
    else if (seen.health == "unhealthy")
        reason = "unhealthy";
    else if (seen.health)
        reason = "still starting";
    else
        reason = "not yet running steadily";
    return Judgement::Pending;
}

// Why the polls so far say nothing: the failure of the latest one.
std::string no_answer(const std::vector<GatePoll>& polls) {
    return "no answer from docker: " + polls.back().answer.failure;
}

}  // namespace

GateDecision decide_health(const std::vector<std::string>& containers, const std::vector<GatePoll>& polls,
                           const GateRules& rules) {
    GateDecision decision;
    if (polls.empty()) return decision;
    std::vector<GateFailure> failing, pending;
    for (const std::string& name : containers) {
        const History h = history_of(name, polls, rules.settle);
        if (!h.last) {
            pending.push_back({name, no_answer(polls), ""});
            continue;
        }
        std::string reason;
        const Judgement judgement = judge(h, rules.settle, reason);
        const std::string output = h.last->health ? h.last->health_output : "";
        if (judgement == Judgement::Failing) failing.push_back({name, reason, output});
        if (judgement == Judgement::Pending) pending.push_back({name, reason, output});
    }
    if (!failing.empty()) {
        decision.verdict = GateVerdict::Failed;
        decision.failures = std::move(failing);
    } else if (pending.empty()) {
        decision.verdict = GateVerdict::Passed;
    } else if (polls.back().at >= rules.timeout) {
        decision.verdict = GateVerdict::Failed;
        decision.timed_out = true;
        decision.failures = std::move(pending);
    }
    return decision;
}

}  // namespace qvt
