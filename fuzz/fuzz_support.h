// Shared pieces of the fuzz targets: a scratch installation folder and a run log that
// goes nowhere.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "core/run_log.h"
#include "core/settings.h"
#include "platform/files.h"

namespace qvt::fuzz {

// One scratch folder per process, removed by nothing (the fuzzer runs are short and
// the folder sits under /tmp).
inline const std::string& scratch_folder() {
    static const std::string folder = [] {
        char templ[] = "/tmp/qvt-fuzz-XXXXXX";
        if (!::mkdtemp(templ)) ::abort();
        return std::string(templ);
    }();
    return folder;
}

inline RunLog silent_log() {
    static const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    RunLog log;
    log.fd = devnull;
    return log;
}

// A run log kept in memory, to look at what a reader logged.
class CapturedLog {
public:
    CapturedLog() : fd_(::memfd_create("run-log", MFD_CLOEXEC)) {
        if (fd_ < 0) ::abort();
        log.fd = fd_;
    }
    ~CapturedLog() { ::close(fd_); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::string text() const {
        std::string out;
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
            at += n;
        }
        return out;
    }

    RunLog log;

private:
    int fd_;
};

// Settings of a sandbox installation in the scratch folder.
inline Settings scratch_settings() {
    Settings settings = Settings::defaults();
    settings.DOCKER_PATH = scratch_folder();
    return settings;
}

// Replaces `path` with `text`, mode 0600, without the fsync of the program's own
// writes (the fuzzer rewrites the file for every input).
inline void write_scratch(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) ::abort();
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) ::abort();
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

inline std::string text_of(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace qvt::fuzz
