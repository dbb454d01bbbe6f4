// The part of a deploy and of a rollback that changes the server folder: the room
// check, the stack down, the exchange through the journaled swap, the stack up and
// versions.json. Both runs prepare everything slow (packages, pulls) before it.
#pragma once

#include <optional>
#include <string>

#include "containers/server_swap.h"
#include "run/run_context.h"

namespace qvt {

// A failed step of the swap as its error line: the step and why, never file contents.
void log_swap_failure(Run& run, const SwapFailure& failure, const std::string& consequence);

// Replaces versions.json in the installation folder with `text` (atomically).
void record_versions(const Run& run, const std::string& text);

// Finishes a swap (the journal goes, the previous release becomes the kept one). A
// failure is logged as an error line; the journal then stays for the next run to
// complete, and what is in place stays in place.
void finish_swap(Run& run, ServerSwap& swap);

// For a swap whose journal is written and whose stack is still up: the file system
// of the installation folder must have room (blocks and inodes) for what the swap
// writes while the stack is down. Returns true when it has; otherwise logs an error
// line naming the free and the needed bytes (or inodes, where those are short), lets
// the swap go without having touched anything, and returns false.
[[nodiscard]] bool ensure_room_for_swap(Run& run, ServerSwap& swap);

// How an exchange of the two releases ended.
enum class ExchangeOutcome {
    // The new release did not get completely in place: the one that was running is
    // back and its stack brought up, versions.json unchanged, an error line logged
    // (should putting it back fail, the journal stays and the next run does it). The
    // swap is done with.
    Restored,
    // The new release is in place and versions.json names it, but its stack did not
    // come up (the stack-up logged the error line).
    StackNotUp,
    // The new release is in place, versions.json names it and its stack is up.
    Exchanged,
};

// Stack down, exchange, stack up, then versions.json of the new release (whatever the
// stack-up gave). Unless the outcome is Restored, the caller adds what its run does
// to a completed exchange (the hold) and then calls finish_swap(): until then the
// journal stays, so that a run killed in between is settled on the new release.
ExchangeOutcome exchange_releases(Run& run, ServerSwap& swap);

// The hold a rollback leaves on the release it left (whose versions.json text is
// `left_versions_text`), so that conditional runs do not deploy that release again;
// put on once the rollback's release is in place, by the rollback or by the run that
// settles it after a kill. Versions that do not read as a JSON object cannot be
// offered again: no hold, an info line. Returns false, with an error line, when the
// hold cannot be written; the caller then leaves the swap's journal, so that the next
// run settles the rollback again and puts the hold on.
bool hold_release_left(Run& run, const std::string& left_versions_text);

// The versions hold_release_left() puts a hold on; none when they do not read as a
// JSON object.
std::optional<Json> hold_on_release_left(const std::string& left_versions_text);

// The release a rollback held back is superseded by the one a deploy just recorded:
// the hold goes. A hold that cannot be removed costs an info line.
void lift_release_hold(Run& run);

}  // namespace qvt
