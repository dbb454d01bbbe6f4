// The health gate after the stack-up of a deploy or a rollback: polls the containers
// of the services the server compose file names until they are healthy, have failed,
// or the gate's time is up, and after a deploy whose release fails it in rollback
// mode returns to the kept release through the rollback itself. With HEALTH_GATE off
// none of it makes a call or writes a line.
#pragma once

#include "run/run_context.h"

namespace qvt {

// The gate after a deploy's stack-up (the swap finished, versions recorded). Returns
// true when the release may stand: the gate is off or passed. Otherwise the failure
// is logged (an error line per failing service) and, in rollback mode with a kept
// release, the rollback sequence has run once, followed by a gate that only reports;
// the caller takes the error exit.
[[nodiscard]] bool gate_deployed_release(Run& run);

// The gate after the stack-up of a rollback run by hand: it only reports, never
// returning to the release the operator just left. True when off or passed.
[[nodiscard]] bool gate_rolled_back_release(Run& run);

}  // namespace qvt
