// The rollback run: back to the release the last completed deploy (or rollback)
// replaced, in one step and without the update service.
#pragma once

#include "run/run_context.h"

namespace qvt {

// Settles an interrupted swap, refuses when no previous release is kept, pulls the
// kept release's application images that are not on the host, then exchanges the two
// releases through the journaled swap while the stack is down. versions.json becomes
// the kept one, the release rolled back from becomes the kept release, and a hold
// keeps conditional runs from deploying it again. Never returns: it ends with the
// normal exit or the error exit.
[[noreturn]] void rollback_run(Run& run);

}  // namespace qvt
