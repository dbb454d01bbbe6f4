// The update run: check phase, then (when something is new) the deploy phase.
#pragma once

#include "config/config_file.h"
#include "run/run_context.h"

namespace qvt {

// The update run. Never returns: it ends through an exit or a failure that the
// entry's top-level catch turns into the error exit.
[[noreturn]] void script_flow(Run& run, bool conditional);

// Whether the installed versions document is that of an installation still to be
// migrated from custom_config.txt. Throws when a version key is missing or does not
// read as a decimal number.
bool needs_legacy_migration(const Json& current_versions);

// Throws, naming the member and never its value, when `versions` could not stand as
// versions.json: every run reads that first, its two version members as decimal
// numbers (the legacy check) and every member the restart decision compares but
// `update_type`. A document that fails would make every later run fail.
void check_versions_document(const Json& versions);

// Takes config.json's values into the run and holds them to the port rules, sets the
// public host names and holds the update-service domain to the allow-list. A value
// that fails throws StepFailure with its line.
void apply_update_config(Run& run, const UpdateConfig& config);

// verify_access: sets AUTHENTICATED on status 200. A refusal or a failed request
// throws StepFailure with its line.
void authenticate(Run& run);

// get_versions: the offered versions document. Another status, a failed request or
// a body that is not JSON throws StepFailure with its line.
Json fetch_new_versions(Run& run);

// An installation that still keeps its configuration in custom_config.txt: logs the
// versions, reads custom_config.txt, fetches and runs the prerequisites, then writes
// config.json (mode 0600) and creates protected/. Failures that the migration does
// not tolerate throw, leaving config.json as it was.
void migrate_legacy_config(Run& run);

}  // namespace qvt
