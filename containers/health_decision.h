// Whether the containers a stack-up brought up are healthy, decided from what the polls
// of `docker container inspect` saw over time. Pure: the polls carry their own clock
// values, so the rules are tested without waiting.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "containers/container_state.h"

namespace qvt {

// One poll and when it was answered, counted from the start of the gate.
struct GatePoll {
    std::chrono::milliseconds at{0};
    InspectAnswer answer;
};

struct GateRules {
    // How long a state must last before it counts: a container without a healthcheck
    // is healthy once it has run that long unchanged; "unhealthy" and a restart loop
    // fail only once Docker has kept reporting them that long.
    std::chrono::milliseconds settle{std::chrono::seconds(30)};
    // The first poll answered at or after this fails the gate with the state it saw.
    std::chrono::milliseconds timeout{std::chrono::seconds(300)};
};

enum class GateVerdict { Waiting, Passed, Failed };

// A container that fails the gate, and why.
struct GateFailure {
    std::string container;
    // "exited with code N", "restarting N times" ("1 time"), "unhealthy", "missing"; at the
    // timeout the state then: "still starting", "unhealthy", "restarting N times",
    // "not running (status created)", "not yet running steadily", or "no answer from
    // docker: <failure text>".
    std::string reason;
    // The last health-check output line, when it has a healthcheck (run log only).
    std::string health_output;

    bool operator==(const GateFailure&) const = default;
};

struct GateDecision {
    GateVerdict verdict = GateVerdict::Waiting;
    // Failed because the timeout came first, not because a container failed.
    bool timed_out = false;
    // When failed: every container that fails it, in the order of `containers`.
    std::vector<GateFailure> failures;

    bool operator==(const GateDecision&) const = default;
};

// The gate's state after `polls` (in the order they were made) of `containers`:
// - missing, exited (or dead): failed at once;
// - restarting (Docker says so, or its start time or restart count changed since the
//   poll before) when the restarts began at least `settle` before: failed;
// - with a healthcheck: healthy when Docker says "healthy"; "starting" is waited for;
//   "unhealthy" fails once every poll for `settle` has said so;
// - without one: healthy once it has been running, not restarting, with the same
//   start time and restart count, for `settle`;
// - passed when every container is healthy; otherwise failed with the state of each
//   one that is not, once the last poll is at or past `timeout`; otherwise waiting.
// A poll without an answer tells nothing: it neither starts nor breaks a state.
GateDecision decide_health(const std::vector<std::string>& containers, const std::vector<GatePoll>& polls,
                           const GateRules& rules);

}  // namespace qvt
