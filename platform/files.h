// Files and folders: whole-file reads, atomic whole-file writes, the working-folder guard,
// and the lock that keeps two runs out of one installation folder.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qvt {

// The whole content of a file. Throws std::runtime_error naming the file on failure.
std::string read_file(const std::string& path);

// How large a state file of the program's own (the swap journal, the kept release's
// record, the hold) may be: far above what the program writes, far below what would
// strain memory.
constexpr std::size_t STATE_FILE_MAX_BYTES = 16 * 1024 * 1024;

// A small file the program wrote for itself and reads back as outside input. Opened
// without following a link and without blocking (a FIFO in its place must not hang
// the run), refused unless the opened file is a regular file, and never more than
// `max_bytes` read, whatever size it claims or takes on while being read. None when
// it does not exist; anything else that keeps it from being read throws
// std::runtime_error naming the file (its last path component) and why, never
// quoting its content.
std::optional<std::string> read_state_file(const std::string& path, std::size_t max_bytes);

// A file that replaces `path` in one step once it is complete: a temporary file in
// the same folder, created with `mode` before any byte is written; commit() fsyncs
// it, renames it over `path` and fsyncs the folder (a failure of either throws).
// Destroyed uncommitted, it is removed and `path` is left as it was. Serves small
// generated files and streamed downloads alike.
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

// Removes, anywhere below `folder`, what an AtomicFile leaves when its process is
// killed before the rename: its temporary files (".NAME.tmp" and a number, written
// with the target's mode, so as secret as the target; the number may be missing).
// Links are not followed.
void remove_atomic_leftovers(const std::string& folder);
// The same in `folder` itself only (not below it), the removals then made durable:
// the leftovers beside the state files of the installation folder.
void remove_atomic_leftovers_in(const std::string& folder);

// Removes a file, gone or not, and makes its removal durable (fsync of its folder):
// a state file that a power cut could bring back would undo what its removal said.
// Throws naming the file on failure.
void remove_file_durably(const std::string& path);

// Replaces `path` with `content` in one step: a temporary file in the same folder,
// created with `mode` before any byte is written, fsynced, then renamed over `path`,
// and the folder fsynced. A crash or a power cut leaves either the old file or the
// new one, never a mix; once it returns, the new one survives a power cut. The final
// file has exactly `mode` whether it was created or replaced.
void write_file_atomic(const std::string& path, const std::string& content, mode_t mode);

bool path_exists(const std::string& path);

// Room on a file system, or what a copy takes of it.
struct Room {
    uint64_t bytes = 0;
    uint64_t inodes = 0;
    Room& operator+=(const Room& more) {
        bytes += more.bytes;
        inodes += more.inodes;
        return *this;
    }
};

// What an unprivileged writer can still put on the file system that holds `path`.
struct FreeRoom {
    uint64_t bytes = 0;
    // Inodes still to be had; none when the file system sets no number (btrfs).
    std::optional<uint64_t> inodes;
    // The unit in which it hands out room to a file.
    uint64_t block_size = 0;
};
// Throws naming the path when the file system cannot be asked.
FreeRoom free_room(const std::string& path);

// Makes everything written so far to the file system that holds `path` durable
// (syncfs). Throws naming the path on failure.
void sync_file_system(const std::string& path);

// The room a copy of `path` takes on a file system that hands out blocks of
// `block_size` bytes: one inode for every file, folder, link and other entry; for
// each, its allocated blocks (or its length where that is more, as in a sparse file)
// rounded up to whole blocks, a folder at least one block. Symbolic links are not
// followed. Nothing when `path` does not exist.
Room tree_room(const std::string& path, uint64_t block_size);

// Whether a rename from `a` to `b` can stay on one mount: both lie on the same mount
// (a bind mount counts as a mount of its own, even of the same device). False when
// either cannot be looked at.
bool same_mount(const std::string& a, const std::string& b);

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

// Makes the names in a folder durable (fsync of the folder): what was created,
// renamed into or removed from it. Throws naming the folder on failure.
void sync_folder(const std::string& path);

// Makes a copied or staged file or tree durable on whatever file system holds it:
// write-back of every regular file started first, then each fsynced, then every
// folder, the deepest first, `path` itself last (its own name is its parent's).
// Symbolic links are not followed and special files (a FIFO) are never opened for
// reading. Unlike sync_file_system it reaches a tree on another file system (a mount
// point below the folder synced). Throws naming the entry that failed.
void sync_tree(const std::string& path);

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
