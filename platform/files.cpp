#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

namespace qvt {

namespace {
std::runtime_error os_error(const std::string& what, const std::string& path) {
    return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}
}  // namespace

std::string read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw os_error("cannot open", path);
    std::string content;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const auto e = os_error("cannot read", path);
            ::close(fd);
            throw e;
        }
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

void write_file_atomic(const std::string& path, const std::string& content, mode_t mode) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

    std::random_device rd;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = folder + "/." + base + ".tmp" + std::to_string(rd());
        // O_EXCL with the final mode: the file never exists with wider rights, not even empty.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) throw os_error("cannot create", path);
    }
    if (fd < 0) throw os_error("cannot create", path);

    auto fail = [&](const char* what) {
        const auto e = os_error(what, path);
        ::close(fd);
        ::unlink(tmp.c_str());
        throw e;
    };
    // The umask may have narrowed the mode at creation; set exactly what was asked.
    if (::fchmod(fd, mode) != 0) fail("cannot set mode of");
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write");
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) fail("cannot sync");
    if (::close(fd) != 0) {
        const auto e = os_error("cannot write", path);
        ::unlink(tmp.c_str());
        throw e;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const auto e = os_error("cannot replace", path);
        ::unlink(tmp.c_str());
        throw e;
    }
    // Make the rename itself durable.
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void change_folder(const std::string& path) {
    if (::chdir(path.c_str()) != 0) throw os_error("cannot enter folder", path);
}

WorkingFolderGuard::WorkingFolderGuard() : previous_fd_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (previous_fd_ < 0) throw std::runtime_error(std::string("cannot open working folder: ") + std::strerror(errno));
}

WorkingFolderGuard::WorkingFolderGuard(const std::string& enter) : WorkingFolderGuard() {
    // On failure the destructor still runs (the delegated constructor completed)
    // and releases the remembered folder.
    if (::chdir(enter.c_str()) != 0) throw os_error("cannot enter folder", enter);
}

WorkingFolderGuard::~WorkingFolderGuard() {
    if (previous_fd_ >= 0) {
        (void)::fchdir(previous_fd_);
        ::close(previous_fd_);
    }
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool FolderLock::try_lock(const std::string& folder) {
    if (fd_ < 0) {
        // O_CLOEXEC: children (compose, cron jobs started later) must not inherit
        // the lock and keep it after we end.
        fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) throw os_error("cannot open folder", folder);
    }
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return false;
        throw os_error("cannot lock folder", folder);
    }
    return true;
}

}  // namespace qvt
