// Applies a JSON object of test overrides to a run context: settings by name and
// the run's test knobs (waits, time-outs, how the update service is reached).
#pragma once

#include <nlohmann/json.hpp>

#include "run/run_context.h"

namespace qvt::test {

// Known keys: every text/JSON setting listed in overrides.cpp, plus "ca_file",
// "connect_to", "probe_wait_ms", "grant_wait_ms", "connect_timeout_s",
// "request_timeout_s", "low_speed_limit_bytes", "low_speed_time_s", "free_space_bytes"
// (what the room check before a swap sees as free), and the child time limits by
// setting name (IMAGE_PULL_TIME_LIMIT, ..., CHILD_STOP_GRACE) and
// PACKAGE_DOWNLOAD_TIME_LIMIT in milliseconds, PACKAGE_SIZE_LIMIT in bytes,
// "swap_steps_file" (each step a swap takes is appended to it as a line) and
// "kill_at_swap_step" (the run kills itself with SIGKILL just before the swap's N-th
// step, counted over the run). An unknown key throws, so a typo in a test cannot pass
// silently.
void apply_overrides(Run& run, const nlohmann::json& overrides);

}  // namespace qvt::test
