// The part of a deploy and of a rollback that changes the server folder: the room
// check, the stack down, the exchange through the journaled swap, the stack up and
// versions.json. Both runs prepare everything slow (packages, pulls) before it.
#pragma once

#include <functional>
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
// writes while the stack is down. Otherwise logs an error line naming the free and the
// needed bytes (or inodes, where those are short), lets the swap go without having
// touched anything, and takes the error exit.
void ensure_room_for_swap(Run& run, ServerSwap& swap);

// Stack down, exchange, stack up. A failed exchange brings back the release that was
// running and takes the error exit with versions.json unchanged; otherwise
// versions.json becomes swap.versions_text(), `once_recorded` runs, the swap is
// finished and the run takes the normal exit.
[[noreturn]] void exchange_releases(Run& run, ServerSwap& swap, const std::function<void()>& once_recorded);

}  // namespace qvt
