#include "deploy_files/yaml_emitter.h"

#include <yaml.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace qvt {

namespace {

// YAML 1.1 implicit types as the common YAML 1.1 resolvers define them (bool, null,
// int, float, timestamp, merge, value, yaml), written as single left-to-right scans:
// every piece of the grammar ends at a character that cannot continue it, so no scan
// ever goes back and the work is linear in the text's length whatever it holds.
class Scan {
public:
    explicit Scan(std::string_view text) : s_(text) {}

    bool at_end() const { return i_ == s_.size(); }
    bool eat(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool eat_any(std::string_view set) {
        if (i_ < s_.size() && set.find(s_[i_]) != std::string_view::npos) {
            ++i_;
            return true;
        }
        return false;
    }
    // The number of characters taken from `set` (as many as there are).
    size_t eat_run(std::string_view set) {
        const size_t from = i_;
        while (eat_any(set)) {
        }
        return i_ - from;
    }
    bool eat_digit() { return eat_any(kDigits); }
    // Exactly one or two digits, and no third one.
    bool eat_one_or_two_digits() {
        const size_t n = eat_run(kDigits);
        return n == 1 || n == 2;
    }
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    std::string_view rest() const { return s_.substr(i_); }

    static constexpr std::string_view kDigits = "0123456789";

private:
    std::string_view s_;
    size_t i_ = 0;
};

constexpr std::string_view kDigitsOrUnderscore = "0123456789_";

// One or more groups of ":" and a base-60 digit pair ([0-5]?[0-9]).
bool eat_base60_groups(Scan& s) {
    int groups = 0;
    while (s.eat(':')) {
        const std::string_view rest = s.rest();
        const size_t n = s.eat_run(Scan::kDigits);
        if (n == 1 || (n == 2 && rest[0] <= '5'))
            ++groups;
        else
            return false;
    }
    return groups > 0;
}

// [eE][-+][0-9]+ up to the end, or nothing at all.
bool optional_exponent_to_end(Scan& s) {
    if (s.at_end()) return true;
    return s.eat_any("eE") && s.eat_any("-+") && s.eat_run(Scan::kDigits) > 0 && s.at_end();
}

bool is_bool(std::string_view t) {
    static constexpr std::string_view words[] = {"yes",   "Yes",   "YES",   "no", "No", "NO", "true", "True", "TRUE",
                                                 "false", "False", "FALSE", "on", "On", "ON", "off",  "Off",  "OFF"};
    return std::find(std::begin(words), std::end(words), t) != std::end(words);
}

bool is_null(std::string_view t) {
    return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

bool is_int(std::string_view t) {
    Scan s(t);
    s.eat_any("-+");
    const std::string_view body = s.rest();
    if (body.substr(0, 2) == "0b") {
        Scan b(body.substr(2));
        return b.eat_run("01_") > 0 && b.at_end();
    }
    if (body.substr(0, 2) == "0x") {
        Scan x(body.substr(2));
        return x.eat_run("0123456789abcdefABCDEF_") > 0 && x.at_end();
    }
    if (body.substr(0, 1) == "0") {
        if (body.size() == 1) return true;
        Scan o(body.substr(1));
        return o.eat_run("01234567_") > 0 && o.at_end();
    }
    // [1-9][0-9_]*, then either the end or base-60 groups up to the end.
    if (!s.eat_any("123456789")) return false;
    s.eat_run(kDigitsOrUnderscore);
    if (s.at_end()) return true;
    return eat_base60_groups(s) && s.at_end();
}

bool is_float(std::string_view t) {
    Scan s(t);
    if (s.eat('.')) {
        // .inf, .nan and .5e+3 style; a sign is not allowed before .nan or .5.
        const std::string_view rest = s.rest();
        if (rest == "nan" || rest == "NaN" || rest == "NAN" || rest == "inf" || rest == "Inf" || rest == "INF")
            return true;
        return s.eat_digit() && (s.eat_run(kDigitsOrUnderscore), optional_exponent_to_end(s));
    }
    const bool signed_ = s.eat_any("-+");
    if (signed_ && s.eat('.')) {
        const std::string_view rest = s.rest();
        return rest == "inf" || rest == "Inf" || rest == "INF";
    }
    if (!s.eat_digit()) return false;
    s.eat_run(kDigitsOrUnderscore);
    if (s.eat('.')) {
        // [0-9][0-9_]*\.[0-9_]* with an optional exponent.
        s.eat_run(kDigitsOrUnderscore);
        return optional_exponent_to_end(s);
    }
    // Base 60: [0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
    if (!eat_base60_groups(s) || !s.eat('.')) return false;
    s.eat_run(kDigitsOrUnderscore);
    return s.at_end();
}

bool is_timestamp(std::string_view t) {
    Scan s(t);
    for (int k = 0; k < 4; ++k)
        if (!s.eat_digit()) return false;
    if (!s.eat('-')) return false;
    const std::string_view month = s.rest();
    if (!s.eat_one_or_two_digits() || !s.eat('-')) return false;
    const std::string_view day = s.rest();
    if (!s.eat_one_or_two_digits()) return false;
    // The date alone needs two-digit month and day.
    if (s.at_end()) return month[1] != '-' && day.size() == 2;
    if (!s.eat_any("Tt") && s.eat_run(" \t") == 0) return false;
    if (!s.eat_one_or_two_digits() || !s.eat(':')) return false;
    if (!s.eat_digit() || !s.eat_digit() || !s.eat(':')) return false;
    if (!s.eat_digit() || !s.eat_digit()) return false;
    if (s.eat('.')) s.eat_run(Scan::kDigits);
    if (s.at_end()) return true;
    // Time zone: [ \t]*(Z|[-+][0-9][0-9]?(:[0-9][0-9])?)
    s.eat_run(" \t");
    if (s.eat('Z')) return s.at_end();
    if (!s.eat_any("-+") || !s.eat_one_or_two_digits()) return false;
    if (s.at_end()) return true;
    return s.eat(':') && s.eat_digit() && s.eat_digit() && s.at_end();
}

bool implicit_non_text(std::string_view t) {
    return is_bool(t) || is_null(t) || is_int(t) || is_float(t) || is_timestamp(t) || t == "<<" || t == "=" ||
           t == "!" || t == "&" || t == "*";
}

std::vector<char32_t> code_points(const std::string& text) {
    std::vector<char32_t> out;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        const int len = c < 0x80 ? 1 : (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 0;
        if (len == 0 || i + len > n) throw std::runtime_error("a text for the YAML document is not valid UTF-8");
        char32_t code = len == 1 ? c : c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        for (int k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) throw std::runtime_error("a text for the YAML document is not valid UTF-8");
            code = (code << 6) | (s[i + k] & 0x3F);
        }
        out.push_back(code);
        i += len;
    }
    return out;
}

// The escape of one character in a double-quoted scalar (ASCII output).
std::string escape(char32_t ch) {
    switch (ch) {
        case 0x00:
            return "\\0";
        case 0x07:
            return "\\a";
        case 0x08:
            return "\\b";
        case 0x09:
            return "\\t";
        case 0x0A:
            return "\\n";
        case 0x0B:
            return "\\v";
        case 0x0C:
            return "\\f";
        case 0x0D:
            return "\\r";
        case 0x1B:
            return "\\e";
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case 0x85:
            return "\\N";
        case 0xA0:
            return "\\_";
        case 0x2028:
            return "\\L";
        case 0x2029:
            return "\\P";
        default:
            break;
    }
    return yaml_hex_escape(ch);
}

constexpr size_t best_width = 80;

// A double-quoted scalar starting at `column` (where the space before the opening
// quote would go has already been written), folded as the reference emitter folds
// that style: at a space or right after an escape, once the pending run would pass
// the width; continuation lines at `indent`, an escaped leading space kept by "\".
// Without `fold`, on one line (as a simple key).
std::string double_quoted(const std::string& utf8, size_t column, int indent, bool fold = true) {
    const auto text = code_points(utf8);
    const size_t n = text.size();
    std::string out = "\"";
    size_t col = column + 1;
    size_t start = 0;
    auto ascii = [&](size_t from, size_t to) {
        std::string s;
        for (size_t i = from; i < to; ++i) s += static_cast<char>(text[i]);
        return s;
    };
    for (size_t end = 0; end <= n; ++end) {
        const bool at_end = end == n;
        const char32_t ch = at_end ? 0 : text[end];
        if (at_end || ch == '"' || ch == '\\' || ch == 0x85 || ch == 0x2028 || ch == 0x2029 || ch == 0xFEFF ||
            ch < 0x20 || ch > 0x7E) {
            if (start < end) {
                out += ascii(start, end);
                col += end - start;
                start = end;
            }
            if (!at_end) {
                const std::string data = escape(ch);
                out += data;
                col += data.size();
                start = end + 1;
            }
        }
        if (fold && 0 < end && end + 1 < n && (ch == ' ' || start >= end) &&
            // Right after an escape `start` is end + 1, so the pending run counts -1.
            static_cast<long long>(col) + static_cast<long long>(end) - static_cast<long long>(start) >
                static_cast<long long>(best_width)) {
            std::string data = (start < end ? ascii(start, end) : std::string()) + "\\";
            if (start < end) start = end;
            out += data;
            out += '\n';
            out.append(static_cast<size_t>(indent), ' ');
            col = static_cast<size_t>(indent);
            if (text[start] == ' ') {
                out += '\\';
                col += 1;
            }
        }
    }
    out += '"';
    return out;
}

bool written_double_quoted(const std::string& text);

class Emitter {
public:
    explicit Emitter(bool fold_double_quoted = true) : fold_double_quoted_(fold_double_quoted) {
        if (!yaml_emitter_initialize(&emitter_)) throw std::runtime_error("cannot start the YAML emitter");
        yaml_emitter_set_output(&emitter_, &Emitter::write, &out_);
        yaml_emitter_set_encoding(&emitter_, YAML_UTF8_ENCODING);
        yaml_emitter_set_canonical(&emitter_, 0);
        yaml_emitter_set_indent(&emitter_, 2);
        yaml_emitter_set_width(&emitter_, 80);
        yaml_emitter_set_unicode(&emitter_, 0);
        yaml_emitter_set_break(&emitter_, YAML_LN_BREAK);
    }
    ~Emitter() { yaml_emitter_delete(&emitter_); }
    Emitter(const Emitter&) = delete;
    Emitter& operator=(const Emitter&) = delete;

