#include "deploy_files/compose_images.h"

#include <yaml.h>

#include <stdexcept>
#include <vector>

namespace qvt {

namespace {

// Far beyond the four levels our compose files have; keeps a hostile file from
// making the reader track an unbounded nesting.
constexpr size_t MAX_DEPTH = 64;

class EventReader {
public:
    explicit EventReader(const std::string& text) {
        if (!yaml_parser_initialize(&parser_)) throw std::runtime_error("cannot start the YAML parser");
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    ~EventReader() {
        if (has_event_) yaml_event_delete(&event_);
        yaml_parser_delete(&parser_);
    }
    EventReader(const EventReader&) = delete;
    EventReader& operator=(const EventReader&) = delete;

    const yaml_event_t& next() {
        if (has_event_) yaml_event_delete(&event_);
        has_event_ = false;
        if (!yaml_parser_parse(&parser_, &event_))
            throw std::runtime_error(std::string("compose.yaml does not parse: ") +
                                     (parser_.problem ? parser_.problem : "unknown problem"));
        has_event_ = true;
        if (event_.type == YAML_ALIAS_EVENT) throw std::runtime_error("compose.yaml uses an alias");
        return event_;
    }

private:
    yaml_parser_t parser_{};
    yaml_event_t event_{};
    bool has_event_ = false;
};

std::string scalar_of(const yaml_event_t& event) {
    return std::string(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
}

// Compose reads "$$" as a literal "$".
std::string undo_dollar_escape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '$') ++i;
    }
    return out;
}

// Service key -> the scalar value of `member` in that service's entry.
std::map<std::string, std::string> service_members(const std::string& text, const std::string& member) {
    // One open mapping or sequence: under which key it was entered and, for a
    // mapping, its current key and whether the next scalar is a key.
    struct Level {
        bool mapping;
        std::string entered_as;
        std::string key;
        bool at_key;
    };
    EventReader reader(text);
    std::map<std::string, std::string> values;
    std::vector<Level> open;
    for (;;) {
        const yaml_event_t& event = reader.next();
        switch (event.type) {
            case YAML_STREAM_END_EVENT:
                return values;
            case YAML_MAPPING_START_EVENT:
            case YAML_SEQUENCE_START_EVENT: {
                const bool mapping = event.type == YAML_MAPPING_START_EVENT;
                std::string entered_as;
                if (open.empty()) {
                    if (!mapping) throw std::runtime_error("compose.yaml is not a mapping");
                } else {
                    const Level& parent = open.back();
                    if (parent.mapping && parent.at_key) throw std::runtime_error("compose.yaml has a complex key");
                    if (parent.mapping) entered_as = parent.key;
                }
                if (open.size() >= MAX_DEPTH) throw std::runtime_error("compose.yaml is nested too deeply");
                open.push_back({mapping, entered_as, "", mapping});
                break;
            }
            case YAML_MAPPING_END_EVENT:
            case YAML_SEQUENCE_END_EVENT:
                open.pop_back();
                if (!open.empty() && open.back().mapping) open.back().at_key = true;
                break;
            case YAML_SCALAR_EVENT: {
                if (open.empty()) throw std::runtime_error("compose.yaml is not a mapping");
                Level& level = open.back();
                if (!level.mapping) break;
                if (level.at_key) {
                    level.key = scalar_of(event);
                    level.at_key = false;
                    break;
                }
                // services -> <service> -> image
                if (open.size() == 3 && open[1].entered_as == "services" && level.key == member)
                    values[level.entered_as] = undo_dollar_escape(scalar_of(event));
                level.at_key = true;
                break;
            }
            default:
                break;
        }
    }
}

}  // namespace

std::map<std::string, std::string> compose_service_images(const std::string& text) {
    return service_members(text, "image");
}

std::map<std::string, std::string> compose_container_names(const std::string& text) {
    return service_members(text, "container_name");
}

}  // namespace qvt
