// A run context for in-process tests whose run log goes to a file in a sandbox, with
// helpers to read the log back as masked lines.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/files.h"
#include "run/run_context.h"
#include "support/sandbox.h"

namespace qvt::test {

class LoggedRun {
public:
    // The run works in `sb`'s installation folder and logs to a file beside it.
    explicit LoggedRun(const Sandbox& sb) : path_(sb.root() + "/unit-log.txt") {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        if (fd_ < 0) throw std::runtime_error("cannot open the test log");
        run.log.fd = fd_;
        run.settings.DOCKER_PATH = sb.install();
        run.settings.DOCKER_PATH_RELATIVE = "~/install";
    }
    ~LoggedRun() { ::close(fd_); }
    LoggedRun(const LoggedRun&) = delete;
    LoggedRun& operator=(const LoggedRun&) = delete;

    // The whole log so far, timestamps masked, one entry per line.
    std::vector<std::string> lines() const { return Sandbox::lines(Sandbox::mask_timestamps(read_file(path_))); }
    std::string text() const { return read_file(path_); }

    qvt::Run run;

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace qvt::test
