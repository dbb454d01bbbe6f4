#include "deploy_files/env_values.h"

#include <string>

#include "platform/text.h"

namespace qvt {

namespace {

// Strict UTF-8 (no overlong forms, surrogates or values past U+10FFFF): the
// stand-alone reader decodes the whole file strictly and fails on anything else.
// Reports whether U+0085 (NEL) occurs, which YAML and Python count as a line break.
bool strict_utf8(std::string_view text, bool& has_nel) {
    const std::string copy(text);
    has_nel = false;
    for (size_t i = 0; i < copy.size();) {
        char32_t code = 0;
        const size_t len = utf8_decode(copy, i, code);
        if (len == 0) return false;
        has_nel = has_nel || code == 0x85;
        i += len;
    }
    return true;
}

// Whether the stand-alone reader finds a reference ${name} or ${name:-default} at
// `at` (where "${" starts): the name runs to the first "}" or ":"; a "}" ends the
// reference, a ":" does only when "-" and, later, a "}" follow.
bool reference_at(std::string_view value, size_t at) {
    const size_t stop = value.find_first_of("}:", at + 2);
    if (stop == std::string_view::npos) return false;
    if (value[stop] == '}') return true;
    return stop + 1 < value.size() && value[stop + 1] == '-' && value.find('}', stop + 2) != std::string_view::npos;
}

}  // namespace

const char* env_value_refusal(std::string_view value) {
    bool has_nel = false;
    if (!strict_utf8(value, has_nel)) return "it is not valid UTF-8";
    if (value.find('\'') != std::string_view::npos) return "it holds a single quote";
    // A line break splits the line; docker-compose also shows a NEL as a blank.
    if (value.find_first_of("\n\r") != std::string_view::npos || has_nel) return "it holds a line break";
    if (value.find('\0') != std::string_view::npos) return "it holds a NUL byte";
    if (!value.empty() && value.back() == '\\') return "it ends with a backslash";
    if (value.find("\\\\") != std::string_view::npos) return "it holds two backslashes in a row";
    for (size_t at = value.find("${"); at != std::string_view::npos; at = value.find("${", at + 1))
        if (reference_at(value, at)) return "it holds a ${...} reference";
    return nullptr;
}

}  // namespace qvt
