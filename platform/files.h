// Files and folders: whole-file reads, atomic whole-file writes, the working-folder guard,
// and the lock that keeps two runs out of one installation folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qvt {

// The whole content of a file. Throws std::runtime_error naming the file on failure.
std::string read_file(const std::string& path);

// A file that replaces `path` in one step once it is complete: a temporary file in
// the same folder, created with `mode` before any byte is written; commit() fsyncs
// it and renames it over `path`. Destroyed uncommitted, it is removed and `path` is
// left as it was. Serves small generated files and streamed downloads alike.
class AtomicFile {
public:
    AtomicFile(const std::string& path, mode_t mode);
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    int fd() const { return fd_; }
    // Writes all of `content`; throws naming the target on failure.
    void write(const std::string& content);
    // Makes the content durable and puts it in place. Throws naming the target.
    void commit();

private:
    [[noreturn]] void fail(const char* what);
    std::string path_;
    std::string folder_;
    std::string temp_;
    int fd_ = -1;
};

// Replaces `path` with `content` in one step: a temporary file in the same folder,
// created with `mode` before any byte is written, fsynced, then renamed over `path`.
// A crash leaves either the old file or the new one, never a mix. The final file has
// exactly `mode` whether it was created or replaced.
void write_file_atomic(const std::string& path, const std::string& content, mode_t mode);

bool path_exists(const std::string& path);

// Bytes an unprivileged writer can still put on the file system that holds `path`.
// Throws naming the path when the file system cannot be asked.
uint64_t free_bytes(const std::string& path);

// Makes everything written so far to the file system that holds `path` durable
// (syncfs). Throws naming the path on failure.
void sync_file_system(const std::string& path);

// Makes the names in folder `path` durable (fsync of the folder): a file created,
// renamed or removed in it survives a power cut. Throws naming the folder on failure.
void sync_folder(const std::string& path);

// The bytes a copy of `path` would write: the sizes of its regular files plus one
// block per folder, symbolic links not followed. 0 when it does not exist.
unsigned long long tree_bytes(const std::string& path);

// Enters a folder and returns to the previous one when it goes out of scope, on
// every path (return or exception).
class WorkingFolderGuard {
public:
    WorkingFolderGuard();  // remembers the current folder only
    explicit WorkingFolderGuard(const std::string& enter);
    WorkingFolderGuard(const WorkingFolderGuard&) = delete;
    WorkingFolderGuard& operator=(const WorkingFolderGuard&) = delete;
    ~WorkingFolderGuard();

private:
    int previous_fd_;
};

// Makes `path` the working folder. Throws naming the folder on failure.
void change_folder(const std::string& path);

// An exclusive advisory lock (flock) on a folder. The kernel drops it when the
// process ends however it ends, so a killed run never blocks the next one.
class FolderLock {
public:
    FolderLock() = default;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();
    // True when the lock was taken; false when another process holds it.
    // Throws when the folder cannot be opened.
    bool try_lock(const std::string& folder);

private:
    int fd_ = -1;
};

}  // namespace qvt
