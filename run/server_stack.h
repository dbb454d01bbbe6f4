// The server stack taken down and brought up by a deploy or a rollback, with the
// times that make up the stack's down time for status and metrics.
#pragma once

#include "containers/compose_lifecycle.h"
#include "run/run_context.h"

namespace qvt {

inline void server_stack_down(Run& run) {
    run.facts.stack_down_started = RunFacts::Clock::now();
    run.facts.stack_up_ended.reset();
    docker_compose_down(run.settings, run.log, "server");
}

// Whether the stack came up; a failure is logged as an error line.
inline bool server_stack_up(Run& run) {
    const bool up = docker_compose_up(run.settings, run.log, "server");
    run.facts.stack_up_ended = RunFacts::Clock::now();
    return up;
}

}  // namespace qvt
