#include "support/powercut/powercut_fs.h"

#define FUSE_USE_VERSION 34
#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace qvt::test::powercut {

namespace {

// Every change reaches the kernel through this file system, so what the kernel caches
// stays true until the next mount; longer times only save round trips.
constexpr double CACHE_SECONDS = 10.0;

std::string errno_text(int err) {
    return std::strerror(err);
}

// The children of every process, as /proc lists them.
std::unordered_map<pid_t, std::vector<pid_t>> process_children() {
    std::unordered_map<pid_t, std::vector<pid_t>> children;
    DIR* proc = ::opendir("/proc");
    if (!proc) return children;
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        if (rest >> state >> ppid) children[ppid].push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return children;
}

}  // namespace

std::string Operation::text() const {
    std::string out = number ? std::to_string(number) : "-";
    for (const std::string* part : {&mount, &kind, &path, &detail})
        if (!part->empty()) out += " " + *part;
    return out;
}

std::string fuse_unavailable() {
    if (::access("/dev/fuse", F_OK) != 0)
        return "/dev/fuse is missing: the power-cut file system needs the fuse kernel module and its device (a "
               "container needs --device /dev/fuse)";
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return "/dev/fuse cannot be opened: " + errno_text(errno);
    ::close(fd);
    if (::geteuid() != 0) return "the power-cut file system mounts as root only";
    return "";
}

struct Machine::State {
    struct Mount {
        State* machine = nullptr;
        std::string label, backing, point;
        Volume volume;
        fuse_session* session = nullptr;
        int wake = -1;
        std::atomic<bool> stop{false};
        std::thread loop;
        // Folder listings by handle, taken at opendir.
        struct Entry {
            std::string name;
            Ino ino;
            mode_t mode;
        };
        std::unordered_map<uint64_t, std::vector<Entry>> listings;
        uint64_t next_listing = 1;

        explicit Mount(Model model) : volume(model) {}
    };

    explicit State(Model m) : model(m) {}

    Model model;
    mutable std::mutex mu;
    std::vector<std::unique_ptr<Mount>> mounts;
    uint64_t count = 0;
    uint64_t cut_at = 0;  // 0: no cut planned
    bool off = false;
    uint64_t cut_point = 0;
    std::vector<Operation> log;
    int log_fd = -1;
    std::vector<pid_t> adopted;  // killed processes that were not our own children
    std::function<bool(const Operation&)> ignored_sync;

    // ---- the log, the count and the cut (mu held) ----

    void note(Operation op) {
        if (log_fd >= 0) {
            const std::string line = op.text() + "\n";
            (void)!::write(log_fd, line.data(), line.size());
        }
        log.push_back(std::move(op));
    }

    // Counts a state-changing operation that has just changed the live tree. True
    // when the power went with it: the caller then answers EIO.
    bool counted(Mount& m, const char* kind, std::string path, std::string detail = "") {
        ++count;
        note({count, m.label, kind, std::move(path), std::move(detail)});
        if (cut_at != 0 && count == cut_at) {
            power_off();
            return true;
        }
        return false;
    }

    void power_off() {
        off = true;
        cut_point = count;
        cut_at = 0;
        note({0, "", "cut", "", "after " + std::to_string(count)});
        kill_descendants();
    }

    // SIGKILL to every descendant. Passes repeat until one finds no process not yet
    // killed: a process with SIGKILL pending cannot fork any more, and as subreaper
    // this process adopts every orphan, so nothing started before the last pass
    // escapes it.
    void kill_descendants() {
        const pid_t self = ::getpid();
        std::set<pid_t> killed;
        std::set<pid_t> own;
        for (int pass = 0; pass < 10000; ++pass) {
            const auto children = process_children();
            std::vector<std::pair<pid_t, pid_t>> found;  // pid, parent
            std::vector<pid_t> queue{self};
            for (size_t i = 0; i < queue.size(); ++i) {
                const auto it = children.find(queue[i]);
                if (it == children.end()) continue;
                for (const pid_t child : it->second) {
                    found.emplace_back(child, queue[i]);
                    queue.push_back(child);
                }
            }
            bool fresh = false;
            for (const auto& [pid, parent] : found) {
                if (!killed.insert(pid).second) continue;
                ::kill(pid, SIGKILL);
                fresh = true;
                if (pass == 0 && parent == self) own.insert(pid);
            }
            if (!fresh) break;
        }
        for (const pid_t pid : killed)
            if (!own.count(pid)) adopted.push_back(pid);
    }

