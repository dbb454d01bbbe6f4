// Reading JSON documents that arrive from files and from the update service.
#pragma once

#include <string>

#include "core/settings.h"

namespace qvt {

// How deep arrays and objects may nest in a document the program reads. Writing,
// comparing and copying a document recurse once per level, so a deeper document
// from a file or the network could exhaust the stack; no document of the
// installation comes near this.
constexpr int JSON_MAX_DEPTH = 64;

// Parses the JSON text of the document called `name` (for failure texts), holding
// it to JSON_MAX_DEPTH levels in one pass without recursion. A syntax error throws
// the library's Json::parse_error unchanged, a number too large for a double a
// Json::parse_error naming its byte (not the number); deeper nesting throws
// std::runtime_error naming the document and the limit, never its bytes.
Json parse_json_limited(const std::string& text, const std::string& name);

// The written form of a JSON file of the installation (versions.json): 4-space
// indentation, members in their order, non-ASCII as \u escapes, no line feed after
// the closing brace.
std::string written_json_text(const Json& doc);

// A versions text read back from the swap journal is written to versions.json only
// when it reads as a versions document; throws otherwise. The settling and a plan of
// it check alike.
void check_journal_versions(const std::string& text);

}  // namespace qvt
