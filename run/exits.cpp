#include "run/exits.h"

#include "run/error_report.h"
#include "run/run_status.h"

namespace qvt {

namespace {

// The one place a run ends: the report (once, and only for an authenticated run),
// status and metrics, the closing line, then the status for the entry.
[[noreturn]] void end_run(Run& run, int status) {
    if (run.AUTHENTICATED && !run.error_report_done) {
        run.error_report_done = true;
        forward_errors(run);
    }
    // Before the closing line, so that line stays the last one of the run; the
    // status itself adds no line unless something about it fails.
    record_run_status(run, status);
    if (status == 0) {
        const size_t error_count = run.log.ERROR_LIST.size();
        log_message(run.log, "Process Completed | " + std::to_string(error_count) + " exceptions logged");
    } else {
        log_message(run.log, "Exitting due to previous errors 💔");
    }
    throw RunExit{status};
}

}  // namespace

void bad_exit(Run& run) {
    end_run(run, 1);
}

void good_exit(Run& run) {
    end_run(run, 0);
}

void log_step_failure(Run& run, const StepFailure& failure) {
    for (const LogLine& line : failure.lines())
        log_message(run.log, line.message, line.unchecked_string, line.error ? "error" : "info");
}

void fail_run(Run& run, const StepFailure& failure) {
    log_step_failure(run, failure);
    bad_exit(run);
}

}  // namespace qvt
