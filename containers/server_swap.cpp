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

// Room for the journal's and the kept record's own writes and what the file system
// spends on its metadata, beyond the copies counted one by one.
constexpr uint64_t ROOM_MARGIN = 1024 * 1024;
constexpr uint64_t ROOM_MARGIN_INODES = 64;

bool exists(const std::string& path) {
    return path_exists(path);
}

void add_missing(std::vector<std::string>& names, const std::vector<std::string>& more) {
    for (const std::string& name : more)
        if (!has_name(names, name)) names.push_back(name);
}

std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

std::string ServerSwap::journal_path(const Settings& settings) {
    return SwapPaths(settings.DOCKER_PATH).journal;
}
std::string ServerSwap::previous_folder(const Settings& settings) {
    return SwapPaths(settings.DOCKER_PATH).kept;
}
std::string ServerSwap::aside_folder(const Settings& settings) {
    return SwapPaths(settings.DOCKER_PATH).aside;
}

ServerSwap::ServerSwap(const Settings& settings, SwapStepHook hook)
    : paths_(settings.DOCKER_PATH),
      steps_(settings, std::move(hook)),
      docker_path_(paths_.docker_path),
      server_(paths_.server),
      aside_folder_(paths_.aside),
      kept_(paths_.kept),
      source_(paths_.staging) {}

void ServerSwap::write_journal(SwapPhase phase) {
    SwapJournal journal{rollback_, phase, staged_, aside_, versions_text_, previous_versions_};
    steps_.announce("write", paths_.journal, phase == SwapPhase::Stopping ? "stopping" : "copied");
    try {
        // Synced both times: a "copied" mark that a power loss could drop after
        // versions.json went to disk would undo a recorded deploy.
        write_file_atomic(paths_.journal, swap_journal_text(journal), 0600);
    } catch (const std::exception& e) {
        throw SwapFailure(STEP_JOURNAL, e.what());
    }
    phase_ = phase;
}

void ServerSwap::start(const std::vector<std::string>& previous_entries) {
    if (exists(paths_.journal)) throw SwapFailure(STEP_JOURNAL, "the journal of an unsettled swap is in the way");
    // As the stack's own folder it must exist; entering it fails as the stack down would.
    { const WorkingFolderGuard in_server(server_); }
    previous_entries_ = previous_entries;
    // What will go aside: every entry the new release replaces that is there now. A
    // new name outside this list is new, wherever a kill leaves it.
    std::vector<std::string> names = previous_entries_;
    add_missing(names, staged_);
    for (const std::string& name : names)
        if (exists(server_ + "/" + name)) aside_.push_back(name);
    // A record of the earlier version does not list the kept entries: they are what its
    // folder holds now, before anything moves, so that even a journal that turns out
    // unusable leaves the entries of the kept release known.
    if (std::optional<KeptRecord> record = read_kept_record(paths_); record && !record->entries && is_folder(kept_)) {
        record->entries = folder_entries(kept_);
        steps_.announce("write", paths_.record);
        try {
            write_kept_record(paths_, *record);
        } catch (const std::exception& e) {
            throw SwapFailure(STEP_KEEP, e.what());
        }
    }
    // Left only by a swap killed before its journal was written; empty.
    if (exists(aside_folder_)) steps_.checked_tool(STEP_CLEAR, {"rm", "-rf", aside_folder_});
    steps_.mkdir(STEP_CLEAR, aside_folder_, 0700);
    write_journal(SwapPhase::Stopping);
}

ServerSwap ServerSwap::begin(const Settings& settings, std::vector<std::string> previous_entries,
                             std::string versions_text, SwapStepHook hook) {
    ServerSwap swap(settings, std::move(hook));
    swap.versions_text_ = std::move(versions_text);
    // Kept with the previous release; without it, that release is kept but offered
    // to no rollback.
    try {
        swap.previous_versions_ = read_file(settings.DOCKER_PATH + "/versions.json");
    } catch (const std::exception&) {
    }
    swap.staged_ = folder_entries(swap.source_);
    // With the stack still up: the staged tree goes to disk now, every file and folder
    // and the staging folder's own name, so that inside the window only what the swap
    // itself changes needs syncing. (Its renames carry no data: a file whose data never
    // reached the disk would come back empty under its new name after a power cut.)
    if (exists(swap.source_)) {
        try {
            sync_tree(swap.source_);
            sync_folder(swap.docker_path_);
        } catch (const std::exception& e) {
            throw SwapFailure(STEP_SYNC_STAGED, e.what());
        }
    }
    swap.start(previous_entries);
    return swap;
}

