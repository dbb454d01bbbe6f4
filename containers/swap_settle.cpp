// The end of a swap: settling one that a killed run left (from its journal, or
// without trusting a journal that cannot be used), restoring the previous release
// after a failed exchange, and finishing (the aside entries become the kept release).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "containers/server_swap.h"
#include "platform/files.h"

namespace qvt {

namespace fs = std::filesystem;

namespace {

bool exists(const std::string& path) {
    return path_exists(path);
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The entries of the aside folder that are complete: neither a copy in progress nor
// one already put back.
std::vector<std::string> complete_entries(const std::string& aside) {
    std::vector<std::string> names;
    for (const std::string& name : folder_entries(aside))
        if (!starts_with(name, PARTIAL_PREFIX) && !starts_with(name, DONE_PREFIX)) names.push_back(name);
    return names;
}

}  // namespace

std::optional<ServerSwap> ServerSwap::interrupted(const Settings& settings, const VersionsCheck& check_versions,
                                                  SwapStepHook hook) {
    ServerSwap swap(settings, std::move(hook));
    const SwapPaths& paths = swap.paths_;
    // A state file whose replacement was cut short (the journal, the kept record,
    // versions.json, the hold, status.json) leaves its temporary file behind: it is
    // nothing.
    remove_atomic_leftovers_in(paths.docker_path);

    if (!exists(paths.journal)) {
        // A discarded kept release half deleted, and what a swap killed before its
        // journal was written leaves (an empty aside folder).
        if (exists(paths.discarded)) swap.steps_.tidy(STEP_KEEP, paths.discarded);
        if (exists(swap.aside_folder_)) swap.steps_.tidy(STEP_CLEAR, swap.aside_folder_);
        return std::nullopt;
    }
    const JournalReading reading = read_swap_journal(paths.journal, check_versions);
    swap.settling_ = settling_of(reading);
    swap.record_ = read_kept_record(paths);
    // The program's earlier version set entries aside in the folder that now holds the
    // kept release, and wrote no record beside it. (A kill between the kept release's
    // rename and its record leaves the same picture; moving it back is harmless then,
    // since finish() renames it again.)
    if (!exists(swap.aside_folder_) && is_folder(swap.kept_) && !exists(paths.record))
        swap.steps_.rename(swap.kept_, swap.aside_folder_);
    if (exists(paths.discarded)) {
        if (reading.journal) {
            // A completed swap was replacing the kept release; finish() goes on.
            swap.steps_.tidy(STEP_KEEP, paths.discarded);
        } else if (!exists(swap.kept_)) {
            // Nothing goes by what an unusable journal says: the release kept before
            // comes back (unoffered: its record went first).
            swap.steps_.rename(paths.discarded, swap.kept_);
        }
    }

    if (reading.journal) {
        const SwapJournal& journal = *reading.journal;
        swap.rollback_ = journal.rollback;
        swap.phase_ = journal.phase;
        swap.staged_ = journal.staged;
        swap.aside_ = journal.aside;
        swap.versions_text_ = journal.versions;
        swap.previous_versions_ = journal.previous;
    } else {
        swap.unreadable_ = reading.unusable;
        swap.known_rollback_ = reading.rollback;
        swap.rollback_ = reading.rollback.value_or(false);
    }
    if (swap.rollback_) swap.source_ = swap.kept_;
    return swap;
}

// Brings a complete aside entry back into the server folder, where nothing (or only an
// emptied mount point) stands now, and lets its copy aside go.
void ServerSwap::bring_back(const std::string& name) {
    const std::string from = aside_folder_ + "/" + name;
    const std::string to = server_ + "/" + name;
    if (!exists(to)) {
        if (steps_.rename(from, to)) return;
        steps_.copy(STEP_BACK, {"cp", "-a", from, to}, to);
    } else {
        steps_.copy(STEP_BACK, {"cp", "-a", from + "/.", to + "/"}, to);
    }
    discard_aside(name);
}

// With a usable journal: whatever stands where a previous entry returns gives way. The
// new release's entry returns where it came from when it was renamed in (its only
// copy: never deleted); a copy, or the original of an entry that was copied aside,
// goes; a mount point stays, emptied.
void ServerSwap::put_back(const std::string& name) {
    const std::string to = server_ + "/" + name;
    if (exists(to)) {
        const std::string source = source_ + "/" + name;
        if (has_name(staged_, name) && !exists(source)) {
            if (!steps_.rename(to, source)) throw SwapFailure(STEP_BACK, errno_text(to));
        } else {
            steps_.clear(STEP_BACK, to);
        }
    }
    bring_back(name);
}

// Where an entry standing in the server folder may have come from, when the journal
// cannot say: the folder of its kind of swap when at least that could be read;
// otherwise the kept release, for a name its record lists (a rollback takes those; a
// deploy leaves the kept release alone), then the staging folder.
std::vector<std::string> ServerSwap::homes_of(const std::string& name) const {
    if (known_rollback_) return {*known_rollback_ ? kept_ : paths_.staging};
    std::vector<std::string> homes;
    if (!record_ || !record_->entries || has_name(*record_->entries, name)) homes.push_back(kept_);
    homes.push_back(paths_.staging);
    return homes;
}

// Without a usable journal, an entry standing where a previous one returns may be the
// new release's only copy: it returns to a home where its name is free, or goes only
// when it holds nothing that the entry aside or a home lacks (an original whose copy
// aside was complete, a merge of both releases, a copy). Otherwise nothing is moved.
void ServerSwap::give_way(const std::string& name) {
    const std::string in_place = server_ + "/" + name;
    std::vector<std::string> copies = {aside_folder_ + "/" + name};
    for (const std::string& home : homes_of(name)) {
        const std::string there = home + "/" + name;
        if (exists(there)) {
            copies.push_back(there);
            continue;
        }
        // A deploy's staging folder is gone once its release was in place.
        if (!exists(home)) {
            try {
                steps_.mkdir(STEP_BACK, home, home == kept_ ? 0700 : 0755);
            } catch (const SwapFailure&) {
                if (!is_folder(home)) continue;
                throw;
            }
        }
        if (steps_.rename(in_place, there)) return;
    }
    if (holds_only_copies(in_place, copies)) {
        steps_.clear(STEP_BACK, in_place);
        return;
    }
    throw SwapFailure(STEP_BACK, in_place + " holds what " + copies.front() +
                                     " lacks and the journal cannot say where it belongs; both are left as they are");
}

// With a journal that cannot be used, nothing is decided by the names it holds. What
// stands aside is the release that was running (only its entries ever go there):
// each complete entry returns, and what stood in its place gives way without being
// deleted. Entries of the kept release that a rollback brought in go back to it.
void ServerSwap::restore_without_journal() {
    for (const std::string& name : complete_entries(aside_folder_)) {
        if (exists(server_ + "/" + name)) give_way(name);
        bring_back(name);
    }
    if (known_rollback_ == false || !record_ || !record_->entries || !is_folder(kept_)) return;
    for (const std::string& name : *record_->entries) {
        const std::string in_place = server_ + "/" + name;
        const std::string home = kept_ + "/" + name;
        if (exists(in_place) && !exists(home) && !steps_.rename(in_place, home))
            throw SwapFailure(STEP_BACK, errno_text(in_place));
    }
}

// Renames a previous entry out of the way before deleting it, so that a kill during
// the deletion never leaves a part of it looking like a whole entry. Its copy is back
// in place; deleting it is tidying only: what is left goes with the aside folder.
void ServerSwap::discard_aside(const std::string& name) {
    const std::string done = aside_folder_ + "/" + DONE_PREFIX + name;
    if (exists(done)) steps_.checked_tool(STEP_BACK, {"rm", "-rf", done});
    if (!steps_.rename(aside_folder_ + "/" + name, done)) throw SwapFailure(STEP_BACK, errno_text(done));
    steps_.tidy(STEP_BACK, done);
}

// A new entry that was not to replace anything: renamed in, it returns where it came
// from (its only copy); copied in (or part of it), it goes.
void ServerSwap::return_new_entry(const std::string& name) {
    const std::string in_place = server_ + "/" + name;
    const std::string from = source_ + "/" + name;
    if (!exists(in_place)) return;
    if (!exists(from)) {
        if (!steps_.rename(in_place, from)) throw SwapFailure(STEP_REMOVE_NEW, errno_text(in_place));
        return;
    }
    steps_.checked_tool(STEP_REMOVE_NEW, {"rm", "-rf", in_place});
}

void ServerSwap::restore_previous_release() {
    if (phase_ != SwapPhase::Stopping) throw SwapFailure(STEP_BACK, "the new release is already completely in place");
    if (!unreadable_.empty()) {
        restore_without_journal();
        return;
    }
    // A new name that was not to go aside was not there before.
    for (const std::string& name : staged_)
        if (!has_name(aside_, name)) return_new_entry(name);
    // An entry still aside has not been put back yet; one no longer there has.
    for (const std::string& name : complete_entries(aside_folder_)) put_back(name);
}

SettledRelease ServerSwap::settle() {
    if (settling_.release == SettledRelease::New) {
        // The staging folder has served; a kill may have left it half removed.
        if (!rollback_ && exists(source_)) steps_.tidy(STEP_COPY, source_);
        return SettledRelease::New;
    }
    restore_previous_release();
    return SettledRelease::Previous;
}

// The aside folder becomes the kept release, the one kept before goes. Each step can
// be repeated after a kill: the journal ("copied") stays until the last. The record
// goes first and comes last, so that no kill leaves a record beside a folder it does
// not describe.
void ServerSwap::keep_aside_as_previous() {
    const std::string& discarded = paths_.discarded;
    if (exists(aside_folder_)) {
        steps_.remove_file(STEP_KEEP, paths_.record);
        if (exists(discarded)) steps_.checked_tool(STEP_KEEP, {"rm", "-rf", discarded});
        if (exists(kept_) && !steps_.rename(kept_, discarded)) throw SwapFailure(STEP_KEEP, errno_text(kept_));
        if (!steps_.rename(aside_folder_, kept_)) throw SwapFailure(STEP_KEEP, errno_text(kept_));
    }
    // What went aside is what the kept release must hold to be offered.
    const KeptRecord record{previous_versions_, staged_, aside_};
    steps_.announce("write", paths_.record);
    try {
        write_kept_record(paths_, record);
    } catch (const std::exception& e) {
        throw SwapFailure(STEP_KEEP, e.what());
    }
    if (exists(discarded)) steps_.tidy(STEP_KEEP, discarded);
}

// Everything complete in the aside folder is back in place; what is left are copies
// (one cut short, one already put back).
void ServerSwap::clear_aside_folder() {
    if (!exists(aside_folder_)) return;
    if (!complete_entries(aside_folder_).empty())
        throw SwapFailure(STEP_CLEAR, aside_folder_ + " still holds entries of the previous release");
    steps_.tidy(STEP_CLEAR, aside_folder_);
}

void ServerSwap::finish() {
    if (phase_ == SwapPhase::Copied && unreadable_.empty())
        keep_aside_as_previous();
    else
        clear_aside_folder();
    // Durably: a journal that came back after a power cut would settle this swap again.
    steps_.remove_file(STEP_JOURNAL, paths_.journal);
}

}  // namespace qvt
