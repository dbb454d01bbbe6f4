// The error report that an authenticated run's exits send to the update service.
#pragma once

#include <optional>
#include <string>

#include "run/run_context.h"

namespace qvt {

// Waits, probes the monitored containers, and sends ERROR_LIST with the severity
// when it holds entries. Never fails.
void forward_errors(Run& run);

}  // namespace qvt
