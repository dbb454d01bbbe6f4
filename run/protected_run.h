// The protected run: redeploy the database container and grant the login.
#pragma once

#include "run/run_context.h"

namespace qvt {

// Regenerates and restarts the database stack, then grants the configured login.
// Returns normally on completion; failures end the run through the exits or a
// StepFailure for the entry.
void regenerate_protected(Run& run);

}  // namespace qvt
