// The notification state file: what was last sent, per kind of run.
#pragma once

#include <string>

#include "notify/events.h"

namespace qvt {

// Largest state file read; a larger one is not used.
inline constexpr std::size_t NOTIFY_STATE_MAX_BYTES = 64 * 1024;

// The memory kept at `path`; empty memory when there is no file. Opened without
// following a link and without blocking, read only when it is a regular file of at
// most NOTIFY_STATE_MAX_BYTES. Throws a reason that does not quote the content.
NotifyMemory read_notify_memory(const std::string& path);

// Writes `memory` to `path` atomically (0600).
void write_notify_memory(const std::string& path, const NotifyMemory& memory);

}  // namespace qvt
