#include "run/exits.h"

#include "run/error_report.h"
#include "run/run_log.h"

namespace qvt {

namespace {
void report_if_authenticated(Run& run) {
    if (run.AUTHENTICATED && !run.error_report_done) {
        run.error_report_done = true;
        forward_errors(run);
    }
}
}  // namespace

void bad_exit(Run& run) {
    report_if_authenticated(run);
    log_message(run, "Exitting due to previous errors 💔");
    throw RunExit{1};
}

void good_exit(Run& run) {
    report_if_authenticated(run);
    const size_t error_count = run.ERROR_LIST.size();
    log_message(run, "Process Completed | " + std::to_string(error_count) + " exceptions logged");
    throw RunExit{0};
}

}  // namespace qvt
