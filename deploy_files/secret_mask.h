// Credentials kept out of texts that are shown to people: compose text and diffs of it.
#pragma once

#include <string>
#include <vector>

namespace qvt {

// `text` with every secret shown as "***": the value of each CIFS "password=" option
// (up to the option that follows it, ",domain=" or ",vers=", or the end of the
// scalar; a value that a long line folded onto the next lines is followed there, per
// diff marker), and every occurrence of each of `secrets` that is at least
// MASKED_SECRET_MIN_LENGTH bytes long (shorter values would blank out ordinary text).
std::string mask_secrets(const std::string& text, const std::vector<std::string>& secrets);

inline constexpr size_t MASKED_SECRET_MIN_LENGTH = 4;

}  // namespace qvt
