#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "platform/fd_io.h"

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
    if (!read_all(fd, content)) {
        const auto e = os_error("cannot read", path);
        ::close(fd);
        throw e;
    }
    ::close(fd);
    return content;
}

AtomicFile::AtomicFile(const std::string& path, mode_t mode) : path_(path) {
    const auto slash = path.rfind('/');
    folder_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

    std::random_device rd;
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
        temp_ = folder_ + "/." + base + ".tmp" + std::to_string(rd());
        // O_EXCL with the final mode: the file never exists with wider rights, not even empty.
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd_ < 0 && errno != EEXIST) throw os_error("cannot create", path);
    }
    if (fd_ < 0) throw os_error("cannot create", path);
    // The umask may have narrowed the mode at creation; set exactly what was asked.
    if (::fchmod(fd_, mode) != 0) fail("cannot set mode of");
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

void AtomicFile::fail(const char* what) {
    const auto e = os_error(what, path_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(temp_.c_str());
    temp_.clear();
    throw e;
}

void AtomicFile::write(const std::string& content) {
    if (!write_all(fd_, content)) fail("cannot write");
}

void AtomicFile::commit() {
    if (::fsync(fd_) != 0) fail("cannot sync");
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail("cannot write");
    if (::rename(temp_.c_str(), path_.c_str()) != 0) fail("cannot replace");
    temp_.clear();
    // Make the rename itself durable.
    const int dfd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

void write_file_atomic(const std::string& path, const std::string& content, mode_t mode) {
    AtomicFile file(path, mode);
    file.write(content);
    file.commit();
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

uint64_t free_bytes(const std::string& path) {
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) != 0) throw os_error("cannot tell the free space of", path);
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

void sync_file_system(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw os_error("cannot open", path);
    const int r = ::syncfs(fd);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    if (r != 0) throw os_error("cannot sync the file system of", path);
}

void sync_folder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw os_error("cannot open", path);
    const int r = ::fsync(fd);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    if (r != 0) throw os_error("cannot sync", path);
}

unsigned long long tree_bytes(const std::string& path) {
    constexpr unsigned long long FOLDER_BYTES = 4096;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    if (!S_ISDIR(st.st_mode)) return S_ISREG(st.st_mode) ? static_cast<unsigned long long>(st.st_size) : 0;
    // The iterator keeps its own stack of open folders: no recursion of ours.
    unsigned long long bytes = FOLDER_BYTES;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            bytes += FOLDER_BYTES;
        else if (S_ISREG(st.st_mode))
            bytes += static_cast<unsigned long long>(st.st_size);
    }
    return bytes;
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
        (void)!::fchdir(previous_fd_);  // nowhere to report it from a destructor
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
