#include "config/json_text.h"

#include <stdexcept>

namespace qvt {

namespace {

// Walks a document only to learn where the parser gives up: the library reports a
// number too large for a double as out_of_range, whose text quotes the number and
// carries no position.
struct ErrorPosition : nlohmann::json_sax<Json> {
    std::size_t byte = 0;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
        byte = position;
        return false;
    }
};

}  // namespace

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
    try {
        return Json::parse(text, limit);
    } catch (const Json::out_of_range&) {
        // Readers treat every unreadable document alike, and their failure texts may
        // name the byte but never the bytes (they can belong to a password).
        ErrorPosition where;
        Json::sax_parse(text, &where);
        throw Json::parse_error::create(101, where.byte, "a number is too large to read", nullptr);
    }
}

std::string written_json_text(const Json& doc) {
    return doc.dump(4, ' ', true);
}

void check_journal_versions(const std::string& text) {
    if (!parse_json_limited(text, "the versions of the swap journal").is_object())
        throw std::runtime_error("the versions of the swap journal are not an object");
}

}  // namespace qvt
