#include "core/run_log.h"

#include <cstdio>

#include "platform/fd_io.h"

namespace qvt {

std::string format_timestamp(const std::tm& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

void log_error(RunLog& log, const std::string& log_line) {
    std::string cleaned;
    cleaned.reserve(log_line.size());
    for (const char c : log_line)
        if (c != '\'' && c != '"') cleaned.push_back(c);
    log.ERROR_LIST.push_back(std::move(cleaned));
}

void log_message(RunLog& log, const std::string& message, const std::string& unchecked_string,
                 const std::string& message_type) {
    const std::time_t now = log.now();
    std::tm local{};
    ::localtime_r(&now, &local);
    const std::string stamp = "[" + format_timestamp(local) + "] ";
    const std::string safe_log_line = stamp + message;
    // One write(2) per line: nothing is buffered in the process, so a line is in the
    // file as soon as this returns. A log that refuses has nowhere left to report to.
    (void)write_all(log.fd, safe_log_line + " " + unchecked_string + "\n");
    if (message_type == "error") log_error(log, safe_log_line);
}

void log_message(RunLog& log, const std::string& message, const std::exception& failure,
                 const std::string& message_type) {
    log_message(log, message, std::string(failure.what()), message_type);
}

}  // namespace qvt
