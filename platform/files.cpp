#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <vector>

#include "platform/fd_io.h"

namespace qvt {

namespace {

const char* const TEMP_MARK = ".tmp";

// ".NAME.tmp" and a number: the temporary name of an AtomicFile (and, without the
// number, what the program's earlier downloads named theirs).
bool atomic_temp_name(const std::string& name) {
    const auto mark = name.rfind(TEMP_MARK);
    if (name.size() < 2 || name[0] != '.' || mark == std::string::npos || mark < 2) return false;
    return name.find_first_not_of("0123456789", mark + std::strlen(TEMP_MARK)) == std::string::npos;
}

std::runtime_error os_error(const std::string& what, const std::string& path) {
    return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}
}  // namespace

std::optional<std::string> read_state_file(const std::string& path, std::size_t max_bytes) {
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto refused = [&name](const std::string& why) { return std::runtime_error(name + " " + why); };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) throw refused("is a symbolic link");
        throw refused(std::string("cannot be opened (") + std::strerror(errno) + ")");
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // The file that was opened is the one looked at: nothing can be swapped in between.
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw refused(std::string("cannot be read (") + std::strerror(errno) + ")");
    if (!S_ISREG(st.st_mode)) throw refused("is not a regular file");
    const std::string too_large = "is larger than " + std::to_string(max_bytes) + " bytes";
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) throw refused(too_large);
    // One byte beyond the limit tells a file that grew (or claims a size it does not
    // have, as /proc files do) from one that fits; nothing past that is read.
    std::string text;
    char buffer[64 * 1024];
    while (text.size() <= max_bytes) {
        const std::size_t want = std::min(sizeof buffer, max_bytes + 1 - text.size());
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw refused(std::string("cannot be read (") + std::strerror(errno) + ")");
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (text.size() > max_bytes) throw refused(too_large);
    return text;
}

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
        temp_ = folder_ + "/." + base + TEMP_MARK + std::to_string(rd());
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
    // The new name is durable only once its folder is: a power cut before that brings
    // the old file back, after a caller was told the new one is in place.
    try {
        sync_folder(folder_);
    } catch (const std::exception&) {
        throw os_error("cannot sync the folder of", path_);
    }
}

namespace {

// The writer's leftovers found by `Iterator` (the folder alone, or all below it).
template <typename Iterator>
std::vector<std::string> atomic_leftovers(const std::string& folder) {
    std::vector<std::string> leftovers;
    std::error_code ec;
    for (Iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (atomic_temp_name(it->path().filename().string()) && !it->is_directory(ec)) leftovers.push_back(it->path());
    return leftovers;
}

}  // namespace

void remove_atomic_leftovers(const std::string& folder) {
    for (const std::string& path : atomic_leftovers<std::filesystem::recursive_directory_iterator>(folder))
        ::unlink(path.c_str());
}

void remove_atomic_leftovers_in(const std::string& folder) {
    bool removed = false;
    for (const std::string& path : atomic_leftovers<std::filesystem::directory_iterator>(folder))
        removed = ::unlink(path.c_str()) == 0 || removed;
    // Tidying only: a removal a power cut takes back is removed again by the next run.
    if (removed) {
        try {
            sync_folder(folder);
        } catch (const std::exception&) {
        }
    }
}

void remove_file_durably(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw os_error("cannot remove", path);
    // Also when it was gone already: an earlier removal may not be durable yet.
    const auto slash = path.rfind('/');
    sync_folder(slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash)));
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

FreeRoom free_room(const std::string& path) {
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) != 0) throw os_error("cannot tell the free space of", path);
    FreeRoom room;
    room.block_size = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    room.bytes = static_cast<uint64_t>(fs.f_bavail) * room.block_size;
    // A file system without a fixed inode table says it has none at all.
    if (fs.f_files != 0) room.inodes = static_cast<uint64_t>(fs.f_favail);
    return room;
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

namespace {

// The room one entry takes once copied: an inode, and its blocks on the target.
Room entry_room(const struct stat& st, uint64_t block_size) {
    uint64_t bytes = std::max(static_cast<uint64_t>(st.st_blocks) * 512, static_cast<uint64_t>(st.st_size));
    // A copied folder gets at least one block for its entries, whatever the source
    // file system (tmpfs says none) reports.
    if (S_ISDIR(st.st_mode)) bytes = std::max<uint64_t>(bytes, 1);
    const uint64_t blocks = block_size ? (bytes + block_size - 1) / block_size : 0;
    return Room{blocks * block_size, 1};
}

}  // namespace

Room tree_room(const std::string& path, uint64_t block_size) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    Room room = entry_room(st, block_size);
    if (!S_ISDIR(st.st_mode)) return room;
    // The iterator keeps its own stack of open folders: no recursion of ours.
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        if (::lstat(it->path().c_str(), &st) == 0) room += entry_room(st, block_size);
    return room;
}

namespace {

// The mount a path lies on: its mount id, or, from a kernel too old to give one
// (before 5.8), its device (whose major number is then shifted past 0 to tell the
// two apart).
std::optional<std::pair<uint64_t, uint64_t>> mount_of(const std::string& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0) return std::nullopt;
    if (sx.stx_mask & STATX_MNT_ID) return std::pair<uint64_t, uint64_t>{0, sx.stx_mnt_id};
    return std::pair<uint64_t, uint64_t>{uint64_t{sx.stx_dev_major} + 1, sx.stx_dev_minor};
}

}  // namespace

bool same_mount(const std::string& a, const std::string& b) {
    const auto mount_a = mount_of(a);
    return mount_a && mount_a == mount_of(b);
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

namespace {

// fsync of one entry, opened without following a link and without blocking.
void sync_entry(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | flags);
    if (fd < 0) throw os_error("cannot open", path);
    const int r = ::fsync(fd);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    if (r != 0) throw os_error("cannot sync", path);
}

// Starts writing a file's dirty pages back without waiting for them: the fsync that
// follows then mostly finds them written. Only a hint: a file system that cannot do
// it (or a FUSE one, which has nothing to start) leaves the whole work to the fsync.
void start_write_back(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
}

}  // namespace

void sync_folder(const std::string& path) {
    sync_entry(path, O_DIRECTORY);
}

void sync_tree(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw os_error("cannot look at", path);
    if (S_ISREG(st.st_mode)) {
        sync_entry(path, 0);
        return;
    }
    if (!S_ISDIR(st.st_mode)) return;  // no data of its own: its name is its folder's
    std::vector<std::string> folders = {path};
    std::vector<std::string> files;
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(path, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().string();
        if (::lstat(entry.c_str(), &st) != 0) throw os_error("cannot look at", entry);
        if (S_ISDIR(st.st_mode))
            folders.push_back(entry);
        else if (S_ISREG(st.st_mode))
            files.push_back(entry);
    }
    if (ec) throw std::runtime_error("cannot read folder " + path + ": " + ec.message());
    // Write-back of every file is under way before the first fsync waits, so the disk
    // sees one stream rather than a wait per file (what dpkg does for what it unpacks).
    for (const std::string& file : files) start_write_back(file);
    for (const std::string& file : files) sync_entry(file, 0);
    // Folders once all below them are durable, the deepest first: a folder's names then
    // never point at content that a power cut could still take.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) sync_entry(*folder, O_DIRECTORY);
}

}  // namespace qvt
