#include "run/run_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qvt {

std::string format_timestamp(const std::tm& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

namespace {

// One write(2) per line, retried on partial writes. Nothing is buffered in the
// process, so a line is in the file as soon as log_message returns.
void write_all(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the log itself is gone; nowhere left to report it
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

void log_error(Run& run, const std::string& log_line) {
    std::string cleaned;
    cleaned.reserve(log_line.size());
    for (const char c : log_line)
        if (c != '\'' && c != '"') cleaned.push_back(c);
    run.ERROR_LIST.push_back(std::move(cleaned));
}

void log_message(Run& run, const std::string& message, const std::string& unchecked_string,
                 const std::string& message_type) {
    const std::time_t now = run.now();
    std::tm local{};
    ::localtime_r(&now, &local);
    const std::string stamp = "[" + format_timestamp(local) + "] ";
    const std::string safe_log_line = stamp + message;
    write_all(run.log_fd, safe_log_line + " " + unchecked_string + "\n");
    if (message_type == "error") log_error(run, safe_log_line);
}

void log_message(Run& run, const std::string& message, const std::exception& failure,
                 const std::string& message_type) {
    log_message(run, message, std::string(failure.what()), message_type);
}

}  // namespace qvt