    std::string document(const Json& root) {
        yaml_event_t event;
        yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
        emit(event);
        yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
        emit(event);
        node(root, 0, Place::root);
        yaml_document_end_event_initialize(&event, 1);
        emit(event);
        yaml_stream_end_event_initialize(&event);
        emit(event);
        if (!yaml_emitter_flush(&emitter_)) fail();
        place_deferred();
        return out_;
    }

private:
    static int write(void* data, unsigned char* buffer, size_t size) {
        static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
        return 1;
    }

    [[noreturn]] void fail() {
        throw std::runtime_error(std::string("YAML emission failed: ") +
                                 (emitter_.problem ? emitter_.problem : "unknown problem"));
    }

    void emit(yaml_event_t& event) {
        if (!yaml_emitter_emit(&emitter_, &event)) fail();
    }

    void scalar(const std::string& text, bool plain_implicit) {
        yaml_event_t event;
        if (!yaml_scalar_event_initialize(
                &event, nullptr, nullptr, reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
                static_cast<int>(text.size()), plain_implicit ? 1 : 0, 1, YAML_ANY_SCALAR_STYLE))
            throw std::runtime_error("YAML emission failed: a text is not valid UTF-8");
        emit(event);
    }

    void text(const std::string& value) { scalar(value, !yaml11_implicit_non_text(value)); }

