// The swap of the server folder, made safe against failing tools and against a run
// that is killed (kill -9, power loss) at any moment, and the previous release it
// keeps. The journal, the kept release's record and their files are described in
// containers/swap_journal.h; this file is the exchange and, in swap_settle.cpp, the
// settling of a swap that was interrupted.
//
// An entry counts as aside only once it is complete there (a rename, or a copy made
// under a temporary name, synced and renamed), and a new name that was not to go
// aside is new wherever it stands. So the next run can always bring the server folder
// back to one complete release: the new one once it was in place completely, the
// previous one otherwise; restoring can itself be interrupted and resumed. Once the
// stack-up attempt is over, what was set aside becomes the kept previous release,
// replacing the one kept before; the journal goes last. Without a journal, the kept
// release is left alone: only the journal says that a swap is unsettled. A journal
// that cannot be used deletes nothing: an entry the settling cannot place for certain
// stays, in the server folder or with the kept release, and a kept release that is
// not whole is never offered to a rollback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "containers/swap_journal.h"
#include "containers/swap_steps.h"
#include "core/settings.h"
#include "platform/files.h"

namespace qvt {

class ServerSwap {
public:
    // Before the stack goes down: makes the staged tree durable, makes room for the
    // previous release and writes the journal. `previous_entries` are the server
    // folder's entries that the new release replaces (the server clean-up list);
    // `versions_text` is versions.json as the new release records it (the current
    // versions.json is kept with the previous release). Throws SwapFailure, with
    // nothing touched yet, when this cannot be done, and refuses to start over the
    // journal of an unsettled swap.
    // `hook`, for tests, sees each step of the swap before it is taken.
    static ServerSwap begin(const Settings& settings, std::vector<std::string> previous_entries,
                            std::string versions_text, SwapStepHook hook = {});

    // Before the stack goes down: the same swap with the kept previous release in the
    // place of the staged one. `current_versions_text` is versions.json as it is now;
    // after finish() the release rolled back from is the kept one with that text.
    // Throws SwapFailure, nothing touched, when there is no kept release or when it is
    // not whole.
    static ServerSwap begin_rollback(const Settings& settings, std::string current_versions_text,
                                     SwapStepHook hook = {});

    // The swap a killed run left unsettled, if its journal is there. Without a journal,
    // what a swap that never began left (an empty aside folder, a journal's temporary
    // file) is deleted and there is nothing to settle; the kept release stays.
    // What settling it gives is settling_of() its journal, as foresee_settling() says.
    static std::optional<ServerSwap> interrupted(const Settings& settings, const VersionsCheck& check_versions,
                                                 SwapStepHook hook = {});

    // The room the swap takes on the installation folder's file system (blocks of
    // `block_size` bytes) while the stack is down, for a room check: copies of merged
    // folders and of entries that cannot be renamed (another mount, a bind mount of
    // the same device included), the journal and the kept record, and a margin.
    Room room_needed(uint64_t block_size) const;

    // For a stack that is down: moves the previous entries aside, puts the new ones in
    // place (renamed; merged into a folder that stays, or copied where a rename is not
    // possible), makes them durable, then removes the staging folder. Throws
    // SwapFailure when the new tree cannot be put completely in place; the caller then
    // restores the previous release. Once the new tree counts as in place it throws
    // no more: it returns the failure text of the staging folder's removal when only
    // that failed.
    std::optional<std::string> replace_server_folder();

    // Puts the previous release back: the new entries return where they came from (or
    // go, when they were copies), the previous ones return. Throws SwapFailure when it
    // cannot; the journal then stays, so that the next run tries again. Never after
    // the new tree was completely in place.
    void restore_previous_release();

    // For an interrupted swap: keeps the new release when it was completely in place
    // (and removes the staging folder), restores the previous one otherwise. With an
    // unreadable journal, what the aside folder holds is put back, and what stood in
    // its place returns to where it came from (or stays) unless it holds only copies.
    SettledRelease settle();
    // What settle() gives and does to versions.json and the hold.
    const Settling& settling() const { return settling_; }

    SwapPhase phase() const { return phase_; }
    // Whether this swap returns to the kept release (a rollback) rather than deploying.
    bool is_rollback() const { return rollback_; }
    // versions.json as the new release records it.
    const std::string& versions_text() const { return versions_text_; }
    // versions.json of the release that goes aside (for a rollback: the one left);
    // empty when the journal of an earlier version of the program did not keep it.
    const std::string& previous_versions_text() const { return previous_versions_; }
    // Why the journal of an interrupted swap could not be used; empty when it could.
    const std::string& unreadable_journal() const { return unreadable_; }

    // Once the stack-up attempt is over and versions.json says what is in place: a
    // completed swap's aside entries become the kept previous release (replacing the
    // one kept before), a restored swap's aside folder goes; the journal goes last.
    // Throws SwapFailure when that cannot be done; the journal then stays and the
    // next run finishes it.
    void finish();

    // The journal's file and the folder of the kept previous release.
    static std::string journal_path(const Settings& settings);
    static std::string previous_folder(const Settings& settings);
    static std::string aside_folder(const Settings& settings);

private:
    ServerSwap(const Settings& settings, SwapStepHook hook);
    void start(const std::vector<std::string>& previous_entries);
    void write_journal(SwapPhase phase);
    void move_aside(const std::string& name, bool replaced_whole);
    void copy_aside(const std::string& name);
    void put_in_place(const std::string& name);
    bool merged(const std::string& name) const;
    // Settling (swap_settle.cpp).
    void put_back(const std::string& name);
    void bring_back(const std::string& name);
    void give_way(const std::string& name);
    std::vector<std::string> homes_of(const std::string& name) const;
    void restore_without_journal();
    void return_new_entry(const std::string& name);
    void discard_aside(const std::string& name);
    void clear_aside_folder();
    void keep_aside_as_previous();

    SwapPaths paths_;
    SwapSteps steps_;
    std::string docker_path_;
    std::string server_;
    std::string aside_folder_;
    std::string kept_;
    bool rollback_ = false;
    // For a journal that cannot be used: its kind when that much could be read, and
    // the kept release's record as it was when settling began.
    std::optional<bool> known_rollback_;
    std::optional<KeptRecord> record_;
    Settling settling_;
    std::string source_;  // where the new entries come from: the staging folder, or the kept release
    SwapPhase phase_ = SwapPhase::Stopping;
    std::string unreadable_;
    std::vector<std::string> previous_entries_;  // replaced as a whole, never merged into
    std::vector<std::string> staged_;            // top-level names of the new release
    std::vector<std::string> aside_;             // entries of the server folder that go aside
    std::string versions_text_;                  // versions.json of the new release
    std::string previous_versions_;              // versions.json of the release set aside
};

}  // namespace qvt
