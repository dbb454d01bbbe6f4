#include "deploy_files/compose_values.h"

#include <yaml.h>

#include <optional>
#include <stdexcept>

#include "deploy_files/yaml_emitter.h"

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
        int len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 0;
        if (len == 0 || i + len > n) throw std::runtime_error("a text for the compose file is not valid UTF-8");
        unsigned long code = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        for (int k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) throw std::runtime_error("a text for the compose file is not valid UTF-8");
            code = (code << 6) | (s[i + k] & 0x3F);
        }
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
    if (survives_scheme(escaped, false)) return escaped;
    return compose_marked(value);
}

std::string compose_key(const std::string& key) {
    if (survives_scheme(key, true)) return key;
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

}  // namespace qvt
