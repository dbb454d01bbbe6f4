#include "containers/swap_steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/files.h"

namespace qvt {

namespace fs = std::filesystem;

namespace {

std::string command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    return line;
}

// Up to `size` bytes, fewer only at the end of the file; -1 on an error.
ssize_t read_up_to(int fd, char* buffer, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Two regular files with the same bytes.
bool same_bytes(const std::string& a, const std::string& b) {
    const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    bool same = fa >= 0 && fb >= 0;
    std::string ba(1 << 16, '\0'), bb(1 << 16, '\0');
    while (same) {
        const ssize_t na = read_up_to(fa, ba.data(), ba.size());
        const ssize_t nb = read_up_to(fb, bb.data(), bb.size());
        same = na >= 0 && na == nb && std::equal(ba.data(), ba.data() + na, bb.data());
        if (na <= 0) break;
    }
    if (fa >= 0) ::close(fa);
    if (fb >= 0) ::close(fb);
    return same;
}

// `copy` is the same kind of entry as `original` (stat `st`) and holds the same: the
// bytes of a file, the target of a link; a folder holds nothing itself.
bool same_entry(const std::string& original, const struct stat& st, const std::string& copy) {
    struct stat other {};
    if (::lstat(copy.c_str(), &other) != 0 || (other.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) return false;
    if (S_ISREG(st.st_mode)) return other.st_size == st.st_size && same_bytes(original, copy);
    if (S_ISLNK(st.st_mode)) {
        std::error_code e1, e2;
        const fs::path t1 = fs::read_symlink(original, e1), t2 = fs::read_symlink(copy, e2);
        return !e1 && !e2 && t1 == t2;
    }
    return true;
}

bool copied_in_one_of(const std::string& original, const struct stat& st, const std::vector<std::string>& copies,
                      const std::string& relative) {
    return std::any_of(copies.begin(), copies.end(),
                       [&](const std::string& copy) { return same_entry(original, st, copy + relative); });
}

}  // namespace

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> folder_entries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool has_name(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool holds_only_copies(const std::string& path, const std::vector<std::string>& copies) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return copied_in_one_of(path, st, copies, "");
    // The iterator keeps its own stack of open folders: no recursion of ours.
    std::error_code ec;
    fs::recursive_directory_iterator it(path, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().string();
        if (::lstat(entry.c_str(), &st) != 0) return false;
        if (S_ISDIR(st.st_mode)) continue;
        if (!copied_in_one_of(entry, st, copies, entry.substr(path.size()))) return false;
    }
    return !ec;
}

SwapSteps::SwapSteps(const Settings& settings, SwapStepHook hook)
    : docker_path_(settings.DOCKER_PATH),
      tool_limit_(settings.time_limit(settings.HOST_TOOL_TIME_LIMIT)),
      hook_(std::move(hook)) {}

std::string SwapSteps::below_install(const std::string& path) const {
    const std::string prefix = docker_path_ + "/";
    return path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : path;
}

void SwapSteps::announce(const std::string& what, const std::string& path, const std::string& to) const {
    if (hook_) hook_(what + " " + below_install(path) + (to.empty() ? "" : " " + below_install(to)));
}

bool SwapSteps::rename(const std::string& from, const std::string& to) const {
    announce("rename", from, to);
    if (std::rename(from.c_str(), to.c_str()) != 0) return false;
    // The next step relies on this one, and a power cut may take back any rename whose
    // folders were not synced: both of them, when it crossed from one to another.
    const std::string from_folder = fs::path(from).parent_path().string();
    const std::string to_folder = fs::path(to).parent_path().string();
    try {
        announce("sync", to_folder);
        qvt::sync_folder(to_folder);
        if (from_folder != to_folder) {
            announce("sync", from_folder);
            qvt::sync_folder(from_folder);
        }
    } catch (const std::exception& e) {
        throw SwapFailure(STEP_SYNC_RENAME, e.what());
    }
    return true;
}

void SwapSteps::mkdir(const std::string& step, const std::string& folder, mode_t mode) const {
    announce("mkdir", folder);
    if (::mkdir(folder.c_str(), mode) != 0) throw SwapFailure(step, folder + ": " + std::strerror(errno));
    try {
        qvt::sync_folder(fs::path(folder).parent_path().string());
    } catch (const std::exception& e) {
        throw SwapFailure(step, e.what());
    }
}

void SwapSteps::remove_file(const std::string& step, const std::string& path) const {
    announce("remove", path);
    try {
        remove_file_durably(path);
    } catch (const std::exception& e) {
        throw SwapFailure(step, e.what());
    }
}

ProcessResult SwapSteps::tool(const std::string& step, const std::vector<std::string>& argv) const {
    if (hook_) {
        std::vector<std::string> shown;
        for (const auto& a : argv) shown.push_back(below_install(a));
        hook_(command_line(shown));
    }
    ProcessOptions options;
    options.output = Output::Inherit;
    options.time_limit = tool_limit_;
    try {
        return run_process(argv, options);
    } catch (const std::exception& e) {
        throw SwapFailure(step, e.what());
    }
}

void SwapSteps::checked_tool(const std::string& step, const std::vector<std::string>& argv) const {
    const ProcessResult r = tool(step, argv);
    if (!r.ok()) throw SwapFailure(step, exit_text(command_line(argv), r));
}

std::optional<std::string> SwapSteps::failure_of(const std::string& step, const std::vector<std::string>& argv) const {
    try {
        const ProcessResult r = tool(step, argv);
        if (!r.ok()) return exit_text(command_line(argv), r);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

void SwapSteps::copy(const std::string& step, const std::vector<std::string>& argv, const std::string& copied) const {
    checked_tool(step, argv);
    // cp never syncs, and syncing the installation folder's file system does not reach
    // a mount point: the copy is made durable where it lies, before anything (the
    // removal of its original, the journal's mark) relies on it.
    announce("sync", copied);
    try {
        sync_tree(copied);
        qvt::sync_folder(fs::path(copied).parent_path().string());
    } catch (const std::exception& e) {
        throw SwapFailure(step, e.what());
    }
}

void SwapSteps::clear(const std::string& step, const std::string& path) const {
    const std::vector<std::string> argv = {"rm", "-rf", path};
    const ProcessResult r = tool(step, argv);
    if (r.ok() || !path_exists(path)) return;
    if (is_folder(path) && folder_entries(path).empty()) return;
    throw SwapFailure(step, exit_text(command_line(argv), r));
}

void SwapSteps::tidy(const std::string& step, const std::string& path) const {
    try {
        (void)tool(step, {"rm", "-rf", path});
    } catch (const SwapFailure&) {
    }
}

}  // namespace qvt
