// Keeping the process's memory out of core files.
#pragma once

namespace qvt {

// Turns core dumps off for this process and the children it starts (core size limit
// 0) and marks the process not dumpable, so a crash never writes the API key,
// passwords or registry tokens it holds to disk. Throws std::runtime_error when the
// system refuses.
void disable_core_dumps();

}  // namespace qvt
