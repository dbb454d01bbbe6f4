// What `perform_installation status` prints: the status document told for an operator.
// Pure: a document and the present moment in, a text out.
#pragma once

#include <cstdint>
#include <string>

#include "status/status_document.h"

namespace qvt {

// True when the last run of every kind in `status` succeeded as status.json counts a
// success (exit status 0 and no error line); also when no run is recorded.
bool every_last_run_succeeded(const StatusDocument& status);

// "42 s ago", "5 min ago", "3 h 5 min ago", "2 d 4 h ago" for a moment `seconds`
// before now; "in the future" for a moment after it (the clock was set back).
std::string age_text(std::int64_t seconds);

// The text for the operator, every line ending in a line feed: first a verdict line,
// then per kind of run the end, age, outcome and error lines of its last run, the
// installed and offered versions, whether an update is pending or held, the last
// deploy with the stack's down time and the last health gate. Times are the host's
// local time, as in the run log; `now` is seconds since the epoch. Control
// characters of the file's texts are shown as spaces, so the text cannot steer a
// terminal.
std::string status_text(const StatusDocument& status, std::int64_t now);

}  // namespace qvt
