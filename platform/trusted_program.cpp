#include "platform/trusted_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace qvt {

namespace {

struct Descriptor {
    int fd = -1;
    explicit Descriptor(int f) : fd(f) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

std::string mode_text(mode_t mode) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    return octal;
}

// Owned by root and writable by nobody else; "" when so, else why not.
std::string ownership_fault(const struct stat& st, const std::string& what) {
    if (st.st_uid != 0) return what + " is not owned by root";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return what + " is writable by group or others (mode " + mode_text(st.st_mode) + ")";
    return "";
}

std::vector<std::string> components_of(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

TrustedProgram::~TrustedProgram() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<TrustedProgram> open_trusted_program(const std::string& path) {
    if (path.empty() || path.front() != '/') throw UntrustedProgram("it is not an absolute path");
    const std::vector<std::string> parts = components_of(path);
    if (parts.empty()) throw UntrustedProgram("it names no file");
    for (const std::string& part : parts)
        if (part == "." || part == "..") throw UntrustedProgram("it holds a . or .. component");

    std::string folder = "/";
    Descriptor dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = 0;; ++i) {
        if (dir.fd < 0) throw UntrustedProgram("the folder " + folder + " cannot be opened: " + std::strerror(errno));
        struct stat st {};
        if (::fstat(dir.fd, &st) != 0)
            throw UntrustedProgram("the folder " + folder + " cannot be examined: " + std::strerror(errno));
        if (const std::string fault = ownership_fault(st, "the folder " + folder + " above it"); !fault.empty())
            throw UntrustedProgram(fault);
        if (i + 1 == parts.size()) break;
        const std::string next = folder + (folder == "/" ? "" : "/") + parts[i];
        // O_NOFOLLOW: a link would move the check to a folder it never saw.
        const int fd = ::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == ENOENT) return std::nullopt;
            // With O_DIRECTORY a link gives ENOTDIR rather than ELOOP: ask which it is.
            struct stat link {};
            const bool is_link =
                ::fstatat(dir.fd, parts[i].c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
            if (is_link || error == ELOOP)
                throw UntrustedProgram("the folder " + next + " above it is a symbolic link");
            if (error == ENOTDIR) throw UntrustedProgram(next + " above it is not a folder");
            throw UntrustedProgram("the folder " + next + " cannot be opened: " + std::strerror(error));
        }
        Descriptor opened(fd);
        std::swap(dir.fd, opened.fd);
        folder = next;
    }

    // O_NONBLOCK: a FIFO in its place is refused below instead of holding the run.
    Descriptor file(::openat(dir.fd, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) throw UntrustedProgram("it is a symbolic link");
        throw UntrustedProgram(std::string("it cannot be opened: ") + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0)
        throw UntrustedProgram(std::string("it cannot be examined: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw UntrustedProgram("it is not a regular file");
    if (const std::string fault = ownership_fault(st, "it"); !fault.empty()) throw UntrustedProgram(fault);
    if ((st.st_mode & S_IXUSR) == 0)
        throw UntrustedProgram("it is not executable (mode " + mode_text(st.st_mode) + ")");
    return TrustedProgram(path, file.release());
}

}  // namespace qvt
