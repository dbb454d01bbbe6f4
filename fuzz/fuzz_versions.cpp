// The versions document as the check phase reads it (versions.json and the
// get_versions answer): the depth-limited parse, the decimal reading of the two version
// keys, the restart decision and the written form. Each input is also read as one
// decimal text, checked against the decimal grammar for short texts.
// Properties: the parse takes exactly the documents that nest at most JSON_MAX_DEPTH
// levels; a document written as versions.json is written reads back equal; and a
// document never decides a restart against itself as written and read back (a
// conditional run after a deploy must skip).
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <regex>
#include <utility>
#include <vector>

#include "config/json_text.h"
#include "fuzz_support.h"
#include "platform/decimal_text.h"
#include "config/restart_decision.h"

namespace {

// How deep arrays and objects nest in a JSON text, counted over its brackets outside
// strings (without the parser, to check the parser's own limit).
int bracket_depth(const std::string& text) {
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// The nesting depth of a parsed document, without recursion.
int document_depth(const qvt::Json& doc) {
    int deepest = 0;
    std::vector<std::pair<const qvt::Json*, int>> open = {{&doc, 0}};
    while (!open.empty()) {
        const auto [node, level] = open.back();
        open.pop_back();
        if (!node->is_structured()) continue;
        deepest = std::max(deepest, level + 1);
        for (const auto& child : *node) open.emplace_back(&child, level + 1);
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = qvt::fuzz::text_of(data, size);
    const auto number = qvt::decimal_text_value(text);
    if (text.size() <= 256 && text.find('\0') == std::string::npos) {
        // The form the reader replaced, as a regular expression (fine at this length).
        static const std::regex decimal(R"([ \t\n\v\f\r]*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?[ \t\n\v\f\r]*)");
        if (std::regex_match(text, decimal) != number.has_value()) std::abort();
        if (number && *number != std::strtod(text.c_str(), nullptr)) std::abort();
    }
    qvt::Json doc;
    try {
        doc = qvt::parse_json_limited(text, "versions.json");
    } catch (const qvt::Json::exception&) {
        return 0;  // not JSON, or a number out of range
    } catch (const std::runtime_error&) {
        // Refused for its depth: only a text that does nest deeper.
        if (bracket_depth(text) <= qvt::JSON_MAX_DEPTH) std::abort();
        return 0;
    }
    if (document_depth(doc) > qvt::JSON_MAX_DEPTH) std::abort();
    {
        if (doc.is_object())
            for (const char* key : {"infrastructure_version", "update_client_version"})
                if (doc.contains(key) && doc[key].is_string())
                    (void)qvt::decimal_text_value(doc[key].get<std::string>());
        // versions.json as the deploy writes it, read as the next run reads it.
        const qvt::Json written = qvt::parse_json_limited(qvt::written_json_text(doc), "written");
        if (written != doc) std::abort();
        try {
            if (qvt::decide_restart(written, doc).restart || qvt::decide_restart(doc, written).restart) std::abort();
        } catch (const std::exception&) {
            // A document without the version keys is refused either way.
        }
    }
    return 0;
}
