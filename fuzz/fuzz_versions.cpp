// The versions document as the check phase reads it (versions.json and the
// get_versions answer): the depth-limited parse, the decimal reading of the two version
// keys, the restart decision and the written form. Each input is also read as one
// decimal text, checked against the decimal grammar for short texts.
#include <cstdint>
#include <cstdlib>
#include <regex>

#include "config/json_text.h"
#include "fuzz_support.h"
#include "platform/decimal_text.h"
#include "config/restart_decision.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = qvt::fuzz::text_of(data, size);
    const auto number = qvt::decimal_text_value(text);
    if (text.size() <= 256 && text.find('\0') == std::string::npos) {
        // The form the reader replaced, as a regular expression (fine at this length).
        static const std::regex decimal(R"([ \t\n\v\f\r]*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?[ \t\n\v\f\r]*)");
        if (std::regex_match(text, decimal) != number.has_value()) std::abort();
        if (number && *number != std::strtod(text.c_str(), nullptr)) std::abort();
    }
    try {
        const qvt::Json doc = qvt::parse_json_limited(text, "versions.json");
        if (doc.is_object())
            for (const char* key : {"infrastructure_version", "update_client_version"})
                if (doc.contains(key) && doc[key].is_string())
                    (void)qvt::decimal_text_value(doc[key].get<std::string>());
        try {
            (void)qvt::decide_restart(doc, doc);
        } catch (const std::exception&) {
        }
        const std::string written = doc.dump(4, ' ', true);
        if (qvt::parse_json_limited(written, "written") != doc) std::abort();
    } catch (const std::exception&) {
    }
    return 0;
}