    enum class Place { root, mapping_value, sequence_item };

    // `indent` is the indentation of the enclosing block collection (its keys or
    // dashes); a scalar's continuation lines go 2 columns deeper.
    void node(const Json& value, int indent, Place place) {
        yaml_event_t event;
        switch (value.type()) {
            case Json::value_t::object: {
                const int own = place == Place::root ? 0 : indent + 2;
                yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
                emit(event);
                std::vector<const std::string*> keys;
                for (const auto& [key, unused] : value.items()) keys.push_back(&key);
                // std::string compares as unsigned bytes, and UTF-8 byte order is code point order.
                std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return *a < *b; });
                for (const auto* key : keys) {
                    mapping_key(*key);
                    node(value.at(*key), own, Place::mapping_value);
                }
                yaml_mapping_end_event_initialize(&event);
                emit(event);
                break;
            }
            case Json::value_t::array: {
                // A list under a key starts in the key's column.
                const int own = place == Place::root ? 0 : place == Place::mapping_value ? indent : indent + 2;
                yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
                emit(event);
                for (const auto& item : value) node(item, own, Place::sequence_item);
                yaml_sequence_end_event_initialize(&event);
                emit(event);
                break;
            }
            case Json::value_t::string: {
                const auto& s = value.get_ref<const std::string&>();
                if (fold_double_quoted_ && place != Place::root && written_double_quoted(s)) {
                    // libyaml folds double-quoted texts only at spaces; the reference
                    // emitter also folds after escapes and looks ahead. The text is
                    // written here by that rule and put in place after emission.
                    const std::string token = next_token();
                    deferred_.push_back({token, s, indent + 2, Deferred::Kind::value});
                    scalar(token, true);
                } else {
                    text(s);
                }
                break;
            }
            case Json::value_t::boolean:
                scalar(value.get<bool>() ? "true" : "false", true);
                break;
            case Json::value_t::null:
                scalar("null", true);
                break;
            case Json::value_t::number_integer:
            case Json::value_t::number_unsigned:
                scalar(value.dump(), true);
                break;
            default:
                throw std::runtime_error("YAML emission failed: a value of this kind cannot be written");
        }
    }

