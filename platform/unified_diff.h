// Differences between two texts in the form people and patch tools know: `diff -u`.
#pragma once

#include <optional>
#include <string>

#include "platform/process.h"

namespace qvt {

// `diff -u` of the file at `old_path` (a missing file counts as empty) against
// `new_text`, which reaches diff on its standard input, so it is never put on disk.
// The headers name `old_label` and `new_label`. Empty when the texts are equal. Throws
// when diff cannot be started or reports trouble (exit status 2 or more).
std::string unified_diff(const std::string& old_path, const std::string& new_text, const std::string& old_label,
                         const std::string& new_label, const std::optional<TimeLimit>& time_limit);

}  // namespace qvt
