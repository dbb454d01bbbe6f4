// Decimal numbers written as text, read without any limit on their length.
#pragma once

#include <optional>
#include <string_view>

namespace qvt {

// The value, as the nearest double, of a text of the form: blanks, an optional sign,
// digits with at most one point (or a point followed by digits), an optional exponent
// (e or E, an optional sign, digits), blanks. Blanks are space, tab, line feed,
// vertical tab, form feed and carriage return. Any other text gives nothing. Texts of
// any length are read in one pass; a value beyond the double range is +-infinity and
// one below it is 0.
std::optional<double> decimal_text_value(std::string_view text);

}  // namespace qvt
