// The in-memory file tree behind one mount of the power-cut file system. Every change
// lands in the live tree at once; what would survive a power cut is tracked beside it
// under the portable durability rules, and power_cut() keeps only that.
//
// The rules (both models):
// - File data (content and size) is durable after fsync or fdatasync of that file;
//   its mode and owner after fsync (not fdatasync). A file written and never synced
//   has no durable data: it comes back empty.
// - A name (create, mknod, mkdir, symlink, link, unlink, rmdir, rename) is durable
//   once a folder it changed is fsynced (FSYNCDIR), and with it the folder's own mode
//   and owner. A rename is one operation even across two folders: fsync of either
//   folder makes the whole rename durable, never half of it, as the journal of ext4 or
//   xfs commits it. A name change also carries every earlier pending name change of
//   the same file or folder (a journal commits one file's renames in order), so a
//   file moved twice never comes back under two names.
// - A name whose folder is not reachable through durable names is lost with it: a new
//   folder needs the fsync of its parent too.
// - Nothing else makes anything durable: syncfs() and sync() never reach a FUSE
//   server, and a clean unmount is not a power cut.
//
// Model::Strict: at the cut, everything not durable by these rules is gone: names
// come back as they were at the last fsync of their folder, data as it was at the
// last fsync of its file (empty when never synced).
//
// Model::DelayedAllocation (ext4 data=ordered, delalloc, noauto_da_alloc): metadata
// goes through ext4's journal, which commits every few seconds on its own, so at the
// cut every name change, mode and owner change and size change (truncate, fallocate)
// is taken as committed, as if the journal had committed just before the power went;
// data is still durable only by fsync. A file comes back with the content of its last
// fsync (empty when never synced), cut to the smallest size set since then and brought
// to the last size set since then (zero-filled); writes since the last fsync are lost.
// So a file never synced comes back empty even when it was renamed over another, and
// a file truncated and rewritten without fsync comes back truncated, the rewrite lost.
// The journal may also have committed at any earlier instant; a sweep that cuts after
// every operation covers those too, as each is the cut after an earlier operation.
//
// Timestamps are kept but not modelled: a cut leaves them as they were.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qvt::test::powercut {

enum class Model {
    Strict,             // everything not synced is gone
    DelayedAllocation,  // ext4 delayed allocation without auto_da_alloc
};

using Ino = uint64_t;
inline constexpr Ino ROOT_INO = 1;

// What a setattr changes; unset members stay as they are.
struct AttrChange {
    std::optional<mode_t> mode;  // permission bits
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    std::optional<uint64_t> size;
    std::optional<timespec> atime;
    std::optional<timespec> mtime;
};

class Volume {
public:
    explicit Volume(Model model);

    // Replaces the whole tree with the content of `backing`, all of it durable.
    // Throws naming the path that cannot be read.
    void load(const std::string& backing);
    // Replaces the content of `backing` with the live tree. Throws naming the path.
    void save(const std::string& backing) const;

    // Every operation returns 0 or an errno value and changes nothing on failure.
    int lookup(Ino dir, const std::string& name, Ino& found) const;
    int stat(Ino ino, struct stat& st) const;
    int readlink(Ino ino, std::string& target) const;
    int read(Ino ino, uint64_t offset, size_t size, std::string& out) const;
    // The entries of a folder (without "." and ".."), by name.
    int list(Ino dir, std::vector<std::pair<std::string, Ino>>& entries) const;
    Ino parent(Ino dir) const;
    bool is_folder(Ino ino) const;
    bool is_file(Ino ino) const;

    // Creates a file, folder, symbolic link (`link_target`) or special file.
    int make(Ino dir, const std::string& name, mode_t mode, dev_t rdev, const std::string& link_target, uid_t uid,
             gid_t gid, Ino& made);
    int link(Ino ino, Ino dir, const std::string& name);
    int unlink(Ino dir, const std::string& name);
    int rmdir(Ino dir, const std::string& name);
    // `flags`: 0, RENAME_NOREPLACE or RENAME_EXCHANGE.
    int rename(Ino dir, const std::string& name, Ino new_dir, const std::string& new_name, unsigned flags);
    int write(Ino ino, uint64_t offset, const char* data, size_t size);
    int change(Ino ino, const AttrChange& change);
    // fallocate: mode 0 (may grow the file) and FALLOC_FL_KEEP_SIZE only.
    int allocate(Ino ino, int mode, uint64_t offset, uint64_t length);

    // fsync / fdatasync of a file, fsync of a folder.
    void sync_file(Ino ino, bool data_only);
    void sync_folder(Ino dir);

    // The power goes: the live tree becomes what was durable under the model.
    void power_cut();

    // Path of a file or folder below the root ("." for the root; "(deleted) name" for
    // a file without a name), and of an entry in a folder.
    std::string path(Ino ino) const;
    std::string path(Ino dir, const std::string& name) const;

    uint64_t bytes_used() const;
    uint64_t node_count() const { return nodes_.size(); }

private:
    using Bytes = std::shared_ptr<std::string>;

    struct Node {
        Ino ino = 0;
        mode_t mode = 0;  // type and permissions
        uid_t uid = 0;
        gid_t gid = 0;
        dev_t rdev = 0;
        timespec atime{}, mtime{}, ctime{};
        // Mode and owner as they would come back after a cut.
        mode_t durable_mode = 0;
        uid_t durable_uid = 0;
        gid_t durable_gid = 0;
        // Regular files: the live bytes, shared with `durable` until the next write.
        Bytes data;
        Bytes durable;  // null: never synced
        // Size changes since the last sync (the journaled ones of the delayed model).
        bool resized = false;
        uint64_t min_size = 0;
        uint64_t last_size = 0;
        std::string target;  // symbolic links
        // Folders.
        std::map<std::string, Ino> entries;
        std::map<std::string, Ino> durable_entries;
        uint32_t subdirs = 0;
        uint32_t links = 0;  // live names
        Ino parent = 0;      // one live name, for paths
        std::string name;
    };

    // One name operation not yet durable: the entries it set (ino 0: removed), the
    // folders it changed and the files or folders it gave or took a name.
    struct Change {
        Ino dir;
        std::string name;
        Ino ino;
    };
    struct Pending {
        std::vector<Ino> folders;
        std::vector<Change> changes;
        std::vector<Ino> moved;
    };

    Node* find(Ino ino);
    const Node* find(Ino ino) const;
    Node& add_node(mode_t mode, uid_t uid, gid_t gid);
    void set_entry(Node& dir, const std::string& name, Ino ino);
    int remove(Ino dir, const std::string& name, bool folder);
    void record(Pending op);
    void apply(const Pending& op);
    void touch_folder(Node& dir);
    static void touch(Node& n, bool content);

    Model model_;
    Ino next_ino_ = ROOT_INO + 1;
    std::unordered_map<Ino, Node> nodes_;
    uint64_t next_seq_ = 1;
    std::map<uint64_t, Pending> pending_;
    std::unordered_map<Ino, std::vector<uint64_t>> pending_by_folder_;
    std::unordered_map<Ino, std::vector<uint64_t>> pending_by_moved_;
};

}  // namespace qvt::test::powercut
