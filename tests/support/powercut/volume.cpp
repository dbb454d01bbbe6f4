#include "support/powercut/volume.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <unordered_set>

namespace qvt::test::powercut {

namespace {

std::runtime_error os_error(const std::string& what, const std::string& path) {
    return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

timespec now() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

const std::shared_ptr<std::string>& empty_bytes() {
    static const auto empty = std::make_shared<std::string>();
    return empty;
}

std::string read_whole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw os_error("cannot open", path);
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const auto e = os_error("cannot read", path);
            ::close(fd);
            throw e;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

void write_whole(const std::string& path, const std::string& content, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
    if (fd < 0) throw os_error("cannot create", path);
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const auto e = os_error("cannot write", path);
            ::close(fd);
            throw e;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace

Volume::Volume(Model model) : model_(model) {
    Node& root = nodes_[ROOT_INO];
    root.ino = ROOT_INO;
    root.mode = root.durable_mode = S_IFDIR | 0755;
    root.atime = root.mtime = root.ctime = now();
    root.links = 1;
}

Volume::Node* Volume::find(Ino ino) {
    const auto it = nodes_.find(ino);
    return it == nodes_.end() ? nullptr : &it->second;
}

const Volume::Node* Volume::find(Ino ino) const {
    const auto it = nodes_.find(ino);
    return it == nodes_.end() ? nullptr : &it->second;
}

Volume::Node& Volume::add_node(mode_t mode, uid_t uid, gid_t gid) {
    const Ino ino = next_ino_++;
    Node& n = nodes_[ino];
    n.ino = ino;
    n.mode = n.durable_mode = mode;
    n.uid = n.durable_uid = uid;
    n.gid = n.durable_gid = gid;
    n.atime = n.mtime = n.ctime = now();
    if (S_ISREG(mode)) n.data = empty_bytes();
    return n;
}

void Volume::touch(Node& n, bool content) {
    n.ctime = now();
    if (content) n.mtime = n.ctime;
}

void Volume::touch_folder(Node& dir) {
    touch(dir, true);
}

// Sets (or, with ino 0, removes) one live entry and keeps link counts and the
// remembered name of what it names.
void Volume::set_entry(Node& dir, const std::string& name, Ino ino) {
    const auto it = dir.entries.find(name);
    if (it != dir.entries.end()) {
        Node& old = nodes_.at(it->second);
        if (S_ISDIR(old.mode)) {
            --dir.subdirs;
            old.links = 0;
        } else if (old.links > 0) {
            --old.links;
        }
        if (old.parent == dir.ino && old.name == name) old.parent = 0;
        dir.entries.erase(it);
    }
    if (ino == 0) return;
    Node& n = nodes_.at(ino);
    dir.entries[name] = ino;
    if (S_ISDIR(n.mode)) {
        ++dir.subdirs;
        n.links = 1;
    } else {
        ++n.links;
    }
    n.parent = dir.ino;
    n.name = name;
}

void Volume::record(Pending op) {
    const uint64_t seq = next_seq_++;
    for (const Ino f : op.folders) pending_by_folder_[f].push_back(seq);
    for (const Ino m : op.moved) pending_by_moved_[m].push_back(seq);
    pending_.emplace(seq, std::move(op));
}

void Volume::apply(const Pending& op) {
    for (const Change& c : op.changes) {
        Node& dir = nodes_.at(c.dir);
        if (c.ino == 0)
            dir.durable_entries.erase(c.name);
        else
            dir.durable_entries[c.name] = c.ino;
    }
}

void Volume::load(const std::string& backing) {
    struct stat st {};
    if (::lstat(backing.c_str(), &st) != 0) throw os_error("cannot read", backing);
    if (!S_ISDIR(st.st_mode)) throw std::runtime_error("not a folder: " + backing);

    nodes_.clear();
    pending_.clear();
    pending_by_folder_.clear();
    pending_by_moved_.clear();
    next_ino_ = ROOT_INO + 1;
    Node& root = nodes_[ROOT_INO];
    root.ino = ROOT_INO;
    root.mode = root.durable_mode = st.st_mode;
    root.uid = root.durable_uid = st.st_uid;
    root.gid = root.durable_gid = st.st_gid;
    root.atime = st.st_atim;
    root.mtime = st.st_mtim;
    root.ctime = st.st_ctim;
    root.links = 1;

    // Hard links come back as one node with several names.
    std::map<std::pair<dev_t, ino_t>, Ino> seen;
    std::vector<std::pair<std::string, Ino>> folders{{backing, ROOT_INO}};
    while (!folders.empty()) {
        const auto [folder, dir_ino] = folders.back();
        folders.pop_back();
        DIR* d = ::opendir(folder.c_str());
        if (!d) throw os_error("cannot read", folder);
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(d);
        for (const std::string& name : names) {
            const std::string path = folder + "/" + name;
            if (::lstat(path.c_str(), &st) != 0) throw os_error("cannot read", path);
            Node* dir = &nodes_.at(dir_ino);
            if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
                const auto it = seen.find({st.st_dev, st.st_ino});
                if (it != seen.end()) {
                    set_entry(*dir, name, it->second);
                    continue;
                }
            }
            Node& n = add_node(st.st_mode, st.st_uid, st.st_gid);
            n.rdev = st.st_rdev;
            n.atime = st.st_atim;
            n.mtime = st.st_mtim;
            n.ctime = st.st_ctim;
            if (S_ISREG(st.st_mode)) {
                n.data = std::make_shared<std::string>(read_whole(path));
                n.durable = n.data;
            } else if (S_ISLNK(st.st_mode)) {
                n.target = std::filesystem::read_symlink(path).string();
            } else if (S_ISDIR(st.st_mode)) {
                folders.emplace_back(path, n.ino);
            }
            if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) seen[{st.st_dev, st.st_ino}] = n.ino;
            set_entry(*dir, name, n.ino);
        }
    }
    for (auto& [ino, n] : nodes_) n.durable_entries = n.entries;
}

void Volume::save(const std::string& backing) const {
    for (const auto& e : std::filesystem::directory_iterator(backing)) std::filesystem::remove_all(e.path());
    std::map<Ino, std::string> written;  // hard links: the first path written
    std::vector<std::pair<std::string, const Node*>> folders_done;
    std::vector<std::pair<std::string, Ino>> folders{{backing, ROOT_INO}};
    while (!folders.empty()) {
        const auto [folder, dir_ino] = folders.back();
        folders.pop_back();
        const Node& dir = nodes_.at(dir_ino);
        folders_done.emplace_back(folder, &dir);
        for (const auto& [name, ino] : dir.entries) {
            const Node& n = nodes_.at(ino);
            const std::string path = folder + "/" + name;
            const auto first = written.find(ino);
            if (first != written.end()) {
                if (::link(first->second.c_str(), path.c_str()) != 0) throw os_error("cannot link", path);
                continue;
            }
            if (S_ISDIR(n.mode)) {
                if (::mkdir(path.c_str(), 0700) != 0) throw os_error("cannot create", path);
                folders.emplace_back(path, ino);
                continue;  // mode, owner and times once its content is written
            }
            if (S_ISREG(n.mode)) {
                write_whole(path, *n.data, n.mode);
            } else if (S_ISLNK(n.mode)) {
                if (::symlink(n.target.c_str(), path.c_str()) != 0) throw os_error("cannot create", path);
            } else if (::mknod(path.c_str(), n.mode, n.rdev) != 0) {
                throw os_error("cannot create", path);
            }
            if (::lchown(path.c_str(), n.uid, n.gid) != 0) throw os_error("cannot set the owner of", path);
            if (!S_ISLNK(n.mode) && ::chmod(path.c_str(), n.mode & 07777) != 0)
                throw os_error("cannot set the mode of", path);
            const timespec times[2] = {n.atime, n.mtime};
            ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
            written[ino] = path;
        }
    }
    // Deepest folders last in the list: set their times before their parents' change.
    for (auto it = folders_done.rbegin(); it != folders_done.rend(); ++it) {
        const auto& [path, n] = *it;
        if (::chown(path.c_str(), n->uid, n->gid) != 0) throw os_error("cannot set the owner of", path);
        if (::chmod(path.c_str(), n->mode & 07777) != 0) throw os_error("cannot set the mode of", path);
        const timespec times[2] = {n->atime, n->mtime};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
}

int Volume::lookup(Ino dir, const std::string& name, Ino& found) const {
    const Node* d = find(dir);
    if (!d) return ENOENT;
    if (!S_ISDIR(d->mode)) return ENOTDIR;
    const auto it = d->entries.find(name);
    if (it == d->entries.end()) return ENOENT;
    found = it->second;
    return 0;
}

int Volume::stat(Ino ino, struct stat& st) const {
    const Node* n = find(ino);
    if (!n) return ENOENT;
    st = {};
    st.st_ino = ino;
    st.st_mode = n->mode;
    st.st_nlink = S_ISDIR(n->mode) ? (n->links ? 2 + n->subdirs : 0) : n->links;
    st.st_uid = n->uid;
    st.st_gid = n->gid;
    st.st_rdev = n->rdev;
    if (S_ISREG(n->mode))
        st.st_size = static_cast<off_t>(n->data->size());
    else if (S_ISLNK(n->mode))
        st.st_size = static_cast<off_t>(n->target.size());
    else if (S_ISDIR(n->mode))
        st.st_size = 4096;
    st.st_blksize = 4096;
    st.st_blocks = (st.st_size + 511) / 512;
    st.st_atim = n->atime;
    st.st_mtim = n->mtime;
    st.st_ctim = n->ctime;
    return 0;
}

int Volume::readlink(Ino ino, std::string& target) const {
    const Node* n = find(ino);
    if (!n) return ENOENT;
    if (!S_ISLNK(n->mode)) return EINVAL;
    target = n->target;
    return 0;
}

int Volume::read(Ino ino, uint64_t offset, size_t size, std::string& out) const {
    const Node* n = find(ino);
    if (!n) return ENOENT;
    if (S_ISDIR(n->mode)) return EISDIR;
    if (!S_ISREG(n->mode)) return EINVAL;
    out.clear();
    if (offset < n->data->size()) out = n->data->substr(offset, size);
    return 0;
}

int Volume::list(Ino dir, std::vector<std::pair<std::string, Ino>>& entries) const {
    const Node* d = find(dir);
    if (!d) return ENOENT;
    if (!S_ISDIR(d->mode)) return ENOTDIR;
    entries.assign(d->entries.begin(), d->entries.end());
    return 0;
}

Ino Volume::parent(Ino dir) const {
    const Node* d = find(dir);
    return d && d->parent ? d->parent : ROOT_INO;
}

bool Volume::is_folder(Ino ino) const {
    const Node* n = find(ino);
    return n && S_ISDIR(n->mode);
}

bool Volume::is_file(Ino ino) const {
    const Node* n = find(ino);
    return n && S_ISREG(n->mode);
}

int Volume::make(Ino dir, const std::string& name, mode_t mode, dev_t rdev, const std::string& link_target, uid_t uid,
                 gid_t gid, Ino& made) {
    Node* d = find(dir);
    if (!d) return ENOENT;
    if (!S_ISDIR(d->mode)) return ENOTDIR;
    if (d->entries.count(name)) return EEXIST;
    Node& n = add_node(mode, uid, gid);
    n.rdev = rdev;
    n.target = link_target;
    set_entry(*d, name, n.ino);
    touch_folder(*d);
    made = n.ino;
    record({{dir}, {{dir, name, n.ino}}, {n.ino}});
    return 0;
}

int Volume::link(Ino ino, Ino dir, const std::string& name) {
    Node* n = find(ino);
    Node* d = find(dir);
    if (!n || !d) return ENOENT;
    if (!S_ISDIR(d->mode)) return ENOTDIR;
    if (S_ISDIR(n->mode)) return EPERM;
    if (d->entries.count(name)) return EEXIST;
    set_entry(*d, name, ino);
    touch(*n, false);
    touch_folder(*d);
    record({{dir}, {{dir, name, ino}}, {ino}});
    return 0;
}

int Volume::unlink(Ino dir, const std::string& name) {
    return remove(dir, name, false);
}

int Volume::rmdir(Ino dir, const std::string& name) {
    return remove(dir, name, true);
}

int Volume::remove(Ino dir, const std::string& name, bool folder) {
    Node* d = find(dir);
    if (!d) return ENOENT;
    if (!S_ISDIR(d->mode)) return ENOTDIR;
    const auto it = d->entries.find(name);
    if (it == d->entries.end()) return ENOENT;
    const Ino ino = it->second;
    Node& n = nodes_.at(ino);
    if (S_ISDIR(n.mode) != folder) return folder ? ENOTDIR : EISDIR;
    if (folder && !n.entries.empty()) return ENOTEMPTY;
    set_entry(*d, name, 0);
    touch(n, false);
    touch_folder(*d);
    record({{dir}, {{dir, name, 0}}, {ino}});
    return 0;
}

int Volume::rename(Ino dir, const std::string& name, Ino new_dir, const std::string& new_name, unsigned flags) {
    Node* d = find(dir);
    Node* nd = find(new_dir);
    if (!d || !nd) return ENOENT;
    if (!S_ISDIR(d->mode) || !S_ISDIR(nd->mode)) return ENOTDIR;
    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE)) return EINVAL;
    if ((flags & RENAME_NOREPLACE) && (flags & RENAME_EXCHANGE)) return EINVAL;
    const auto src_it = d->entries.find(name);
    if (src_it == d->entries.end()) return ENOENT;
    const Ino src = src_it->second;
    const auto dst_it = nd->entries.find(new_name);
    const Ino dst = dst_it == nd->entries.end() ? 0 : dst_it->second;
    std::vector<Ino> folders{dir};
    if (new_dir != dir) folders.push_back(new_dir);