ServerSwap ServerSwap::begin_rollback(const Settings& settings, std::string current_versions_text, SwapStepHook hook) {
    ServerSwap swap(settings, std::move(hook));
    swap.rollback_ = true;
    swap.source_ = swap.kept_;
    if (exists(swap.paths_.journal)) throw SwapFailure(STEP_JOURNAL, "the journal of an unsettled swap is in the way");
    const std::optional<KeptRecord> record = read_kept_record(swap.paths_);
    if (!record || !is_folder(swap.kept_)) throw SwapFailure(STEP_KEPT, "there is no previous release");
    if (const auto missing = missing_kept_entry(swap.paths_, *record))
        throw SwapFailure(STEP_KEPT, incomplete_kept_release_text(swap.paths_, *missing));
    swap.versions_text_ = record->versions_text;
    swap.previous_versions_ = std::move(current_versions_text);
    swap.staged_ = folder_entries(swap.kept_);
    // The current release goes as a whole: its package entries, the names the kept
    // one brings back, and those it brought along when it came.
    std::vector<std::string> replaced = server_cleanup_list();
    add_missing(replaced, swap.staged_);
    add_missing(replaced, record->brought);
    swap.start(replaced);
    return swap;
}

bool ServerSwap::merged(const std::string& name) const {
    // A folder of the server folder that the new release has too but does not replace
    // as a whole stays in place and is merged into, as the plain copy always did.
    return !rollback_ && has_name(staged_, name) && !has_name(previous_entries_, name) &&
           is_folder(server_ + "/" + name);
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

// A copy goes aside under a temporary name and counts as aside once it is complete and
// durable under its own name.
void ServerSwap::copy_aside(const std::string& name) {
    const std::string partial = aside_folder_ + "/" + PARTIAL_PREFIX + name;
    if (exists(partial)) steps_.checked_tool(STEP_ASIDE, {"rm", "-rf", partial});
    steps_.copy(STEP_ASIDE, {"cp", "-a", server_ + "/" + name, partial}, partial);
    // Synced by the rename: the copy counts as aside before its original is cleared.
    if (!steps_.rename(partial, aside_folder_ + "/" + name)) throw SwapFailure(STEP_ASIDE, errno_text(partial));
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
    if (steps_.rename(from, aside_folder_ + "/" + name)) return;
    copy_aside(name);
    steps_.clear(STEP_ASIDE, from);
}

// A new entry is renamed into the server folder (the staging folder is its sibling,
// so one file system); one that meets a folder still standing there is merged into
// it, and where a rename is not possible it is copied: what `cp -r` of the staging
// folder's content gives, either way. A copy is durable before the "copied" mark.
void ServerSwap::put_in_place(const std::string& name) {
    const std::string from = source_ + "/" + name;
    const std::string to = server_ + "/" + name;
    if (!exists(to) && steps_.rename(from, to)) return;
    steps_.copy(STEP_COPY, {"cp", "-r", from, server_ + "/"}, to);
}

std::optional<std::string> ServerSwap::replace_server_folder() {
    if (phase_ != SwapPhase::Stopping || !unreadable_.empty())
        throw SwapFailure(STEP_COPY, "the swap is not at its start");
    for (const std::string& name : aside_) {
        const std::string path = server_ + "/" + name;
        if (exists(path)) move_aside(name, !merged(name));
    }
    for (const std::string& name : staged_) put_in_place(name);
    // Every rename and copy above is durable already (each synced where it landed), so
    // the mark that makes the new release count is written right away.
    write_journal(SwapPhase::Copied);

    // From here on the new release stands: nothing may lead to a restore.
    if (rollback_) return std::nullopt;
    return steps_.failure_of(STEP_COPY, {"rm", "-rf", source_});
}

}  // namespace qvt
