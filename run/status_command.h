// `perform_installation status [--json]`: how the last runs went, told from status.json
// alone. What an operator types first, and a check a monitoring system can run.
#pragma once

#include "run/run_context.h"

namespace qvt {

// Exit statuses of `status`. They follow the monitoring plug-in convention (0 OK,
// 1 warning, 3 unknown), so the command can serve as such a check as it is.
inline constexpr int STATUS_ALL_SUCCEEDED = 0;
inline constexpr int STATUS_NOT_ALL_SUCCEEDED = 1;
inline constexpr int STATUS_UNKNOWN = 3;

// Reads "{DOCKER_PATH}/status.json" (bounded, never blocking, a regular file only) and
// prints it for an operator on standard output, or with `args` "status", "--json" the
// file's text as it is. Takes no lock, starts no process, asks no service and writes
// no file, the run log included. Returns STATUS_ALL_SUCCEEDED when the last run of
// every kind succeeded (exit status 0 and no error line), STATUS_NOT_ALL_SUCCEEDED
// when one did not, and STATUS_UNKNOWN, the reason on standard error, when there is
// no status.json, it cannot be used, an argument is unknown or the output cannot be
// written.
int show_status(const Run& run);

}  // namespace qvt
