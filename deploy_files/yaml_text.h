// The YAML text of compose documents: libyaml's block emission with sorted keys, the
// three quote replacements, and the carriers that get any installation value through
// that scheme to docker compose unchanged.
#pragma once

#include <string>

#include "core/settings.h"

namespace qvt {

// True when YAML 1.1's implicit typing reads `text`, written plain, as something other
// than a text (bool, null, int, float, timestamp, merge, value, yaml).
bool yaml11_implicit_non_text(const std::string& text);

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

// A marked value (double quote at both ends) that compose reads back as exactly `value`:
// `$` doubled (compose's escape against interpolation), and characters the scheme
// would alter written as double-quoted YAML escapes (\\, \", \x27, \t, \n, \xE4,
// \u20AC, ...). A printable-ASCII value without quotes, backslash or `$` gives "value".
std::string compose_marked(const std::string& value, bool escape_dollar = true);

// An unmarked text for a compose document that compose reads back as exactly `value`:
// `$` doubled; the value itself when the scheme carries it unchanged, otherwise its
// marked form (compose_marked).
std::string compose_text(const std::string& value);

// A mapping key that the scheme carries unchanged: the key itself when it survives,
// otherwise its marked form (keys are not interpolated, so `$` stays single).
std::string compose_key(const std::string& key);

// Copy of a tree whose every key went through compose_key and every text through
// compose_text (booleans kept). For installation data such as the volume definitions.
Json compose_tree(const Json& tree);

}  // namespace qvt
