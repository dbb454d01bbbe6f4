// Notifications at the end of a run that writes status.json: its events, sent once
// each to NOTIFY_URL and NOTIFY_COMMAND. Nothing happens while both are empty.
#pragma once

#include "notify/events.h"
#include "run/run_context.h"

namespace qvt {

// "{DOCKER_PATH}/notify_state.json": per kind of run, the fingerprint of the last
// event delivered, beside status.json.
std::string notify_state_path(const Settings& settings);

// What the run knows now, as notifications and hooks tell it: the run ending (or,
// for a hook, standing) at `exit_status`.
NotifyFacts run_notify_facts(const Run& run, int exit_status);

// Sends the events of the run ending with `exit_status` and keeps what was
// delivered in the state file. Never throws and never adds an error line: a
// delivery that fails is one info line with the URL shown as ***, and is tried again
// on the next run that has something to say.
void notify_run_end(Run& run, int exit_status);

}  // namespace qvt
