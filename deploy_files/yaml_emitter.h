// The YAML text of compose documents: libyaml's block emission with sorted keys and
// YAML 1.1 typing, the reference emitter's folding of double-quoted texts, and the
// three quote replacements.
#pragma once

#include <string>

#include "core/settings.h"

namespace qvt {

// True when YAML 1.1's implicit typing reads `text`, written plain, as something other
// than a text (bool, null, int, float, timestamp, merge, value, yaml).
bool yaml11_implicit_non_text(const std::string& text);

// The double-quoted YAML escape of a code point by its size: \xE4, \u20AC, \U0001F600.
std::string yaml_hex_escape(unsigned long code);

// One YAML document from a tree of objects, arrays, texts, booleans (and integers or
// null): block style, indent 2, width 80, ASCII output, keys sorted by code point, texts
// that YAML 1.1 would type otherwise not plain, no document markers. Throws on a float
// or on text that is not UTF-8.
std::string emit_yaml(const Json& doc);

// The three replacements, in order, each left to right without overlap:
// '" -> ", "' -> ", and '' removed.
std::string apply_quote_replacements(const std::string& text);

// emit_yaml followed by apply_quote_replacements: the compose text of a document.
std::string yaml_text(const Json& doc);

}  // namespace qvt
