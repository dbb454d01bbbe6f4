#include "platform/text.h"

#include <algorithm>

namespace qvt {

size_t utf8_decode(const std::string& s, size_t pos, char32_t& cp) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    size_t len;
    char32_t min;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (pos + len > s.size()) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(pos + i) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool valid_utf8(const std::string& s) {
    char32_t cp;
    for (size_t pos = 0; pos < s.size();) {
        const size_t len = utf8_decode(s, pos, cp);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

std::string replace_all(const std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(text, pos, hit - pos);
        out += to;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string printable_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    char32_t cp;
    for (size_t pos = 0; pos < text.size();) {
        const size_t len = utf8_decode(text, pos, cp);
        if (len == 0) {
            out += '?';
            ++pos;
            continue;
        }
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
            out += ' ';
        else
            out.append(text, pos, len);
        pos += len;
    }
    return out;
}

std::string utf8_prefix(const std::string& text, size_t max_characters) {
    char32_t cp;
    size_t pos = 0;
    for (size_t n = 0; n < max_characters && pos < text.size(); ++n)
        pos += std::max<size_t>(1, utf8_decode(text, pos, cp));
    return text.substr(0, pos);
}

}  // namespace qvt
