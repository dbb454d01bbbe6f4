// The run log: one timestamped line per message, error lines also kept for the report.
#pragma once

#include <ctime>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace qvt {

// Where a run's lines go and what of them leaves the host. Every layer logs through
// this; only the error report reads ERROR_LIST back.
struct RunLog {
    // File descriptor of the run log (the redirected standard output).
    int fd = 1;
    // The clock the log reads; replaceable so tests can pin a moment.
    std::function<std::time_t()> now = [] { return std::time(nullptr); };
    // The safe part of every error line, quotes removed, in the order logged.
    std::vector<std::string> ERROR_LIST;
};

// "YYYY-MM-DD HH:MM:SS" of the given local time (year not zero-filled).
std::string format_timestamp(const std::tm& local);

// Writes "[timestamp] message unchecked" and a line feed to the run log at once
// (unbuffered, so the line survives a kill right after). For message_type "error"
// the safe line "[timestamp] message", quotes removed, is appended to ERROR_LIST.
void log_message(RunLog& log, const std::string& message, const std::string& unchecked_string = "",
                 const std::string& message_type = "info");

// Same, with a caught failure's text as the unchecked text.
void log_message(RunLog& log, const std::string& message, const std::exception& failure,
                 const std::string& message_type = "info");

// Removes every ' and " and appends the result to ERROR_LIST.
void log_error(RunLog& log, const std::string& log_line);

}  // namespace qvt
