// `perform_installation plan [--json]`: what the next conditional run would do, found
// without changing anything.
#pragma once

#include "run/run_context.h"

namespace qvt {

// Exit statuses of a plan, as `terraform plan -detailed-exitcode` has them.
inline constexpr int PLAN_NOTHING_TO_DEPLOY = 0;
inline constexpr int PLAN_FAILED = 1;
inline constexpr int PLAN_WOULD_DEPLOY = 2;

// Runs the check of a conditional run up to its decision (authentication and the
// versions request are the only requests) and, when it would deploy, works out what
// the deploy would pull and write, comparing it with what is installed. Writes
// nothing anywhere: the report goes to standard output (`args` after "plan": none or
// "--json"), the lines a run would log and any reason for failing to standard error.
// Holds the installation lock while it reads. Returns one of the statuses above.
int run_plan(Run& run);

}  // namespace qvt
