// The update run: check phase, then (when something is new) the deploy phase.
#pragma once

#include "run/run_context.h"

namespace qvt {

// The update run. Never returns: it ends through an exit or a failure that the
// entry's top-level catch turns into the error exit.
[[noreturn]] void script_flow(Run& run, bool conditional);

// An installation that still keeps its configuration in custom_config.txt: logs the
// versions, reads custom_config.txt, fetches and runs the prerequisites, then writes
// config.json (mode 0600) and creates protected/. Failures that the migration does
// not tolerate throw, leaving config.json as it was.
void migrate_legacy_config(Run& run);

}  // namespace qvt
