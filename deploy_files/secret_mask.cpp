#include "deploy_files/secret_mask.h"

#include <algorithm>
#include <array>

#include "platform/text.h"

namespace qvt {

namespace {

const std::string PASSWORD_OPTION = "password=";
const std::string MASK = "***";

// Where the option after a password starts in `line` from `from`; npos: not on this line.
size_t option_after_password(const std::string& line, size_t from) {
    size_t end = std::string::npos;
    for (const char* next : {",domain=", ",vers="}) end = std::min(end, line.find(next, from));
    return end;
}

// A scalar that ends on this line (its closing quote) ends the password too.
size_t strip_closing_quote(const std::string& line, size_t from, size_t end) {
    if (end > from && (line[end - 1] == '"' || line[end - 1] == '\'')) return end - 1;
    return end;
}

// Masks the password options of one line. `open` says that the previous line of the
// same kind ended inside a password value; it says so for the next one on return.
std::string mask_line(std::string line, bool& open) {
    // A diff line keeps its marker; what follows is the compose text.
    size_t pos = 0;
    if (open) {
        pos = line.find_first_not_of(" \\-+", 0);
        if (pos == std::string::npos) return line;
        const size_t end = option_after_password(line, pos);
        if (end == std::string::npos) {
            const size_t stop = strip_closing_quote(line, pos, line.size());
            open = stop == line.size();
            line.replace(pos, stop - pos, MASK);
            return line;
        }
        line.replace(pos, end - pos, MASK);
        pos += MASK.size();
        open = false;
    }
    for (size_t at = line.find(PASSWORD_OPTION, pos); at != std::string::npos; at = line.find(PASSWORD_OPTION, at)) {
        const size_t value = at + PASSWORD_OPTION.size();
        size_t end = option_after_password(line, value);
        if (end == std::string::npos) {
            end = strip_closing_quote(line, value, line.size());
            open = end == line.size();
        }
        line.replace(value, end - value, MASK);
        at = value + MASK.size();
    }
    return line;
}

}  // namespace

std::string mask_secrets(const std::string& text, const std::vector<std::string>& secrets) {
    // Folded continuation lines follow lines of their own kind: context (" "), removed
    // ("-") or added ("+") in a diff; plain text has only the first kind that matters.
    std::array<bool, 256> open{};
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        const bool last = end == std::string::npos;
        if (last) end = text.size();
        std::string line = text.substr(pos, end - pos);
        bool& kind_open = open[line.empty() ? 0 : static_cast<unsigned char>(line[0])];
        out += mask_line(std::move(line), kind_open);
        if (!last) out += '\n';
        pos = end + 1;
    }

    std::vector<std::string> longest_first;
    for (const std::string& secret : secrets)
        if (secret.size() >= MASKED_SECRET_MIN_LENGTH) longest_first.push_back(secret);
    std::sort(longest_first.begin(), longest_first.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& secret : longest_first) out = replace_all(out, secret, MASK);
    return out;
}

}  // namespace qvt