    if (flags & RENAME_EXCHANGE) {
        if (!dst) return ENOENT;
        set_entry(*d, name, 0);
        set_entry(*nd, new_name, 0);
        set_entry(*d, name, dst);
        set_entry(*nd, new_name, src);
        touch(nodes_.at(src), false);
        touch(nodes_.at(dst), false);
        touch_folder(*d);
        touch_folder(*nd);
        record({folders, {{dir, name, dst}, {new_dir, new_name, src}}, {src, dst}});
        return 0;
    }
    if (dst && (flags & RENAME_NOREPLACE)) return EEXIST;
    if (dst == src) return 0;  // two names of one file: nothing to do
    const bool src_is_dir = S_ISDIR(nodes_.at(src).mode);
    if (dst) {
        const Node& target = nodes_.at(dst);
        if (src_is_dir && !S_ISDIR(target.mode)) return ENOTDIR;
        if (!src_is_dir && S_ISDIR(target.mode)) return EISDIR;
        if (S_ISDIR(target.mode) && !target.entries.empty()) return ENOTEMPTY;
    }
    set_entry(*d, name, 0);
    set_entry(*nd, new_name, src);
    touch(nodes_.at(src), false);
    touch_folder(*d);
    touch_folder(*nd);
    std::vector<Ino> moved{src};
    if (dst) moved.push_back(dst);
    record({folders, {{dir, name, 0}, {new_dir, new_name, src}}, moved});
    return 0;
}

int Volume::write(Ino ino, uint64_t offset, const char* data, size_t size) {
    Node* n = find(ino);
    if (!n) return ENOENT;
    if (S_ISDIR(n->mode)) return EISDIR;
    if (!S_ISREG(n->mode)) return EINVAL;
    if (n->data.use_count() > 1) n->data = std::make_shared<std::string>(*n->data);
    std::string& bytes = *n->data;
    if (offset + size > bytes.size()) bytes.resize(offset + size, '\0');
    std::memcpy(bytes.data() + offset, data, size);
    touch(*n, true);
    return 0;
}

int Volume::change(Ino ino, const AttrChange& change) {
    Node* n = find(ino);
    if (!n) return ENOENT;
    if (change.size) {
        if (S_ISDIR(n->mode)) return EISDIR;
        if (!S_ISREG(n->mode)) return EINVAL;
    }
    if (change.mode) n->mode = (n->mode & S_IFMT) | (*change.mode & 07777);
    if (change.uid) n->uid = *change.uid;
    if (change.gid) n->gid = *change.gid;
    if (change.size) {
        if (n->data.use_count() > 1) n->data = std::make_shared<std::string>(*n->data);
        n->data->resize(*change.size, '\0');
        n->min_size = n->resized ? std::min(n->min_size, *change.size) : *change.size;
        n->last_size = *change.size;
        n->resized = true;
        n->mtime = now();
    }
    if (change.atime) n->atime = *change.atime;
    if (change.mtime) n->mtime = *change.mtime;
    n->ctime = now();
    return 0;
}

int Volume::allocate(Ino ino, int mode, uint64_t offset, uint64_t length) {
    Node* n = find(ino);
    if (!n) return ENOENT;
    if (!S_ISREG(n->mode)) return S_ISDIR(n->mode) ? EISDIR : ENODEV;
    if (mode & ~FALLOC_FL_KEEP_SIZE) return EOPNOTSUPP;
    if (mode & FALLOC_FL_KEEP_SIZE) return 0;
    if (offset + length > n->data->size()) {
        if (n->data.use_count() > 1) n->data = std::make_shared<std::string>(*n->data);
        n->data->resize(offset + length, '\0');
        if (!n->resized) n->min_size = offset + length;
        n->last_size = offset + length;
        n->resized = true;
        touch(*n, true);
    }
    return 0;
}

void Volume::sync_file(Ino ino, bool data_only) {
    Node* n = find(ino);
    if (!n) return;
    if (S_ISREG(n->mode)) {
        n->durable = n->data;
        n->resized = false;
    }
    if (!data_only) {
        n->durable_mode = n->mode;
        n->durable_uid = n->uid;
        n->durable_gid = n->gid;
    }
}

void Volume::sync_folder(Ino dir) {
    Node* d = find(dir);
    if (!d) return;
    d->durable_mode = d->mode;
    d->durable_uid = d->uid;
    d->durable_gid = d->gid;
    const auto it = pending_by_folder_.find(dir);
    if (it == pending_by_folder_.end()) return;
    // The name operations that changed this folder, and before each of them every
    // pending one that named the same files or folders.
    std::set<uint64_t> chosen;
    std::vector<uint64_t> work;
    for (const uint64_t seq : it->second)
        if (pending_.count(seq) && chosen.insert(seq).second) work.push_back(seq);
    pending_by_folder_.erase(it);
    while (!work.empty()) {
        const uint64_t seq = work.back();
        work.pop_back();
        for (const Ino moved : pending_.at(seq).moved)
            for (const uint64_t earlier : pending_by_moved_[moved])
                if (earlier < seq && pending_.count(earlier) && chosen.insert(earlier).second) work.push_back(earlier);
    }
    for (const uint64_t seq : chosen) {
        apply(pending_.at(seq));
        pending_.erase(seq);
    }
}

void Volume::power_cut() {
    if (model_ == Model::DelayedAllocation) {
        // The journal committed every metadata change; data only as far as it was synced.
        for (const auto& [seq, op] : pending_) apply(op);
        for (auto& [ino, n] : nodes_) {
            n.durable_mode = n.mode;
            n.durable_uid = n.uid;
            n.durable_gid = n.gid;
            if (S_ISREG(n.mode) && n.resized) {
                std::string bytes = n.durable ? *n.durable : std::string();
                bytes.resize(std::min<uint64_t>(n.min_size, bytes.size()));
                bytes.resize(n.last_size, '\0');
                n.durable = std::make_shared<std::string>(std::move(bytes));
            }
        }
    }
    pending_.clear();
    pending_by_folder_.clear();
    pending_by_moved_.clear();

    // Rebuild the live tree from the durable names, reachable from the root.
    const auto revert = [](Node& n) {
        n.mode = n.durable_mode;
        n.uid = n.durable_uid;
        n.gid = n.durable_gid;
        if (S_ISREG(n.mode)) n.data = n.durable ? n.durable : empty_bytes();
        n.durable = S_ISREG(n.mode) ? n.data : nullptr;
        n.resized = false;
        n.links = 0;
        n.subdirs = 0;
        n.parent = 0;
    };
    std::unordered_set<Ino> reached{ROOT_INO};
    revert(nodes_.at(ROOT_INO));
    nodes_.at(ROOT_INO).links = 1;
    std::vector<Ino> folders{ROOT_INO};
    for (size_t i = 0; i < folders.size(); ++i) {
        Node& dir = nodes_.at(folders[i]);
        const auto names = dir.durable_entries;
        dir.entries.clear();
        dir.durable_entries.clear();
        for (const auto& [name, ino] : names) {
            Node& n = nodes_.at(ino);
            const bool first = reached.insert(ino).second;
            if (!first && S_ISDIR(n.mode)) continue;  // a folder has one place only
            if (first) revert(n);
            set_entry(dir, name, ino);
            dir.durable_entries[name] = ino;
            if (first && S_ISDIR(n.mode)) folders.push_back(ino);
        }
    }
    for (auto it = nodes_.begin(); it != nodes_.end();)
        it = reached.count(it->first) ? std::next(it) : nodes_.erase(it);
}

std::string Volume::path(Ino ino) const {
    if (ino == ROOT_INO) return ".";
    const Node* n = find(ino);
    if (!n) return "(gone)";
    if (n->parent == 0) return "(deleted) " + n->name;
    std::vector<const std::string*> parts;
    for (const Node* p = n; p && p->ino != ROOT_INO; p = find(p->parent)) parts.push_back(&p->name);
    std::string out;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (!out.empty()) out += '/';
        out += **it;
    }
    return out;
}

std::string Volume::path(Ino dir, const std::string& name) const {
    return dir == ROOT_INO ? name : path(dir) + "/" + name;
}

uint64_t Volume::bytes_used() const {
    uint64_t bytes = 0;
    for (const auto& [ino, n] : nodes_) bytes += S_ISREG(n.mode) ? n.data->size() : 4096;
    return bytes;
}

}  // namespace qvt::test::powercut
