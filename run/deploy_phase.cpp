#include "run/deploy_phase.h"

#include "run/exits.h"
#include "run/run_log.h"

namespace qvt {

void deploy_phase(Run& run) {
    // Not part of this build yet: say so and stop, never pretend a deploy happened.
    log_message(run, "ERROR: the deploy phase is not available in this build", "", "error");
    bad_exit(run);
}

}  // namespace qvt
