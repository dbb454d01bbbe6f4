// The swap of the server folder, made safe against failing tools and against a run
// that is killed (kill -9, power loss) at any moment.
//
// The previous release is moved aside into "{DOCKER_PATH}/.server_previous", never
// deleted before the new tree is completely in place, and a small journal
// ("{DOCKER_PATH}/.server_swap.json") says how far the swap got:
//
//   stopping   written (synced) before the stack goes down: the staged names and the
//              entries that are to go aside; these are moved aside, then the staged
//              tree is copied in
//   copied     the new tree is completely in place
//
// An entry counts as aside only once it is complete there (a copy is made under a
// temporary name and renamed), and a staged name that was not to go aside is new
// wherever it stands. So the next run can always bring the server folder back to one
// complete release: the new one once it was copied completely, the previous one
// otherwise; restoring can itself be interrupted and resumed. The journal goes after
// the stack-up attempt; the previous release last.
#pragma once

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

class ServerSwap {
public:
    // Before the stack goes down: clears what an earlier finished swap left, makes room
    // for the previous release and writes the journal. `previous_entries` are the
    // server folder's entries that the new release replaces (the server clean-up
    // list); `versions_text` is versions.json as the new release records it. Throws
    // SwapFailure, with nothing touched yet, when this cannot be done, and refuses to
    // start over the journal of an unsettled swap.
    static ServerSwap begin(const Settings& settings, std::vector<std::string> previous_entries,
                            std::string versions_text);

    // The swap a killed run left unsettled, if its journal is there. Without a journal,
    // whatever a finished swap left behind (the previous release, a journal's
    // temporary file) is deleted and there is nothing to settle.
    static std::optional<ServerSwap> interrupted(const Settings& settings);

    // For a stack that is down: moves the previous entries aside, copies the staging
    // folder's content into the server folder, removes the staging folder. Throws
    // SwapFailure when the new tree cannot be put completely in place; the caller then
    // restores the previous release. Returns the failure text of the staging folder's
    // removal when only that failed (the new tree is in place all the same).
    std::optional<std::string> replace_server_folder();

    // Puts the previous release back: the entries the new one had copied in go, the
    // previous ones return. Throws SwapFailure when it cannot; the journal then stays,
    // so that the next run tries again.
    void restore_previous_release();

    // For an interrupted swap: keeps the new release when it was completely copied (and
    // removes the staging folder), restores the previous one otherwise.
    SettledRelease settle();

    SwapPhase phase() const { return phase_; }
    // versions.json as the new release records it.
    const std::string& versions_text() const { return versions_text_; }

    // Once the stack-up attempt is over and versions.json says what is in place: the
    // journal goes, then the previous release (a kill in between leaves only that,
    // which the next run deletes).
    void finish();

    // The journal's file and the folder of the previous release.
    static std::string journal_path(const Settings& settings);
    static std::string previous_folder(const Settings& settings);

private:
    explicit ServerSwap(const Settings& settings);
    void write_journal(SwapPhase phase);
    void move_aside(const std::string& name, bool replaced_whole);
    void copy_aside(const std::string& name);
    void put_back(const std::string& name);
    void discard_aside(const std::string& name);
    ProcessResult tool(const std::string& step, const std::vector<std::string>& argv) const;
    void checked_tool(const std::string& step, const std::vector<std::string>& argv) const;

    std::string docker_path_;
    std::string server_;
    std::string staging_;
    std::string previous_;
    TimeLimit tool_limit_;
    SwapPhase phase_ = SwapPhase::Stopping;
    std::vector<std::string> previous_entries_;
    std::vector<std::string> staged_;  // top-level names of the staging folder
    std::vector<std::string> aside_;   // entries of the server folder that go aside
    std::string versions_text_;
};

}  // namespace qvt