    // Reaps the killed processes this process adopted (its own children are left to
    // whoever started them). Waits a little for those still on their way out.
    void reap_adopted() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!adopted.empty() && std::chrono::steady_clock::now() < deadline) {
            for (auto it = adopted.begin(); it != adopted.end();) {
                int status = 0;
                const pid_t r = ::waitpid(*it, &status, WNOHANG);
                const bool gone = r == *it || (r < 0 && ::kill(*it, 0) != 0 && errno == ESRCH);
                it = gone ? adopted.erase(it) : std::next(it);
            }
            if (!adopted.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        adopted.clear();
    }

    // ---- mounting ----

    static const fuse_lowlevel_ops& operations();

    static void serve(Mount& m) {
        fuse_buf buf{};
        const int fd = fuse_session_fd(m.session);
        while (!m.stop) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {m.wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents) break;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;  // connection aborted
            const int r = fuse_session_receive_buf(m.session, &buf);
            if (r == -EAGAIN || r == -EINTR) continue;
            if (r <= 0) break;
            fuse_session_process_buf(m.session, &buf);
        }
        std::free(buf.mem);
    }

    // Mounts `m` at its mount point and starts serving it (mu not held: the mount of a
    // nested volume looks its mount point up through the outer one).
    void start(Mount& m) {
        const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            const std::string why = fuse_unavailable();
            throw std::runtime_error(why.empty() ? "cannot open /dev/fuse: " + errno_text(errno) : why);
        }
        struct stat root {};
        m.volume.stat(ROOT_INO, root);
        char options[256];
        std::snprintf(options, sizeof options,
                      "fd=%d,rootmode=%o,user_id=%u,group_id=%u,default_permissions,allow_other", fd,
                      static_cast<unsigned>(root.st_mode & S_IFMT), static_cast<unsigned>(::getuid()),
                      static_cast<unsigned>(::getgid()));
        if (::mount("powercut", m.point.c_str(), "fuse.powercut", MS_NOSUID | MS_NODEV, options) != 0) {
            const int err = errno;
            ::close(fd);
            throw std::runtime_error("cannot mount the power-cut file system at " + m.point + ": " + errno_text(err));
        }
        char arg0[] = "powercut";
        char* argv[] = {arg0, nullptr};
        fuse_args args = FUSE_ARGS_INIT(1, argv);
        m.session = fuse_session_new(&args, &operations(), sizeof(fuse_lowlevel_ops), &m);
        fuse_opt_free_args(&args);
        const std::string device = "/dev/fd/" + std::to_string(fd);
        if (!m.session || fuse_session_mount(m.session, device.c_str()) != 0) {
            if (m.session) fuse_session_destroy(m.session);
            m.session = nullptr;
            ::close(fd);
            ::umount2(m.point.c_str(), MNT_DETACH);
            throw std::runtime_error("cannot start the power-cut file system at " + m.point);
        }
        m.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m.stop = false;
        m.loop = std::thread([&m] { serve(m); });
    }

    // Stops serving every mount, aborts their connections (whatever still waits for an
    // answer gets ENOTCONN) and takes them off the tree. A nested mount goes with the
    // mount it lies in.
    void stop_all() {
        for (auto& m : mounts) {
            if (!m->session) continue;
            m->stop = true;
            const uint64_t one = 1;
            (void)!::write(m->wake, &one, sizeof one);
        }
        for (auto& m : mounts)
            if (m->loop.joinable()) m->loop.join();
        for (auto& m : mounts) {
            if (!m->session) continue;
            fuse_session_destroy(m->session);  // closes the device: the connection is aborted
            m->session = nullptr;
            ::close(m->wake);
            m->wake = -1;
            m->listings.clear();
        }
        for (size_t i = 0; i < mounts.size(); ++i) {
            bool nested = false;
            for (size_t j = 0; j < i; ++j) nested = nested || mounts[i]->point.rfind(mounts[j]->point + "/", 0) == 0;
            if (!nested) ::umount2(mounts[i]->point.c_str(), MNT_DETACH);
        }
    }

    // ---- the file system's operations ----

    static Mount& mount_of(fuse_req_t req) { return *static_cast<Mount*>(fuse_req_userdata(req)); }

    static fuse_entry_param entry(Mount& m, Ino ino) {
        fuse_entry_param e{};
        e.ino = ino;
        e.generation = 1;
        m.volume.stat(ino, e.attr);
        e.attr_timeout = CACHE_SECONDS;
        e.entry_timeout = CACHE_SECONDS;
        return e;
    }

    static void reply_entry(fuse_req_t req, Mount& m, Ino ino) {
        const fuse_entry_param e = entry(m, ino);
        fuse_reply_entry(req, &e);
    }

    static void reply_attr(fuse_req_t req, Mount& m, Ino ino) {
        struct stat st {};
        m.volume.stat(ino, st);
        fuse_reply_attr(req, &st, CACHE_SECONDS);
    }

    static void init(void*, fuse_conn_info* conn) {
        // Every write must reach the model when the program makes it.
        conn->want &= ~(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
        conn->time_gran = 1;
    }

    static void lookup(fuse_req_t req, fuse_ino_t dir, const char* name) {
        Mount& m = mount_of(req);
        std::lock_guard lock(m.machine->mu);
        if (m.machine->off) return (void)fuse_reply_err(req, EIO);
        Ino ino = 0;
        if (const int err = m.volume.lookup(dir, name, ino)) return (void)fuse_reply_err(req, err);
        reply_entry(req, m, ino);
    }

    static void forget(fuse_req_t req, fuse_ino_t, uint64_t) { fuse_reply_none(req); }

    static void forget_multi(fuse_req_t req, size_t, fuse_forget_data*) { fuse_reply_none(req); }

    static void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
        Mount& m = mount_of(req);
        std::lock_guard lock(m.machine->mu);
        if (m.machine->off) return (void)fuse_reply_err(req, EIO);
        struct stat st {};
        if (const int err = m.volume.stat(ino, st)) return (void)fuse_reply_err(req, err);
        fuse_reply_attr(req, &st, CACHE_SECONDS);
    }

    static void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
        Mount& m = mount_of(req);
        std::lock_guard lock(m.machine->mu);
        if (m.machine->off) return (void)fuse_reply_err(req, EIO);
        AttrChange c;
        std::string detail;
        if (to_set & FUSE_SET_ATTR_SIZE) {
            c.size = static_cast<uint64_t>(attr->st_size);
            detail += " size=" + std::to_string(attr->st_size);
        }
        if (to_set & FUSE_SET_ATTR_MODE) {
            c.mode = attr->st_mode & 07777;
            char mode[16];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(attr->st_mode & 07777));
            detail += std::string(" mode=") + mode;
        }
        if (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
            if (to_set & FUSE_SET_ATTR_UID) c.uid = attr->st_uid;
            if (to_set & FUSE_SET_ATTR_GID) c.gid = attr->st_gid;
            detail += " owner=" + ((to_set & FUSE_SET_ATTR_UID) ? std::to_string(attr->st_uid) : "") + ":" +
                      ((to_set & FUSE_SET_ATTR_GID) ? std::to_string(attr->st_gid) : "");
        }
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        if (to_set & FUSE_SET_ATTR_ATIME) c.atime = attr->st_atim;
        if (to_set & FUSE_SET_ATTR_ATIME_NOW) c.atime = now;
        if (to_set & FUSE_SET_ATTR_MTIME) c.mtime = attr->st_mtim;
        if (to_set & FUSE_SET_ATTR_MTIME_NOW) c.mtime = now;
        if (c.atime || c.mtime) detail += " times";
        if (detail.empty()) return reply_attr(req, m, ino);  // nothing the model keeps
        const std::string path = m.volume.path(ino);
        if (const int err = m.volume.change(ino, c)) return (void)fuse_reply_err(req, err);
        if (m.machine->counted(m, c.size ? "truncate" : "setattr", path, detail.substr(1)))
            return (void)fuse_reply_err(req, EIO);
        reply_attr(req, m, ino);
    }

    static void readlink(fuse_req_t req, fuse_ino_t ino) {
        Mount& m = mount_of(req);
        std::lock_guard lock(m.machine->mu);
        if (m.machine->off) return (void)fuse_reply_err(req, EIO);
        std::string target;
        if (const int err = m.volume.readlink(ino, target)) return (void)fuse_reply_err(req, err);
        fuse_reply_readlink(req, target.c_str());
    }

    // create, mknod, mkdir and symlink; `fi` only for create.
    static void make(fuse_req_t req, fuse_ino_t dir, const char* name, mode_t mode, dev_t rdev, const char* target,
                     const char* kind, fuse_file_info* fi) {
        Mount& m = mount_of(req);
        std::lock_guard lock(m.machine->mu);
        if (m.machine->off) return (void)fuse_reply_err(req, EIO);
        const fuse_ctx* ctx = fuse_req_ctx(req);
        Ino made = 0;
        if (const int err = m.volume.make(dir, name, mode, rdev, target ? target : "", ctx->uid, ctx->gid, made))
            return (void)fuse_reply_err(req, err);
        if (m.machine->counted(m, kind, m.volume.path(dir, name), target ? target : ""))
            return (void)fuse_reply_err(req, EIO);
        if (!fi) return reply_entry(req, m, made);
        const fuse_entry_param e = entry(m, made);
        fi->keep_cache = 0;
        fi->direct_io = 0;
        fuse_reply_create(req, &e, fi);
    }

    static void mknod(fuse_req_t req, fuse_ino_t dir, const char* name, mode_t mode, dev_t rdev) {
        make(req, dir, name, mode, rdev, nullptr, "mknod", nullptr);
    }

    static void mkdir(fuse_req_t req, fuse_ino_t dir, const char* name, mode_t mode) {
        make(req, dir, name, S_IFDIR | (mode & 07777), 0, nullptr, "mkdir", nullptr);
    }

    static void symlink(fuse_req_t req, const char* target, fuse_ino_t dir, const char* name) {
        make(req, dir, name, S_IFLNK | 0777, 0, target, "symlink", nullptr);
    }

    static void create(fuse_req_t req, fuse_ino_t dir, const char* name, mode_t mode, fuse_file_info* fi) {
        make(req, dir, name, S_IFREG | (mode & 07777), 0, nullptr, "create", fi);
    }

    static void remove(fuse_req_t req, fuse_ino_t dir, const char* name, bool folder) {
        Mount& m = mount_of(req);
        std::lock_guard lock(m.machine->mu);
        if (m.machine->off) return (void)fuse_reply_err(req, EIO);
        const std::string path = m.volume.path(dir, name);
        if (const int err = folder ? m.volume.rmdir(dir, name) : m.volume.unlink(dir, name))
            return (void)fuse_reply_err(req, err);
        if (m.machine->counted(m, folder ? "rmdir" : "unlink", path)) return (void)fuse_reply_err(req, EIO);
        fuse_reply_err(req, 0);
    }

    static void unlink(fuse_req_t req, fuse_ino_t dir, const char* name) { remove(req, dir, name, false); }

    static void rmdir(fuse_req_t req, fuse_ino_t dir, const char* name) { remove(req, dir, name, true); }

    static void rename(fuse_req_t req, fuse_ino_t dir, const char* name, fuse_ino_t new_dir, const char* new_name,
                       unsigned flags) {
        Mount& m = mount_of(req);
        std::lock_guard lock(m.machine->mu);
        if (m.machine->off) return (void)fuse_reply_err(req, EIO);
        const std::string from = m.volume.path(dir, name);
        const std::string to = m.volume.path(new_dir, new_name);
        if (const int err = m.volume.rename(dir, name, new_dir, new_name, flags)) return (void)fuse_reply_err(req, err);
        if (m.machine->counted(m, (flags & RENAME_EXCHANGE) ? "exchange" : "rename", from, to))
            return (void)fuse_reply_err(req, EIO);
        fuse_reply_err(req, 0);
    }

    static void link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t new_dir, const char* new_name) {
        Mount& m = mount_of(req);
        std::lock_guard lock(m.machine->mu);
        if (m.machine->off) return (void)fuse_reply_err(req, EIO);
        const std::string existing = m.volume.path(ino);
        if (const int err = m.volume.link(ino, new_dir, new_name)) return (void)fuse_reply_err(req, err);
        if (m.machine->counted(m, "link", m.volume.path(new_dir, new_name), existing))
            return (void)fuse_reply_err(req, EIO);
        reply_entry(req, m, ino);
    }

    static void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        Mount& m = mount_of(req);
        std::lock_guard lock(m.machine->mu);
        if (m.machine->off) return (void)fuse_reply_err(req, EIO);
        if (!m.volume.is_file(ino)) return (void)fuse_reply_err(req, m.volume.is_folder(ino) ? EISDIR : ENOENT);
        if (fi->flags & O_TRUNC) {
            AttrChange c;
            c.size = 0;
            const std::string path = m.volume.path(ino);
            if (const int err = m.volume.change(ino, c)) return (void)fuse_reply_err(req, err);
            if (m.machine->counted(m, "truncate", path, "size=0")) return (void)fuse_reply_err(req, EIO);
        }
        fi->keep_cache = 0;
        fi->direct_io = 0;
        fuse_reply_open(req, fi);
    }

    static void read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
        Mount& m = mount_of(req);
        std::lock_guard lock(m.machine->mu);
        if (m.machine->off) return (void)fuse_reply_err(req, EIO);
        std::string out;
        if (const int err = m.volume.read(ino, static_cast<uint64_t>(offset), size, out))
            return (void)fuse_reply_err(req, err);
        fuse_reply_buf(req, out.data(), out.size());
    }

    static void write(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t offset, fuse_file_info*) {
        Mount& m = mount_of(req);
        std::lock_guard lock(m.machine->mu);
        if (m.machine->off) return (void)fuse_reply_err(req, EIO);
        if (const int err = m.volume.write(ino, static_cast<uint64_t>(offset), data, size))
            return (void)fuse_reply_err(req, err);
        if (m.machine->counted(m, "write", m.volume.path(ino), std::to_string(offset) + "+" + std::to_string(size)))
            return (void)fuse_reply_err(req, EIO);
        fuse_reply_write(req, size);
    }

    static void allocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length, fuse_file_info*) {
        Mount& m = mount_of(req);
        std::lock_guard lock(m.machine->mu);
        if (m.machine->off) return (void)fuse_reply_err(req, EIO);
        if (const int err = m.volume.allocate(ino, mode, static_cast<uint64_t>(offset), static_cast<uint64_t>(length)))
            return (void)fuse_reply_err(req, err);
        if (m.machine->counted(m, "fallocate", m.volume.path(ino),
                               std::to_string(offset) + "+" + std::to_string(length)))
            return (void)fuse_reply_err(req, EIO);
        fuse_reply_err(req, 0);
    }

    static void flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

    static void release(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

    static void sync(fuse_req_t req, fuse_ino_t ino, int data_only, bool folder) {
        Mount& m = mount_of(req);
        std::lock_guard lock(m.machine->mu);
        if (m.machine->off) return (void)fuse_reply_err(req, EIO);
        Operation op{0, m.label, folder ? "fsyncdir" : (data_only ? "fdatasync" : "fsync"), m.volume.path(ino), ""};
        const bool ignored = m.machine->ignored_sync && m.machine->ignored_sync(op);
        if (ignored) op.detail = "ignored";
        m.machine->note(std::move(op));
        if (!ignored && folder) m.volume.sync_folder(ino);
        if (!ignored && !folder) m.volume.sync_file(ino, data_only != 0);
        fuse_reply_err(req, 0);
    }

    static void fsync(fuse_req_t req, fuse_ino_t ino, int data_only, fuse_file_info*) {
        sync(req, ino, data_only, false);
    }

    static void fsyncdir(fuse_req_t req, fuse_ino_t ino, int data_only, fuse_file_info*) {
        sync(req, ino, data_only, true);
    }

    static void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        Mount& m = mount_of(req);
        std::lock_guard lock(m.machine->mu);
        if (m.machine->off) return (void)fuse_reply_err(req, EIO);
        std::vector<std::pair<std::string, Ino>> entries;
        if (const int err = m.volume.list(ino, entries)) return (void)fuse_reply_err(req, err);
        std::vector<Mount::Entry> listing{{".", ino, S_IFDIR}, {"..", m.volume.parent(ino), S_IFDIR}};
        for (const auto& [name, child] : entries) {
            struct stat st {};
            m.volume.stat(child, st);
            listing.push_back({name, child, st.st_mode});
        }
        fi->fh = m.next_listing++;
        m.listings[fi->fh] = std::move(listing);
        fuse_reply_open(req, fi);
    }

    static void readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
        Mount& m = mount_of(req);
        std::lock_guard lock(m.machine->mu);
        if (m.machine->off) return (void)fuse_reply_err(req, EIO);
        const auto it = m.listings.find(fi->fh);
        if (it == m.listings.end()) return (void)fuse_reply_err(req, EBADF);
        std::string buf(size, '\0');
        size_t used = 0;
        for (size_t i = static_cast<size_t>(offset); i < it->second.size(); ++i) {
            const Mount::Entry& e = it->second[i];
            struct stat st {};
            st.st_ino = e.ino;
            st.st_mode = e.mode;
            const size_t need = fuse_add_direntry(req, nullptr, 0, e.name.c_str(), nullptr, 0);
            if (used + need > size) break;
            fuse_add_direntry(req, buf.data() + used, size - used, e.name.c_str(), &st, static_cast<off_t>(i + 1));
            used += need;
        }
        fuse_reply_buf(req, buf.data(), used);
    }

    static void releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
        Mount& m = mount_of(req);
        {
            std::lock_guard lock(m.machine->mu);
            m.listings.erase(fi->fh);
        }
        fuse_reply_err(req, 0);
    }

    static void statfs(fuse_req_t req, fuse_ino_t) {
        Mount& m = mount_of(req);
        std::lock_guard lock(m.machine->mu);
        if (m.machine->off) return (void)fuse_reply_err(req, EIO);
        // Room enough for any test: 64 GiB and a million files.
        struct statvfs st {};
        st.f_bsize = st.f_frsize = 4096;
        st.f_blocks = 16u << 20;
        const uint64_t used = (m.volume.bytes_used() + 4095) / 4096;
        st.f_bfree = st.f_bavail = used < st.f_blocks ? st.f_blocks - used : 0;
        st.f_files = 1u << 20;
        st.f_ffree = st.f_favail = st.f_files - std::min<uint64_t>(m.volume.node_count(), st.f_files);
        st.f_namemax = 255;
        fuse_reply_statfs(req, &st);
    }
};

