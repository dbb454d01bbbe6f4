// The swap of the server folder, made safe against failing tools and against a run
// that is killed (kill -9, power loss) at any moment, and the previous release it
// keeps.
//
// In the installation folder:
//
//   .server_swap.json      the journal of a swap in progress
//   .server_aside/         the entries a swap in progress has set aside
//   .server_previous/      the kept previous release: the entries the last completed
//                          swap replaced (server.zip among them)
//   .server_previous.json  its versions.json text, and the names the release after
//                          it brought along (which a rollback takes away again)
//
// The journal says how far the swap got:
//
//   stopping   written (synced) before the stack goes down: where the new entries
//              come from, their names and the entries that are to go aside; these
//              are moved aside, then the new entries are put in place
//   copied     the new tree is completely in place and durable
//
// An entry counts as aside only once it is complete there (a rename, or a copy made
// under a temporary name and renamed), and a new name that was not to go aside is
// new wherever it stands. So the next run can always bring the server folder back to
// one complete release: the new one once it was in place completely, the previous
// one otherwise; restoring can itself be interrupted and resumed. Once the stack-up
// attempt is over, what was set aside becomes the kept previous release, replacing
// the one kept before; the journal goes last. Without a journal, the kept release is
// left alone: only the journal says that a swap is unsettled.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "platform/process.h"

namespace qvt {

// A step of the swap that failed: which step, and why (the tool's exit or the system's
// error text; never file contents).
class SwapFailure : public std::runtime_error {
public:
    SwapFailure(std::string step, std::string why)
        : std::runtime_error(step + ": " + why), step_(std::move(step)), why_(std::move(why)) {}
    const std::string& step() const { return step_; }
    const std::string& why() const { return why_; }

private:
    std::string step_;
    std::string why_;
};

enum class SwapPhase { Stopping, Copied };

// Which release the server folder holds once an interrupted swap is settled.
enum class SettledRelease { Previous, New };

// The release a completed deploy (or rollback) left behind, if any.
struct KeptRelease {
    std::string folder;         // kept server/ entries, compose.yaml among them
    std::string versions_text;  // its versions.json
};
std::optional<KeptRelease> kept_release(const Settings& settings);

// Throws when a versions text read back from the journal may not be written to
// versions.json (the caller's reader, with its limits).
using VersionsCheck = std::function<void(const std::string& versions_text)>;

class ServerSwap {
public:
    // Before the stack goes down: makes the staged tree durable, makes room for the
    // previous release and writes the journal. `previous_entries` are the server
    // folder's entries that the new release replaces (the server clean-up list);
    // `versions_text` is versions.json as the new release records it (the current
    // versions.json is kept with the previous release). Throws SwapFailure, with
    // nothing touched yet, when this cannot be done, and refuses to start over the
    // journal of an unsettled swap.
    static ServerSwap begin(const Settings& settings, std::vector<std::string> previous_entries,
                            std::string versions_text);

    // Before the stack goes down: the same swap with the kept previous release in the
    // place of the staged one. `current_versions_text` is versions.json as it is now;
    // after finish() the release rolled back from is the kept one with that text.
    // Throws SwapFailure, nothing touched, when there is no kept release.
    static ServerSwap begin_rollback(const Settings& settings, std::string current_versions_text);

    // The swap a killed run left unsettled, if its journal is there. Without a journal,
    // what a swap that never began left (an empty aside folder, a journal's temporary
    // file) is deleted and there is nothing to settle; the kept release stays.
    static std::optional<ServerSwap> interrupted(const Settings& settings, const VersionsCheck& check_versions);

    // What the swap will write while the stack is down (copies of merged folders and
    // of entries that cannot be renamed, the journal, a margin), for a room check.
    uint64_t bytes_needed() const;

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
    // unreadable journal, only what the aside folder holds is put back.
    SettledRelease settle();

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
    explicit ServerSwap(const Settings& settings);
    void start(const std::vector<std::string>& previous_entries);
    void write_journal(SwapPhase phase);
    void move_aside(const std::string& name, bool replaced_whole);
    void copy_aside(const std::string& name);
    void remove_in_place(const std::string& step, const std::string& path) const;
    void put_in_place(const std::string& name);
    void put_back(const std::string& name);
    void return_new_entry(const std::string& name);
    void discard_aside(const std::string& name);
    void keep_aside_as_previous();
    ProcessResult tool(const std::string& step, const std::vector<std::string>& argv) const;
    void checked_tool(const std::string& step, const std::vector<std::string>& argv) const;
    bool merged(const std::string& name) const;

    std::string docker_path_;
    std::string server_;
    std::string aside_folder_;
    std::string kept_;
    TimeLimit tool_limit_;
    bool rollback_ = false;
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
