#include "deploy_files/compose_values.h"

#include <yaml.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include "deploy_files/yaml_emitter.h"
#include "platform/text.h"

namespace qvt {

namespace {

class Parser {
public:
    explicit Parser(const std::string& text) {
        if (!yaml_parser_initialize(&parser_)) throw std::runtime_error("cannot start the YAML parser");
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    ~Parser() { yaml_parser_delete(&parser_); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // The n-th scalar of the document (0-based) when it is a text; nothing when the text
    // does not parse or that scalar is plain and typed otherwise.
    std::optional<std::string> scalar(int index) {
        int seen = 0;
        for (;;) {
            yaml_event_t event;
            if (!yaml_parser_parse(&parser_, &event)) return std::nullopt;
            const auto type = event.type;
            std::optional<std::string> found;
            bool typed_other = false;
            if (type == YAML_SCALAR_EVENT && seen++ == index) {
                found = std::string(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
                // A plain scalar that YAML 1.1 types otherwise (an empty one is null)
                // is not the text it spells.
                typed_other = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && yaml11_implicit_non_text(*found);
            }
            yaml_event_delete(&event);
            if (typed_other) return std::nullopt;
            if (found) return found;
            if (type == YAML_STREAM_END_EVENT) return std::nullopt;
        }
    }

private:
    yaml_parser_t parser_{};
};

// Whether `value` in the given position (0: key, 1: value) comes back unchanged from
// a document written by the scheme. Position does not change the outcome beyond
// that: folding only ever replaces a single space, which a reader turns back.
bool survives_scheme(const std::string& value, bool as_key) {
    Json probe = Json::object();
    if (as_key)
        probe[value] = "x";
    else
        probe["k"] = value;
    try {
        const std::string text = yaml_text(probe);  // the parser reads it in place
        Parser parser(text);
        const auto read = parser.scalar(as_key ? 0 : 1);
        return read && *read == value;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// One scalar as a YAML reader gets it from a text.
struct ReadScalar {
    std::string text;
    bool typed_other;  // plain, and YAML 1.1 reads it as another type (an empty one is null)
};

// Every scalar of `text` in document order; `complete` is false when the text does
// not parse to its end (the scalars before the fault are still given).
std::vector<ReadScalar> read_scalars(const std::string& text, bool& complete) {
    yaml_parser_t parser{};
    if (!yaml_parser_initialize(&parser)) throw std::runtime_error("cannot start the YAML parser");
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::vector<ReadScalar> out;
    complete = false;
    for (;;) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) break;
        const auto type = event.type;
        if (type == YAML_SCALAR_EVENT) {
            std::string value(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
            const bool plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
            out.push_back({value, plain && yaml11_implicit_non_text(value)});
        }
        yaml_event_delete(&event);
        if (type == YAML_STREAM_END_EVENT) {
            complete = true;
            break;
        }
    }
    yaml_parser_delete(&parser);
    return out;
}

bool is_marked(const std::string& text) {
    return text.size() >= 2 && text.front() == '"' && text.back() == '"';
}

// What a marked text stands for: its content read as a double-quoted YAML scalar.
std::optional<std::string> marked_reading(const std::string& marked) {
    bool complete = false;
    const auto scalars = read_scalars("k: " + marked + "\n", complete);
    if (!complete || scalars.size() != 2) return std::nullopt;
    return scalars[1].text;
}

// A key or text of the document in the order the emitter writes them, with where it
// sits so that it can be replaced.
struct Slot {
    Json* parent;     // the object or array holding it
    std::string key;  // its key in an object (the key itself for a key slot)
    size_t index;     // its index in an array
    bool is_key;
    std::string path;  // where it stands, for a failure text: "services.backend.ports[0]"
};

void collect_slots(Json& node, std::vector<Slot>& slots, const std::string& path = "") {
    if (node.is_object()) {
        std::vector<std::string> keys;
        for (const auto& [key, unused] : node.items()) keys.push_back(key);
        std::sort(keys.begin(), keys.end());  // as the emitter orders them
        for (const auto& key : keys) {
            // A key marked on the way is named as what it stands for.
            const std::string name = is_marked(key) ? marked_reading(key).value_or(key) : key;
            const std::string at = path.empty() ? name : path + "." + name;
            slots.push_back({&node, key, 0, true, at});
            Json& value = node.at(key);
            if (value.is_structured())
                collect_slots(value, slots, at);
            else
                slots.push_back({&node, key, 0, false, at});
        }
    } else if (node.is_array()) {
        for (size_t i = 0; i < node.size(); ++i) {
            const std::string at = path + "[" + std::to_string(i) + "]";
            if (node[i].is_structured())
                collect_slots(node[i], slots, at);
            else
                slots.push_back({&node, "", i, false, at});
        }
    }
}

const Json& slot_value(const Slot& s) {
    return s.parent->is_array() ? (*s.parent)[s.index] : s.parent->at(s.key);
}

// Whether the scalar read back is what the slot stands for.
bool reads_back(const Slot& s, const ReadScalar& read) {
    if (s.is_key) {
        if (is_marked(s.key)) return !read.typed_other && marked_reading(s.key) == read.text;
        return !read.typed_other && read.text == s.key;
    }
    const Json& value = slot_value(s);
    if (value.is_boolean()) return read.typed_other && read.text == (value.get<bool>() ? "true" : "false");
    if (!value.is_string()) return true;
    const std::string& text = value.get_ref<const std::string&>();
    // The empty text is written as nothing at all, which compose reads as no value.
    if (text.empty()) return read.typed_other && read.text.empty();
    if (is_marked(text)) return !read.typed_other && marked_reading(text) == read.text;
    return !read.typed_other && read.text == text;
}

// Whether the slot holds a text that can still be given its marked form.
bool can_mark(const Slot& s) {
    if (s.is_key) return !is_marked(s.key);
    const Json& value = slot_value(s);
    return value.is_string() && !is_marked(value.get_ref<const std::string&>());
}

// Replaces the slot's text by its marked form, which reads back as the same text at
// any column: nothing in it is altered by the replacements or depends on folding.
// "$" is not doubled again: a carried text has its compose escape already.
void mark(const Slot& s) {
    if (!s.is_key) {
        Json& value = s.parent->is_array() ? (*s.parent)[s.index] : s.parent->at(s.key);
        value = compose_marked(value.get<std::string>(), false);
        return;
    }
    Json rebuilt = Json::object();
    for (auto& [key, value] : s.parent->items())
        rebuilt[key == s.key ? compose_marked(key, false) : key] = std::move(value);
    *s.parent = std::move(rebuilt);
}

}  // namespace

std::string compose_marked(const std::string& value, bool escape_dollar) {
    std::string out = "\"";
    const auto* s = reinterpret_cast<const unsigned char*>(value.data());
    const size_t n = value.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            switch (c) {
                case '"':
                    out += "\\\"";
                    continue;
                case '\\':
                    out += "\\\\";
                    continue;
                // A single quote would be doubled by the emitter and then removed by
                // the replacements; as an escape it passes through untouched.
                case '\'':
                    out += "\\x27";
                    continue;
                case '$':
                    out += escape_dollar ? "$$" : "$";
                    continue;
                case '\0':
                    out += "\\0";
                    continue;
                case '\t':
                    out += "\\t";
                    continue;
                case '\n':
                    out += "\\n";
                    continue;
                case '\r':
                    out += "\\r";
                    continue;
                default:
                    if (c < 0x20 || c == 0x7F)
                        out += yaml_hex_escape(c);
                    else
                        out += static_cast<char>(c);
                    continue;
            }
        }
        // Strict decoding: an overlong form would otherwise come out as the ASCII
        // character it hides (a quote, a backslash, a line feed).
        char32_t code = 0;
        const size_t len = utf8_decode(value, i, code);
        if (len == 0) throw std::runtime_error("a text for the compose file is not valid UTF-8");
        i += len;
        out += yaml_hex_escape(code);
    }
    out += "\"";
    return out;
}

std::string compose_text(const std::string& value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
        escaped += c;
        if (c == '$') escaped += '$';
    }
    // A text with a double quote at both ends stands for a marked value, whatever the
    // scheme does with it (libyaml writes one with control characters double-quoted,
    // which the scheme leaves alone): it must go out in its own marked form.
    if (!is_marked(escaped) && survives_scheme(escaped, false)) return escaped;
    return compose_marked(value);
}

std::string compose_key(const std::string& key) {
    if (!is_marked(key) && survives_scheme(key, true)) return key;
    return compose_marked(key, false);
}

Json compose_tree(const Json& tree) {
    if (tree.is_object()) {
        Json out = Json::object();
        for (const auto& [key, value] : tree.items()) out[compose_key(key)] = compose_tree(value);
        return out;
    }
    if (tree.is_array()) {
        Json out = Json::array();
        for (const auto& item : tree) out.push_back(compose_tree(item));
        return out;
    }
    if (tree.is_string()) return compose_text(tree.get<std::string>());
    return tree;
}

std::string compose_yaml_text(const Json& doc) {
    Json carried = doc;
    // Each round gives one more text its marked form, so the rounds are bounded by the
    // number of texts; ordinary documents take one.
    for (;;) {
        const std::string text = yaml_text(carried);
        std::vector<Slot> slots;
        collect_slots(carried, slots);
        bool complete = false;
        const auto read = read_scalars(text, complete);
        size_t first_bad = 0;
        while (first_bad < slots.size() && first_bad < read.size() && reads_back(slots[first_bad], read[first_bad]))
            ++first_bad;
        if (complete && first_bad == slots.size() && read.size() == slots.size()) return text;
        // The fault shows at the first scalar that does not read back, or, when the
        // text breaks off, just after the last that did: the nearest text at or before
        // it that is not marked yet is the one to mark.
        size_t at = std::min(first_bad, slots.size() - 1);
        while (!can_mark(slots[at])) {
            // Named by its place only: the value may be a credential.
            if (at == 0)
                throw std::runtime_error("a value of the compose document cannot be written to read back: " +
                                         slots[std::min(first_bad, slots.size() - 1)].path);
            --at;
        }
        mark(slots[at]);
    }
}

}  // namespace qvt