const fuse_lowlevel_ops& Machine::State::operations() {
    static const fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o{};
        o.init = init;
        o.lookup = lookup;
        o.forget = forget;
        o.forget_multi = forget_multi;
        o.getattr = getattr;
        o.setattr = setattr;
        o.readlink = readlink;
        o.mknod = mknod;
        o.mkdir = mkdir;
        o.symlink = symlink;
        o.create = create;
        o.unlink = unlink;
        o.rmdir = rmdir;
        o.rename = rename;
        o.link = link;
        o.open = open;
        o.read = read;
        o.write = write;
        o.fallocate = allocate;
        o.flush = flush;
        o.release = release;
        o.fsync = fsync;
        o.opendir = opendir;
        o.readdir = readdir;
        o.releasedir = releasedir;
        o.fsyncdir = fsyncdir;
        o.statfs = statfs;
        return o;
    }();
    return ops;
}

namespace {
// Machines alive in this process, and whether it was a subreaper before the first.
std::mutex g_subreaper_mu;
int g_machines = 0;
int g_previous_subreaper = 0;
}  // namespace

Machine::Machine(Model model) : state_(std::make_unique<State>(model)) {
    // Orphans of the program become children of this process, so a cut finds them.
    std::lock_guard lock(g_subreaper_mu);
    if (g_machines++ == 0) {
        ::prctl(PR_GET_CHILD_SUBREAPER, &g_previous_subreaper);
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
}

Machine::~Machine() {
    try {
        unmount();
    } catch (...) {
    }
    if (state_->log_fd >= 0) ::close(state_->log_fd);
    std::lock_guard lock(g_subreaper_mu);
    if (--g_machines == 0) ::prctl(PR_SET_CHILD_SUBREAPER, g_previous_subreaper);
}

Model Machine::model() const {
    return state_->model;
}

void Machine::mount(const std::string& backing, const std::string& mount_point, const std::string& label) {
    if (const std::string why = fuse_unavailable(); !why.empty()) throw std::runtime_error(why);
    {
        std::lock_guard lock(state_->mu);
        if (state_->off) throw std::logic_error("the power is off: remount first");
    }
    auto m = std::make_unique<State::Mount>(state_->model);
    m->machine = state_.get();
    m->backing = backing;
    m->point = mount_point;
    while (m->point.size() > 1 && m->point.back() == '/') m->point.pop_back();
    m->label = label.empty() ? m->point.substr(m->point.rfind('/') + 1) : label;
    m->volume.load(backing);
    state_->start(*m);
    state_->mounts.push_back(std::move(m));
}

void Machine::cut_after(uint64_t operation) {
    std::lock_guard lock(state_->mu);
    if (state_->off) throw std::logic_error("the power is already off");
    if (operation <= state_->count)
        throw std::logic_error("operation " + std::to_string(operation) + " is already done");
    state_->cut_at = operation;
}

void Machine::cut_now() {
    std::lock_guard lock(state_->mu);
    if (!state_->off) state_->power_off();
}

bool Machine::cut_happened() const {
    std::lock_guard lock(state_->mu);
    return state_->off;
}

uint64_t Machine::cut_point() const {
    std::lock_guard lock(state_->mu);
    return state_->cut_point;
}

void Machine::remount() {
    {
        std::lock_guard lock(state_->mu);
        if (!state_->off) throw std::logic_error("remount without a power cut");
    }
    state_->stop_all();
    {
        std::lock_guard lock(state_->mu);
        state_->reap_adopted();
        for (auto& m : state_->mounts) m->volume.power_cut();
        state_->off = false;
        state_->note({0, "", "remount", "", ""});
    }
    for (auto& m : state_->mounts) state_->start(*m);
}

void Machine::unmount() {
    state_->stop_all();
    std::lock_guard lock(state_->mu);
    state_->reap_adopted();
    auto mounts = std::move(state_->mounts);
    state_->mounts.clear();
    for (auto& m : mounts) {
        if (state_->off) m->volume.power_cut();
        m->volume.save(m->backing);
    }
    state_->off = false;
    state_->cut_at = 0;
}

void Machine::discard() {
    state_->stop_all();
    std::lock_guard lock(state_->mu);
    state_->reap_adopted();
    state_->mounts.clear();
    state_->off = false;
    state_->cut_at = 0;
}

uint64_t Machine::operations_done() const {
    std::lock_guard lock(state_->mu);
    return state_->count;
}

std::vector<Operation> Machine::operations() const {
    std::lock_guard lock(state_->mu);
    return state_->log;
}

std::string Machine::log_text() const {
    std::lock_guard lock(state_->mu);
    std::string out;
    for (const Operation& op : state_->log) out += op.text() + "\n";
    return out;
}

void Machine::ignore_syncs(std::function<bool(const Operation&)> which) {
    std::lock_guard lock(state_->mu);
    state_->ignored_sync = std::move(which);
}

void Machine::set_log_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + errno_text(errno));
    std::lock_guard lock(state_->mu);
    if (state_->log_fd >= 0) ::close(state_->log_fd);
    state_->log_fd = fd;
}

}  // namespace qvt::test::powercut
