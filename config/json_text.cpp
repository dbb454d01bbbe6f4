#include "config/json_text.h"

#include <stdexcept>

namespace qvt {

Json parse_json_limited(const std::string& text, const std::string& name) {
    // The callback sees how many arrays and objects are open when a new one starts;
    // the library's parser keeps its own state on the heap, so stopping here bounds
    // the depth of everything done with the document later.
    const auto limit = [&name](int open, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            open >= JSON_MAX_DEPTH)
            throw std::runtime_error(name + " nests arrays and objects deeper than " + std::to_string(JSON_MAX_DEPTH) +
                                     " levels");
        return true;
    };
    return Json::parse(text, limit);
}

std::string written_json_text(const Json& doc) {
    return doc.dump(4, ' ', true);
}

}  // namespace qvt