    std::string next_token() {
        if (nonce_.empty()) {
            std::random_device rd;
            char buf[40];
            std::snprintf(buf, sizeof buf, "qvtdq%08x%08x%08xn", rd(), rd(), rd());
            nonce_ = buf;
        }
        return nonce_ + std::to_string(deferred_.size()) + "t";
    }

    // The reference emitter writes a key as `? key` on a line of its own when it is
    // empty, spans lines, or has 123 characters or more (its limit of 128 counts the
    // key's "!!str" tag too); libyaml only when the key spans lines or has more than 128
    // bytes. A token makes libyaml pick the reference's form, and the key's text
    // replaces it after emission.
    void mapping_key(const std::string& key) {
        const auto points = code_points(key);
        bool multiline = false;
        for (const char32_t c : points)
            multiline = multiline || c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
        const bool reference_complex = key.empty() || multiline || points.size() + 5 >= 128;
        const bool libyaml_complex = multiline || key.size() > 128;
        // A complex key is always placed by the token, so that a double-quoted one is
        // folded by the reference's rule, as values are.
        if (!fold_double_quoted_ || multiline || (!reference_complex && !libyaml_complex)) {
            text(key);
            return;
        }
        std::string token = next_token();
        if (reference_complex) {
            token.append(140 - std::min<size_t>(token.size(), 140), 'k');  // past libyaml's 128
            deferred_.push_back({token, key, 0, Deferred::Kind::complex_key});
        } else {
            deferred_.push_back({token, key, 0, Deferred::Kind::simple_key});
        }
        scalar(token, true);
    }

