#include "platform/decimal_text.h"

#include <cstdlib>
#include <string>

namespace qvt {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::optional<double> decimal_text_value(std::string_view text) {
    size_t i = 0;
    const size_t n = text.size();
    auto digits = [&] {
        const size_t from = i;
        while (i < n && is_digit(text[i])) ++i;
        return i - from;
    };
    while (i < n && is_blank(text[i])) ++i;
    const size_t number_start = i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    const size_t whole = digits();
    size_t fraction = 0;
    if (i < n && text[i] == '.') {
        ++i;
        fraction = digits();
    }
    if (whole == 0 && fraction == 0) return std::nullopt;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return std::nullopt;
    }
    const size_t number_end = i;
    while (i < n && is_blank(text[i])) ++i;
    if (i != n) return std::nullopt;
    // The form is checked; strtod rounds correctly for any number of digits (in the
    // "C" locale, which this program never changes) and saturates out-of-range values.
    const std::string number(text.substr(number_start, number_end - number_start));
    return std::strtod(number.c_str(), nullptr);
}

}  // namespace qvt
