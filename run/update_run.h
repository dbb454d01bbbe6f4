// The update run: check phase, then (when something is new) the deploy phase.
#pragma once

#include "run/run_context.h"

namespace qvt {

// The update run. Never returns: it ends through an exit or a failure that the
// entry's top-level catch turns into the error exit.
[[noreturn]] void script_flow(Run& run, bool conditional);

}  // namespace qvt
