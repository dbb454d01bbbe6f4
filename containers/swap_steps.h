// The steps a swap of the server folder is made of, each done in one place: renaming
// an entry, copying one where no rename is possible (made durable before anything
// relies on the copy), removing one, and the host tools (cp, rm) with their time
// limit. Every step is announced to an optional hook before it is taken, so that a
// test can end a run at any of them.
#pragma once

#include <sys/types.h>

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

// The steps as failure lines name them.
inline constexpr char STEP_CLEAR[] = "clearing the aside folder of the swap";
inline constexpr char STEP_JOURNAL[] = "writing the swap journal";
inline constexpr char STEP_SYNC_STAGED[] = "making the staged release durable";
inline constexpr char STEP_ASIDE[] = "moving the previous release aside";
inline constexpr char STEP_COPY[] = "putting the new release into the server folder";
inline constexpr char STEP_REMOVE_NEW[] = "removing the incomplete new release";
inline constexpr char STEP_BACK[] = "moving the previous release back";
inline constexpr char STEP_KEEP[] = "keeping the previous release";
inline constexpr char STEP_KEPT[] = "taking the kept previous release";
inline constexpr char STEP_SYNC_RENAME[] = "making a move of the swap durable";

// Names inside the aside folder that are not (yet, or any more) a complete previous
// entry: a copy in progress, and one already put back.
inline constexpr char PARTIAL_PREFIX[] = ".partial-";
inline constexpr char DONE_PREFIX[] = ".done-";

// Sees each step of a swap before it is taken, as one line: what it does and the
// paths below the installation folder ("rename server/backend .server_aside/backend",
// "sync .server_aside/letsencrypt", "rm -rf temp_server"). Only tests set one.
using SwapStepHook = std::function<void(const std::string& step)>;

// Whether `path` is a folder itself (a link to one is not).
bool is_folder(const std::string& path);

// The names in a folder, sorted; none when it does not exist.
std::vector<std::string> folder_entries(const std::string& folder);

bool has_name(const std::vector<std::string>& names, const std::string& name);

// Whether everything `path` holds (a file, or every entry of a folder below it) is also
// at the same place below one of `copies`, of the same kind and byte for byte: then
// removing it loses nothing. Folders themselves hold nothing. False when anything
// cannot be read.
bool holds_only_copies(const std::string& path, const std::vector<std::string>& copies);

class SwapSteps {
public:
    SwapSteps(const Settings& settings, SwapStepHook hook);

    // Tells the hook about a step about to be taken on `path` (and `to`).
    void announce(const std::string& what, const std::string& path, const std::string& to = "") const;

    // Renames one entry and makes the rename durable (fsync of the folder it left and
    // of the one it entered); false, with errno set, when the file system refuses the
    // rename. Throws SwapFailure when the rename was done but cannot be made durable.
    bool rename(const std::string& from, const std::string& to) const;

    // Creates a folder and makes its name durable. Throws SwapFailure with `step`.
    void mkdir(const std::string& step, const std::string& folder, mode_t mode) const;

    // Removes a file of the swap (the journal, the kept record), durably: a power cut
    // never brings it back. Throws SwapFailure with `step`.
    void remove_file(const std::string& step, const std::string& path) const;

    // Runs `argv` (cp) to copy into `copied`, then makes the copy durable on its own
    // file system: every file, its folders, then the folder that holds `copied`.
    // Throws SwapFailure with `step` when either fails; a partial copy is the caller's.
    void copy(const std::string& step, const std::vector<std::string>& argv, const std::string& copied) const;

    // Clears an entry whose content has a copy elsewhere: `rm -rf`, and a mount point,
    // which cannot go itself, counts as cleared once it is empty.
    void clear(const std::string& step, const std::string& path) const;

    // `rm -rf` of what is tidying only: a failure leaves it for a later run.
    void tidy(const std::string& step, const std::string& path) const;

    // A host tool with the swap's time limit; SwapFailure when it cannot be started.
    ProcessResult tool(const std::string& step, const std::vector<std::string>& argv) const;
    // The same, SwapFailure also when it does not succeed.
    void checked_tool(const std::string& step, const std::vector<std::string>& argv) const;
    // The same for a tool whose failure is reported, not acted on: its failure text;
    // none when it succeeded.
    std::optional<std::string> failure_of(const std::string& step, const std::vector<std::string>& argv) const;

private:
    std::string below_install(const std::string& path) const;

    std::string docker_path_;
    TimeLimit tool_limit_;
    SwapStepHook hook_;
};

}  // namespace qvt
