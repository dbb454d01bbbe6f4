// The two exits of a run. They end the run by throwing RunExit, which deliberately
// does not derive from std::exception: no step's `catch (const std::exception&)`
// can swallow it, and only the entry turns it into the process's exit status.
#pragma once

#include "core/failure.h"
#include "run/run_context.h"

namespace qvt {

struct RunExit {
    int status;
};

// Error exit: error report when authenticated, "Exitting due to previous errors 💔", status 1.
[[noreturn]] void bad_exit(Run& run);

// Normal exit: error report when authenticated, "Process Completed | N exceptions logged", status 0.
[[noreturn]] void good_exit(Run& run);

// Logs the lines a failed step carries, in order.
void log_step_failure(Run& run, const StepFailure& failure);

// Logs the lines a failed step carries, in order, then takes the error exit.
[[noreturn]] void fail_run(Run& run, const StepFailure& failure);

}  // namespace qvt