    // Puts the deferred texts in place of their tokens, in document order.
    void place_deferred() {
        size_t pos = 0;
        for (const auto& d : deferred_) {
            const size_t at = out_.find(d.token, pos);
            if (at == std::string::npos) throw std::runtime_error("YAML emission failed: lost a deferred text");
            const size_t line_start = out_.rfind('\n', at);
            const size_t column = line_start == std::string::npos ? at : at - line_start - 1;
            std::string rendered;
            switch (d.kind) {
                case Deferred::Kind::value:
                    rendered = double_quoted(d.text, column, d.indent);
                    break;
                case Deferred::Kind::simple_key:
                    // Only a key with non-ASCII characters gets here, and a simple key is
                    // never folded.
                    rendered = double_quoted(d.text, column, 0, false);
                    break;
                case Deferred::Kind::complex_key:
                    rendered = complex_key_text(d.text, column - 2);
                    break;
            }
            out_.replace(at, d.token.size(), rendered);
            pos = at + rendered.size();
        }
    }

    // The text of `key` after "? " for a mapping whose keys stand at `key_column`:
    // written as a list entry at that column, which libyaml styles and folds as it does
    // a complex key.
    static std::string complex_key_text(const std::string& key, size_t key_column) {
        Json doc = Json::array({key});
        for (size_t level = 0; level <= key_column / 2 && key_column > 0; ++level) {
            Json outer = Json::object();
            outer["a"] = std::move(doc);
            doc = std::move(outer);
        }
        Emitter emitter;
        const std::string text = emitter.document(doc);
        const std::string entry = (key_column == 0 ? "" : "\n" + std::string(key_column, ' ')) + "- ";
        const size_t at = key_column == 0 ? 0 : text.find(entry);
        if (at == std::string::npos || text.compare(at, entry.size(), entry) != 0 || text.back() != '\n')
            throw std::runtime_error("YAML emission failed: cannot place a key");
        return text.substr(at + entry.size(), text.size() - 1 - at - entry.size());
    }

    struct Deferred {
        enum class Kind { value, simple_key, complex_key };
        std::string token;
        std::string text;
        int indent;
        Kind kind;
    };
    bool fold_double_quoted_ = true;
    std::string nonce_;
    std::vector<Deferred> deferred_;

    yaml_emitter_t emitter_{};
    std::string out_;
};

// Whether the emitter writes `text`, as a mapping value, in double quotes.
bool written_double_quoted(const std::string& text) {
    Json probe = Json::object();
    probe["k"] = text;
    Emitter emitter(false);
    return emitter.document(probe).compare(0, 4, "k: \"") == 0;
}

}  // namespace

std::string yaml_hex_escape(unsigned long code) {
    char buf[24];
    if (code <= 0xFF)
        std::snprintf(buf, sizeof buf, "\\x%02lX", code);
    else if (code <= 0xFFFF)
        std::snprintf(buf, sizeof buf, "\\u%04lX", code);
    else
        std::snprintf(buf, sizeof buf, "\\U%08lX", code);
    return buf;
}

bool yaml11_implicit_non_text(const std::string& text) {
    if (implicit_non_text(text)) return true;
    // The common resolvers match with `$`, which also matches before one final line
    // feed; the first character (which picks the resolvers) stays the same.
    if (text.size() >= 2 && text.back() == '\n')
        return implicit_non_text(std::string_view(text).substr(0, text.size() - 1));
    return false;
}

std::string emit_yaml(const Json& doc) {
    Emitter emitter;
    return emitter.document(doc);
}

std::string apply_quote_replacements(const std::string& text) {
    auto replace = [](const std::string& in, const std::string& from, const std::string& to) {
        std::string out;
        out.reserve(in.size());
        size_t pos = 0;
        for (;;) {
            const size_t hit = in.find(from, pos);
            if (hit == std::string::npos) break;
            out.append(in, pos, hit - pos);
            out += to;
            pos = hit + from.size();
        }
        out.append(in, pos, std::string::npos);
        return out;
    };
    return replace(replace(replace(text, "'\"", "\""), "\"'", "\""), "''", "");
}

std::string yaml_text(const Json& doc) {
    return apply_quote_replacements(emit_yaml(doc));
}

}  // namespace qvt
