// The rollback run: back to the release the last completed deploy (or rollback)
// replaced, in one step and without the update service.
#pragma once

#include "run/run_context.h"

namespace qvt {

// How a rollback ended.
enum class RollbackOutcome {
    // Nothing was exchanged: refused before the stack was touched (no kept release,
    // its versions or images unreadable, a failed pull, no room), or the exchange
    // failed and the release rolled back from is back. No hold was put on (one an
    // earlier rollback left stays as it was).
    NotRolledBack,
    // The releases were exchanged and versions.json names the release rolled back to,
    // but its stack did not come up or the hold could not be put on (error lines).
    RolledBackWithErrors,
    // The release rolled back to is in place, recorded and up, and the release left
    // is held.
    RolledBack,
};

// Who asked for the rollback. The operator's pre-deploy hook runs before a rollback
// by hand, never before the automatic rollback of the health gate: nothing may stand
// between a failed release and the way back.
enum class RollbackStart { by_hand, after_failed_gate };

// Settles an interrupted swap (as every update run does first; a settling that
// fails takes the error exit), refuses when no previous release is kept or its
// versions are not a versions document, pulls the kept release's application images
// that are not on the host, then exchanges the two releases through the journaled
// swap while the stack is down (by hand, after the pre-deploy hook). versions.json
// becomes the kept one, the release rolled back from becomes the kept release, and
// once the releases are exchanged a hold keeps conditional runs from deploying it
// again. Every refusal and failure is logged as an error line; the caller takes the
// exit (the normal one only for RolledBack).
RollbackOutcome rollback_run(Run& run, RollbackStart start);

}  // namespace qvt
