// The carriers that get any installation value through the compose text's scheme
// (emission plus quote replacements) to docker compose unchanged, and the read-back
// that decides when a value needs carrying.
#pragma once

#include <string>

#include "core/settings.h"

namespace qvt {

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

// The compose text of a document whose keys and texts went through the carriers
// (marked values, compose_text, compose_key): emitted, then every key and text read
// back from the final text where it stands; any that would not come back as carried
// (folding and the quote replacements depend on its column) is given its marked form
// and the document written again. Throws when a text cannot be carried at all.
std::string compose_yaml_text(const Json& doc);

}  // namespace qvt
