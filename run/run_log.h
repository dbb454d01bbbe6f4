// The run log: one timestamped line per message, error lines also kept for the report.
#pragma once

#include <ctime>
#include <exception>
#include <string>

#include "run/run_context.h"

namespace qvt {

// "YYYY-MM-DD HH:MM:SS" of the given local time (year not zero-filled).
std::string format_timestamp(const std::tm& local);

// Writes "[timestamp] message unchecked" and a line feed to the run log at once
// (unbuffered, so the line survives a kill right after). For message_type "error"
// the safe line "[timestamp] message", quotes removed, is appended to ERROR_LIST.
void log_message(Run& run, const std::string& message, const std::string& unchecked_string = "",
                 const std::string& message_type = "info");

// Same, with a caught failure's text as the unchecked text.
void log_message(Run& run, const std::string& message, const std::exception& failure,
                 const std::string& message_type = "info");

// Removes every ' and " and appends the result to ERROR_LIST.
void log_error(Run& run, const std::string& log_line);

}  // namespace qvt
