// The error report that an authenticated run's exits send to the update service.
#pragma once

#include <optional>
#include <string>

#include "run/run_context.h"

namespace qvt {

// Waits, probes the monitored containers, and sends ERROR_LIST with the severity
// when it holds entries. Never fails.
void forward_errors(Run& run);

// Waits run.timing.probe_wait, probes each container whose severity flag is set,
// adds the bit of every one not running to BINARY_SEVERITY and returns it.
int calculate_severirty(Run& run);

// true: running; false: not running, an error line was logged; no value: not running
// (or not listed), nothing logged.
std::optional<bool> container_is_running(Run& run, const std::string& container);

}  // namespace qvt
