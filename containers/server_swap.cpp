#include "containers/server_swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/fd_io.h"
#include "platform/files.h"

namespace qvt {

namespace fs = std::filesystem;

namespace {

const char* const JOURNAL_FILE = ".server_swap.json";
const char* const PREVIOUS_FOLDER = ".server_previous";
// Names inside the previous release's folder that are not (yet, or any more) a
// complete previous entry: a copy in progress, and one already put back.
const char* const PARTIAL_PREFIX = ".partial-";
const char* const DONE_PREFIX = ".done-";

const char* const STEP_CLEAR = "clearing the folder of the previous release";
const char* const STEP_JOURNAL = "writing the swap journal";
const char* const STEP_ASIDE = "moving the previous release aside";
const char* const STEP_COPY = "copying the new release into the server folder";
const char* const STEP_REMOVE_NEW = "removing the incomplete new release";
const char* const STEP_BACK = "moving the previous release back";

const char* phase_name(SwapPhase phase) {
    switch (phase) {
        case SwapPhase::Stopping:
            return "stopping";
        case SwapPhase::Copied:
            return "copied";
    }
    return "stopping";
}

bool exists(const std::string& path) {
    return path_exists(path);
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The names in a folder, sorted; none when it does not exist.
std::vector<std::string> entries_of(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    return line;
}

std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

std::string ServerSwap::journal_path(const Settings& settings) {
    return settings.DOCKER_PATH + "/" + JOURNAL_FILE;
}
std::string ServerSwap::previous_folder(const Settings& settings) {
    return settings.DOCKER_PATH + "/" + PREVIOUS_FOLDER;
}

ServerSwap::ServerSwap(const Settings& settings)
    : docker_path_(settings.DOCKER_PATH),
      server_(settings.DOCKER_PATH + "/server"),
      staging_(settings.DOCKER_PATH + "/temp_server"),
      previous_(previous_folder(settings)),
      tool_limit_(settings.time_limit(settings.HOST_TOOL_TIME_LIMIT)) {}

ProcessResult ServerSwap::tool(const std::string& step, const std::vector<std::string>& argv) const {
    ProcessOptions options;
    options.output = Output::Inherit;
    options.time_limit = tool_limit_;
    try {
        return run_process(argv, options);
    } catch (const std::exception& e) {
        throw SwapFailure(step, e.what());
    }
}

void ServerSwap::checked_tool(const std::string& step, const std::vector<std::string>& argv) const {
    const ProcessResult r = tool(step, argv);
    if (!r.ok()) throw SwapFailure(step, exit_text(command_line(argv), r));
}

void ServerSwap::write_journal(SwapPhase phase) {
    Json journal = Json::object();
    journal["phase"] = phase_name(phase);
    journal["staged"] = staged_;
    journal["aside"] = aside_;
    journal["versions"] = versions_text_;
    const std::string path = docker_path_ + "/" + JOURNAL_FILE;
    try {
        if (phase == SwapPhase::Stopping) {
            write_file_atomic(path, journal.dump(4), 0600);
        } else {
            // Replaced in one rename, but not synced: this is the one write while the
            // stack is down, and it needs no sync. After a kill the page cache holds
            // it; after a power loss that dropped it, the previous release (complete
            // aside) is restored, which is always safe.
            const std::string temporary = path + ".tmp";
            const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) throw std::runtime_error(errno_text(temporary));
            const std::string text = journal.dump(4);
            const bool written = write_all(fd, text.data(), text.size());
            ::close(fd);
            if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) throw std::runtime_error(errno_text(path));
        }
    } catch (const std::exception& e) {
        throw SwapFailure(STEP_JOURNAL, e.what());
    }
    phase_ = phase;
}

ServerSwap ServerSwap::begin(const Settings& settings, std::vector<std::string> previous_entries,
                             std::string versions_text) {
    ServerSwap swap(settings);
    if (exists(journal_path(settings)))
        throw SwapFailure(STEP_JOURNAL, "the journal of an unsettled swap is in the way");
    swap.previous_entries_ = std::move(previous_entries);
    swap.versions_text_ = std::move(versions_text);
    // As the stack's own folder it must exist; entering it fails as the stack down would.
    { const WorkingFolderGuard in_server(swap.server_); }
    swap.staged_ = entries_of(swap.staging_);
    // What will go aside: every entry the new release replaces that is there now. A
    // staged name outside this list is new, wherever a kill leaves it.
    std::vector<std::string> names = swap.previous_entries_;
    for (const std::string& name : swap.staged_)
        if (!contains(names, name)) names.push_back(name);
    for (const std::string& name : names)
        if (exists(swap.server_ + "/" + name)) swap.aside_.push_back(name);
    // Normally gone already (the start of every update run deletes it). Deleting it
    // here, with the stack still up, keeps that work out of the down time.
    if (exists(swap.previous_)) swap.checked_tool(STEP_CLEAR, {"rm", "-rf", swap.previous_});
    if (::mkdir(swap.previous_.c_str(), 0700) != 0) throw SwapFailure(STEP_CLEAR, errno_text(swap.previous_));
    swap.write_journal(SwapPhase::Stopping);
    return swap;
}

std::optional<ServerSwap> ServerSwap::interrupted(const Settings& settings) {
    ServerSwap swap(settings);
    // A journal whose replacement was cut short leaves its temporary file behind.
    for (const std::string& name : entries_of(settings.DOCKER_PATH))
        if (starts_with(name, (std::string(".") + JOURNAL_FILE + ".tmp").c_str()) ||
            name == std::string(JOURNAL_FILE) + ".tmp")
            ::unlink((settings.DOCKER_PATH + "/" + name).c_str());

    const std::string path = journal_path(settings);
    if (!exists(path)) {
        if (exists(swap.previous_)) (void)swap.tool(STEP_CLEAR, {"rm", "-rf", swap.previous_});
        return std::nullopt;
    }
    // Written atomically, so it is whole. Should it be unreadable all the same, the
    // previous release is restored (it stays aside until the journal is gone), taking
    // every staged name for new.
    try {
        const Json journal = Json::parse(read_file(path));
        const std::string phase = journal.at("phase").get<std::string>();
        swap.staged_ = journal.at("staged").get<std::vector<std::string>>();
        swap.aside_ = journal.at("aside").get<std::vector<std::string>>();
        swap.versions_text_ = journal.at("versions").get<std::string>();
        if (phase == "stopping")
            swap.phase_ = SwapPhase::Stopping;
        else if (phase == "copied" && !swap.versions_text_.empty())
            swap.phase_ = SwapPhase::Copied;
        else
            throw std::runtime_error("unknown phase");
    } catch (const std::exception&) {
        swap.phase_ = SwapPhase::Stopping;
        swap.staged_ = entries_of(swap.staging_);
        swap.aside_.clear();
        for (const std::string& name : entries_of(swap.previous_))
            if (!starts_with(name, PARTIAL_PREFIX) && !starts_with(name, DONE_PREFIX)) swap.aside_.push_back(name);
    }
    return swap;
}

void ServerSwap::copy_aside(const std::string& name) {
    const std::string partial = previous_ + "/" + PARTIAL_PREFIX + name;
    if (exists(partial)) checked_tool(STEP_ASIDE, {"rm", "-rf", partial});
    checked_tool(STEP_ASIDE, {"cp", "-a", server_ + "/" + name, partial});
    if (::rename(partial.c_str(), (previous_ + "/" + name).c_str()) != 0)
        throw SwapFailure(STEP_ASIDE, errno_text(partial));
}

// An entry the new release replaces as a whole is renamed aside (one rename, no
// copying while the stack is down). Where that is impossible (another file system, a
// mount point) it is copied aside and then cleared in place as the clean-up always
// did, a mount point itself staying. A folder that the new release is copied into
// (one of the package's that is not in the clean-up list) stays in place to be
// merged into, and a copy of it goes aside.
void ServerSwap::move_aside(const std::string& name, bool replaced_whole) {
    const std::string from = server_ + "/" + name;
    if (!replaced_whole) {
        copy_aside(name);
        return;
    }
    if (::rename(from.c_str(), (previous_ + "/" + name).c_str()) == 0) return;
    copy_aside(name);
    (void)tool(STEP_ASIDE, {"rm", "-rf", from});
}

std::optional<std::string> ServerSwap::replace_server_folder() {
    for (const std::string& name : aside_) {
        const std::string path = server_ + "/" + name;
        if (exists(path)) move_aside(name, contains(previous_entries_, name) || !is_directory(path));
    }

    const std::vector<std::string> copy = {"cp", "-r", staging_ + "/.", server_ + "/"};
    checked_tool(STEP_COPY, copy);
    write_journal(SwapPhase::Copied);

    const std::vector<std::string> remove = {"rm", "-rf", staging_};
    const ProcessResult removed = tool(STEP_COPY, remove);
    if (!removed.ok()) return exit_text(command_line(remove), removed);
    return std::nullopt;
}

// Renames a previous entry out of the way before deleting it, so that a kill during
// the deletion never leaves a part of it looking like a whole entry.
void ServerSwap::discard_aside(const std::string& name) {
    const std::string done = previous_ + "/" + DONE_PREFIX + name;
    if (exists(done)) checked_tool(STEP_BACK, {"rm", "-rf", done});
    if (::rename((previous_ + "/" + name).c_str(), done.c_str()) != 0) throw SwapFailure(STEP_BACK, errno_text(done));
    (void)tool(STEP_BACK, {"rm", "-rf", done});
}

void ServerSwap::put_back(const std::string& name) {
    const std::string from = previous_ + "/" + name;
    const std::string to = server_ + "/" + name;
    // Whatever stands there now (the new release's, or the original of an entry that
    // was copied aside) gives way; a mount point stays, emptied.
    if (exists(to)) (void)tool(STEP_BACK, {"rm", "-rf", to});
    if (!exists(to)) {
        if (::rename(from.c_str(), to.c_str()) == 0) return;
        checked_tool(STEP_BACK, {"cp", "-a", from, to});
    } else if (is_directory(to) && is_directory(from)) {
        checked_tool(STEP_BACK, {"cp", "-a", from + "/.", to + "/"});
    } else {
        throw SwapFailure(STEP_BACK, to + " cannot be removed");
    }
    discard_aside(name);
}

void ServerSwap::restore_previous_release() {
    // A staged name that was not to go aside was not there before: what stands there
    // now came with the copy.
    for (const std::string& name : staged_) {
        const std::string path = server_ + "/" + name;
        if (contains(aside_, name) || !exists(path)) continue;
        checked_tool(STEP_REMOVE_NEW, {"rm", "-rf", path});
    }
    // An entry still aside has not been put back yet; one no longer there has.
    for (const std::string& name : entries_of(previous_)) {
        if (starts_with(name, PARTIAL_PREFIX) || starts_with(name, DONE_PREFIX)) continue;
        put_back(name);
    }
    for (const std::string& name : entries_of(previous_)) (void)tool(STEP_BACK, {"rm", "-rf", previous_ + "/" + name});
}

SettledRelease ServerSwap::settle() {
    if (phase_ == SwapPhase::Copied) {
        // The staging folder has served; a kill may have left it half removed.
        if (exists(staging_)) (void)tool(STEP_COPY, {"rm", "-rf", staging_});
        return SettledRelease::New;
    }
    restore_previous_release();
    return SettledRelease::Previous;
}

void ServerSwap::finish() {
    ::unlink((docker_path_ + "/" + JOURNAL_FILE).c_str());
    if (exists(previous_)) (void)tool(STEP_CLEAR, {"rm", "-rf", previous_});
}

}  // namespace qvt
