// Small text helpers shared by every layer: UTF-8 decoding, replacement, ASCII case.
#pragma once

#include <string>

namespace qvt {

// Decodes the code point starting at `pos`; returns its length in bytes, or 0 when
// the bytes there are not well-formed UTF-8 (overlong forms, surrogates and values
// past U+10FFFF included).
size_t utf8_decode(const std::string& text, size_t pos, char32_t& code_point);

// True when the whole text is well-formed UTF-8.
bool valid_utf8(const std::string& text);

// Every occurrence of `from` replaced by `to`, in one pass from left to right without
// overlap (so "\n\n" -> "\n" turns a run of k line feeds into ceil(k/2)).
std::string replace_all(const std::string& text, const std::string& from, const std::string& to);

// A-Z turned into a-z; every other byte unchanged.
std::string ascii_lower(std::string text);

// The text with every control character (C0, DEL and C1) replaced by a space and
// every byte that is not part of well-formed UTF-8 by '?': one line that cannot
// steer a terminal, whatever it came from.
std::string printable_text(const std::string& text);

// The first `max_characters` code points of `text` (all of it when shorter), never
// cutting one in two; a byte that is not UTF-8 counts as one character.
std::string utf8_prefix(const std::string& text, size_t max_characters);

}  // namespace qvt
