#include "containers/server_swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "containers/server_package.h"
#include "platform/files.h"

namespace qvt {

namespace fs = std::filesystem;

namespace {

const char* const JOURNAL_FILE = ".server_swap.json";
const char* const ASIDE_FOLDER = ".server_aside";
const char* const KEPT_FOLDER = ".server_previous";
const char* const KEPT_RECORD = ".server_previous.json";
// A kept release on its way out: renamed first, so that a kill while it is deleted
// never leaves a part of it looking like the kept release.
const char* const KEPT_DISCARDED = ".server_previous.old";
// Names inside the aside folder that are not (yet, or any more) a complete previous
// entry: a copy in progress, and one already put back.
const char* const PARTIAL_PREFIX = ".partial-";
const char* const DONE_PREFIX = ".done-";
// Room for the journal's and the kept record's own writes and what the file system
// spends on its metadata, beyond the copies counted one by one.
constexpr uint64_t ROOM_MARGIN = 1024 * 1024;
constexpr uint64_t ROOM_MARGIN_INODES = 64;

const char* const STEP_CLEAR = "clearing the aside folder of the swap";
const char* const STEP_JOURNAL = "writing the swap journal";
const char* const STEP_SYNC_STAGED = "making the staged release durable";
const char* const STEP_ASIDE = "moving the previous release aside";
const char* const STEP_COPY = "putting the new release into the server folder";
const char* const STEP_SYNC_NEW = "making the new release durable";
const char* const STEP_REMOVE_NEW = "removing the incomplete new release";
const char* const STEP_BACK = "moving the previous release back";
const char* const STEP_KEEP = "keeping the previous release";
const char* const STEP_KEPT = "taking the kept previous release";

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

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

void add_missing(std::vector<std::string>& names, const std::vector<std::string>& more) {
    for (const std::string& name : more)
        if (!contains(names, name)) names.push_back(name);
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

// A name read back from a file of ours becomes a path below the server folder: only
// one plain entry name may, never one that is empty, "." or "..", or reaches into
// another folder.
bool plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::vector<std::string> names_in(const Json& document, const char* key) {
    const Json& list = document.at(key);
    if (!list.is_array()) throw std::runtime_error(std::string("its ") + key + " is not a list of names");
    std::vector<std::string> names;
    for (const Json& name : list) {
        if (!name.is_string() || !plain_name(name.get<std::string>()))
            throw std::runtime_error(std::string("its ") + key + " hold a name that is not a plain entry name");
        names.push_back(name.get<std::string>());
    }
    return names;
}

std::string text_in(const Json& document, const char* key) {
    const Json& text = document.at(key);
    if (!text.is_string()) throw std::runtime_error(std::string("its ") + key + " is not a text");
    return text.get<std::string>();
}

// One of our own small state files, read as outside input: its failure texts never
// quote its bytes, and it may not nest (our files never do).
Json read_state_file(const std::string& path) {
    const std::optional<std::string> text = qvt::read_state_file(path, STATE_FILE_MAX_BYTES);
    if (!text) throw std::runtime_error("it is not there");
    try {
        const Json document = Json::parse(*text, [](int depth, Json::parse_event_t, Json&) {
            if (depth > 2) throw std::runtime_error("nested too deep");
            return true;
        });
        if (!document.is_object()) throw std::runtime_error("not an object");
        return document;
    } catch (const std::exception&) {
        throw std::runtime_error("it is not a JSON document of the expected form");
    }
}

struct KeptRecord {
    std::string versions_text;
    std::vector<std::string> brought;  // names the release after it brought along
};

std::optional<KeptRecord> read_kept_record(const std::string& docker_path) {
    try {
        const Json record = read_state_file(docker_path + "/" + KEPT_RECORD);
        KeptRecord kept{text_in(record, "versions"), names_in(record, "brought")};
        if (kept.versions_text.empty()) return std::nullopt;
        return kept;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::string ServerSwap::journal_path(const Settings& settings) {
    return settings.DOCKER_PATH + "/" + JOURNAL_FILE;
}
std::string ServerSwap::previous_folder(const Settings& settings) {
    return settings.DOCKER_PATH + "/" + KEPT_FOLDER;
}
std::string ServerSwap::aside_folder(const Settings& settings) {
    return settings.DOCKER_PATH + "/" + ASIDE_FOLDER;
}

std::optional<KeptRelease> kept_release(const Settings& settings) {
    const std::string folder = ServerSwap::previous_folder(settings);
    if (exists(ServerSwap::journal_path(settings)) || !is_directory(folder)) return std::nullopt;
    std::optional<KeptRecord> record = read_kept_record(settings.DOCKER_PATH);
    if (!record) return std::nullopt;
    return KeptRelease{folder, std::move(record->versions_text)};
}

ServerSwap::ServerSwap(const Settings& settings)
    : docker_path_(settings.DOCKER_PATH),
      server_(settings.DOCKER_PATH + "/server"),
      aside_folder_(aside_folder(settings)),
      kept_(previous_folder(settings)),
      tool_limit_(settings.time_limit(settings.HOST_TOOL_TIME_LIMIT)),
      source_(settings.DOCKER_PATH + "/temp_server") {}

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
    journal["kind"] = rollback_ ? "rollback" : "deploy";
    journal["phase"] = phase_name(phase);
    journal["staged"] = staged_;
    journal["aside"] = aside_;
    journal["versions"] = versions_text_;
    journal["previous"] = previous_versions_;
    try {
        // Synced both times: a "copied" mark that a power loss could drop after
        // versions.json went to disk would undo a recorded deploy.
        write_file_atomic(docker_path_ + "/" + JOURNAL_FILE, journal.dump(4), 0600);
    } catch (const std::exception& e) {
        throw SwapFailure(STEP_JOURNAL, e.what());
    }
    phase_ = phase;
}

void ServerSwap::start(const std::vector<std::string>& previous_entries) {
    if (exists(docker_path_ + "/" + JOURNAL_FILE))
        throw SwapFailure(STEP_JOURNAL, "the journal of an unsettled swap is in the way");
    // As the stack's own folder it must exist; entering it fails as the stack down would.
    { const WorkingFolderGuard in_server(server_); }
    previous_entries_ = previous_entries;
    // What will go aside: every entry the new release replaces that is there now. A
    // new name outside this list is new, wherever a kill leaves it.
    std::vector<std::string> names = previous_entries_;
    add_missing(names, staged_);
    for (const std::string& name : names)
        if (exists(server_ + "/" + name)) aside_.push_back(name);
    // Left only by a swap killed before its journal was written; empty.
    if (exists(aside_folder_)) checked_tool(STEP_CLEAR, {"rm", "-rf", aside_folder_});
    if (::mkdir(aside_folder_.c_str(), 0700) != 0) throw SwapFailure(STEP_CLEAR, errno_text(aside_folder_));
    write_journal(SwapPhase::Stopping);
}

ServerSwap ServerSwap::begin(const Settings& settings, std::vector<std::string> previous_entries,
                             std::string versions_text) {
    ServerSwap swap(settings);
    swap.versions_text_ = std::move(versions_text);
    // Kept with the previous release; without it, that release is kept but offered
    // to no rollback.
    try {
        swap.previous_versions_ = read_file(settings.DOCKER_PATH + "/versions.json");
    } catch (const std::exception&) {
    }
    swap.staged_ = entries_of(swap.source_);
    // With the stack still up: the staged tree goes to disk now, so that inside the
    // window only what the swap itself writes needs syncing.
    if (exists(swap.source_)) {
        try {
            sync_file_system(swap.source_);
        } catch (const std::exception& e) {
            throw SwapFailure(STEP_SYNC_STAGED, e.what());
        }
    }
    swap.start(previous_entries);
    return swap;
}

ServerSwap ServerSwap::begin_rollback(const Settings& settings, std::string current_versions_text) {
    ServerSwap swap(settings);
    swap.rollback_ = true;
    swap.source_ = swap.kept_;
    if (exists(journal_path(settings)))
        throw SwapFailure(STEP_JOURNAL, "the journal of an unsettled swap is in the way");
    const std::optional<KeptRecord> record = read_kept_record(settings.DOCKER_PATH);
    if (!record || !is_directory(swap.kept_)) throw SwapFailure(STEP_KEPT, "there is no previous release");
    swap.versions_text_ = record->versions_text;
    swap.previous_versions_ = std::move(current_versions_text);
    swap.staged_ = entries_of(swap.kept_);
    // The current release goes as a whole: its package entries, the names the kept
    // one brings back, and those it brought along when it came.
    std::vector<std::string> replaced = server_cleanup_list();
    add_missing(replaced, swap.staged_);
    add_missing(replaced, record->brought);
    swap.start(replaced);
    return swap;
}

std::optional<ServerSwap> ServerSwap::interrupted(const Settings& settings, const VersionsCheck& check_versions) {
    ServerSwap swap(settings);
    // A journal or record whose replacement was cut short leaves its temporary file
    // behind, and a discarded kept release may be half deleted: neither is anything.
    for (const std::string& name : entries_of(settings.DOCKER_PATH))
        if (starts_with(name, std::string(".") + JOURNAL_FILE + ".tmp") ||
            starts_with(name, std::string(".") + KEPT_RECORD + ".tmp"))
            ::unlink((settings.DOCKER_PATH + "/" + name).c_str());
    const std::string discarded = settings.DOCKER_PATH + "/" + KEPT_DISCARDED;
    if (exists(discarded)) (void)swap.tool(STEP_KEEP, {"rm", "-rf", discarded});

    const std::string path = journal_path(settings);
    if (!exists(path)) {
        // Only a swap killed before its journal was written leaves it, empty.
        if (exists(swap.aside_folder_)) (void)swap.tool(STEP_CLEAR, {"rm", "-rf", swap.aside_folder_});
        return std::nullopt;
    }
    // The program's earlier version set entries aside in the folder that now holds the
    // kept release, and wrote no record beside it. (A kill between the kept release's
    // rename and its record leaves the same picture; moving it back is harmless then,
    // since finish() renames it again.)
    if (!exists(swap.aside_folder_) && is_directory(swap.kept_) &&
        !exists(settings.DOCKER_PATH + "/" + KEPT_RECORD))
        ::rename(swap.kept_.c_str(), swap.aside_folder_.c_str());
    // Written atomically and synced, so it is whole. Should it be unusable all the
    // same, nothing is deleted by what it says: only what stands aside goes back.
    try {
        const Json journal = read_state_file(path);
        // The earlier version's journal has neither kind nor previous versions.
        const std::string kind = journal.contains("kind") ? text_in(journal, "kind") : "deploy";
        const std::string phase = text_in(journal, "phase");
        if (kind != "deploy" && kind != "rollback") throw std::runtime_error("its kind is unknown");
        swap.rollback_ = kind == "rollback";
        if (swap.rollback_) swap.source_ = swap.kept_;
        swap.staged_ = names_in(journal, "staged");
        swap.aside_ = names_in(journal, "aside");
        swap.versions_text_ = text_in(journal, "versions");
        swap.previous_versions_ = journal.contains("previous") ? text_in(journal, "previous") : "";
        try {
            check_versions(swap.versions_text_);
        } catch (const std::exception&) {
            throw std::runtime_error("its versions are not a versions document");
        }
        if (phase == "stopping")
            swap.phase_ = SwapPhase::Stopping;
        else if (phase == "copied")
            swap.phase_ = SwapPhase::Copied;
        else
            throw std::runtime_error("its phase is unknown");
    } catch (const std::exception& e) {
        swap.unreadable_ = e.what();
        swap.phase_ = SwapPhase::Stopping;
        swap.staged_.clear();
        swap.aside_.clear();
        swap.versions_text_.clear();
    }
    return swap;
}

bool ServerSwap::merged(const std::string& name) const {
    // A folder of the server folder that the new release has too but does not replace
    // as a whole stays in place and is merged into, as the plain copy always did.
    return !rollback_ && contains(staged_, name) && !contains(previous_entries_, name) &&
           is_directory(server_ + "/" + name);
}

Room ServerSwap::room_needed(uint64_t block_size) const {
    auto whole_blocks = [block_size](uint64_t bytes) {
        return block_size ? (bytes + block_size - 1) / block_size * block_size : bytes;
    };
    // The journal is written once more, beside the one there until the rename, and so
    // is the kept record; both hold the names and the two versions texts (escaped: at
    // most twice as long).
    uint64_t record = 2 * (versions_text_.size() + previous_versions_.size()) + 256;
    for (const std::string& name : staged_) record += 2 * name.size() + 16;
    for (const std::string& name : aside_) record += 2 * name.size() + 16;
    Room room{ROOM_MARGIN + 4 * whole_blocks(record), ROOM_MARGIN_INODES};
    // Copied aside, not renamed: a folder merged into, and an entry on another mount
    // (another file system, or a bind mount of this one: a rename fails either way).
    for (const std::string& name : aside_) {
        const std::string path = server_ + "/" + name;
        if (merged(name) || !same_mount(path, aside_folder_)) room += tree_room(path, block_size);
    }
    // Copied in: into a merged folder, and from another mount.
    for (const std::string& name : staged_) {
        const std::string from = source_ + "/" + name;
        if (merged(name) || !same_mount(from, server_)) room += tree_room(from, block_size);
    }
    return room;
}

void ServerSwap::copy_aside(const std::string& name) {
    const std::string partial = aside_folder_ + "/" + PARTIAL_PREFIX + name;
    if (exists(partial)) checked_tool(STEP_ASIDE, {"rm", "-rf", partial});
    checked_tool(STEP_ASIDE, {"cp", "-a", server_ + "/" + name, partial});
    if (::rename(partial.c_str(), (aside_folder_ + "/" + name).c_str()) != 0)
        throw SwapFailure(STEP_ASIDE, errno_text(partial));
}

// Clears an entry of the server folder whose copy is aside. A mount point cannot go
// itself: emptied, it counts as cleared.
void ServerSwap::remove_in_place(const std::string& step, const std::string& path) const {
    const std::vector<std::string> argv = {"rm", "-rf", path};
    const ProcessResult r = tool(step, argv);
    if (r.ok() || !exists(path)) return;
    if (is_directory(path) && entries_of(path).empty()) return;
    throw SwapFailure(step, exit_text(command_line(argv), r));
}

// An entry the new release replaces as a whole is renamed aside (one rename, no
// copying while the stack is down). Where that is impossible (another file system, a
// mount point) it is copied aside and then cleared in place. A folder that is merged
// into stays in place, and a copy of it goes aside.
void ServerSwap::move_aside(const std::string& name, bool replaced_whole) {
    const std::string from = server_ + "/" + name;
    if (!replaced_whole) {
        copy_aside(name);
        return;
    }
    if (::rename(from.c_str(), (aside_folder_ + "/" + name).c_str()) == 0) return;
    copy_aside(name);
    remove_in_place(STEP_ASIDE, from);
}

// A new entry is renamed into the server folder (the staging folder is its sibling,
// so one file system); one that meets a folder still standing there is merged into
// it, and where a rename is not possible it is copied: what `cp -r` of the staging
// folder's content gives, either way.
void ServerSwap::put_in_place(const std::string& name) {
    const std::string from = source_ + "/" + name;
    const std::string to = server_ + "/" + name;
    if (!exists(to) && ::rename(from.c_str(), to.c_str()) == 0) return;
    checked_tool(STEP_COPY, {"cp", "-r", from, server_ + "/"});
}

std::optional<std::string> ServerSwap::replace_server_folder() {
    if (phase_ != SwapPhase::Stopping || !unreadable_.empty())
        throw SwapFailure(STEP_COPY, "the swap is not at its start");
    for (const std::string& name : aside_) {
        const std::string path = server_ + "/" + name;
        if (exists(path)) move_aside(name, !merged(name));
    }
    for (const std::string& name : staged_) put_in_place(name);
    // The renames, and the copies of merged folders, go to disk before the mark.
    try {
        sync_file_system(server_);
    } catch (const std::exception& e) {
        throw SwapFailure(STEP_SYNC_NEW, e.what());
    }
    write_journal(SwapPhase::Copied);

    // From here on the new release stands: nothing may lead to a restore.
    if (rollback_) return std::nullopt;
    const std::vector<std::string> remove = {"rm", "-rf", source_};
    try {
        const ProcessResult removed = tool(STEP_COPY, remove);
        if (!removed.ok()) return exit_text(command_line(remove), removed);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// Renames a previous entry out of the way before deleting it, so that a kill during
// the deletion never leaves a part of it looking like a whole entry. Deleting it is
// tidying only: what is left goes with the aside folder.
void ServerSwap::discard_aside(const std::string& name) {
    const std::string done = aside_folder_ + "/" + DONE_PREFIX + name;
    if (exists(done)) checked_tool(STEP_BACK, {"rm", "-rf", done});
    if (::rename((aside_folder_ + "/" + name).c_str(), done.c_str()) != 0)
        throw SwapFailure(STEP_BACK, errno_text(done));
    try {
        (void)tool(STEP_BACK, {"rm", "-rf", done});
    } catch (const SwapFailure&) {
    }
}

// A new entry that was not to replace anything: renamed in, it returns where it came
// from; copied in (or part of it), it goes.
void ServerSwap::return_new_entry(const std::string& name) {
    const std::string in_place = server_ + "/" + name;
    const std::string from = source_ + "/" + name;
    if (!exists(in_place)) return;
    if (!exists(from) && ::rename(in_place.c_str(), from.c_str()) == 0) return;
    checked_tool(STEP_REMOVE_NEW, {"rm", "-rf", in_place});
}

void ServerSwap::put_back(const std::string& name) {
    const std::string from = aside_folder_ + "/" + name;
    const std::string to = server_ + "/" + name;
    // Whatever stands there now gives way: the new release's entry returns where it
    // came from when it was renamed in; a copy, or the original of an entry that was
    // copied aside, goes; a mount point stays, emptied.
    if (exists(to)) {
        const std::string source = source_ + "/" + name;
        const bool renamed_in = unreadable_.empty() && contains(staged_, name) && !exists(source);
        if (!renamed_in || ::rename(to.c_str(), source.c_str()) != 0) remove_in_place(STEP_BACK, to);
    }
    if (!exists(to)) {
        if (::rename(from.c_str(), to.c_str()) == 0) return;
        checked_tool(STEP_BACK, {"cp", "-a", from, to});
    } else {
        checked_tool(STEP_BACK, {"cp", "-a", from + "/.", to + "/"});
    }
    discard_aside(name);
}

void ServerSwap::restore_previous_release() {
    if (phase_ != SwapPhase::Stopping)
        throw SwapFailure(STEP_BACK, "the new release is already completely in place");
    // A new name that was not to go aside was not there before.
    if (unreadable_.empty())
        for (const std::string& name : staged_)
            if (!contains(aside_, name)) return_new_entry(name);
    // An entry still aside has not been put back yet; one no longer there has.
    for (const std::string& name : entries_of(aside_folder_)) {
        if (starts_with(name, PARTIAL_PREFIX) || starts_with(name, DONE_PREFIX)) continue;
        put_back(name);
    }
}

SettledRelease ServerSwap::settle() {
    if (phase_ == SwapPhase::Copied) {
        // The staging folder has served; a kill may have left it half removed.
        if (!rollback_ && exists(source_)) {
            try {
                (void)tool(STEP_COPY, {"rm", "-rf", source_});
            } catch (const SwapFailure&) {
            }
        }
        return SettledRelease::New;
    }
    restore_previous_release();
    return SettledRelease::Previous;
}

// The aside folder becomes the kept release, the one kept before goes. Each step can
// be repeated after a kill: the journal ("copied") stays until the last.
void ServerSwap::keep_aside_as_previous() {
    const std::string discarded = docker_path_ + "/" + KEPT_DISCARDED;
    if (exists(aside_folder_)) {
        if (exists(discarded)) checked_tool(STEP_KEEP, {"rm", "-rf", discarded});
        if (exists(kept_) && ::rename(kept_.c_str(), discarded.c_str()) != 0)
            throw SwapFailure(STEP_KEEP, errno_text(kept_));
        if (::rename(aside_folder_.c_str(), kept_.c_str()) != 0) throw SwapFailure(STEP_KEEP, errno_text(kept_));
    }
    Json record = Json::object();
    record["versions"] = previous_versions_;
    record["brought"] = staged_;
    try {
        write_file_atomic(docker_path_ + "/" + KEPT_RECORD, record.dump(4), 0600);
    } catch (const std::exception& e) {
        throw SwapFailure(STEP_KEEP, e.what());
    }
    if (exists(discarded)) {
        try {
            (void)tool(STEP_KEEP, {"rm", "-rf", discarded});
        } catch (const SwapFailure&) {
        }
    }
}

void ServerSwap::finish() {
    if (phase_ == SwapPhase::Copied && unreadable_.empty()) {
        keep_aside_as_previous();
    } else if (exists(aside_folder_)) {
        // Everything in it is back in place; what is left are copies.
        try {
            (void)tool(STEP_CLEAR, {"rm", "-rf", aside_folder_});
        } catch (const SwapFailure&) {
        }
    }
    ::unlink((docker_path_ + "/" + JOURNAL_FILE).c_str());
}

}  // namespace qvt
