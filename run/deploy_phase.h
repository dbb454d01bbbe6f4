// The deploy phase of the update run: stage the new stack, pull, swap, record versions.
#pragma once

#include "run/run_context.h"

namespace qvt {

// Runs the deploy phase for the versions in run.new_versions and the switches in
// run.switches. Never returns: it ends with the normal exit or the error exit.
[[noreturn]] void deploy_phase(Run& run);

}  // namespace qvt
