// Which values a var.env line can carry. The files are read by two readers: the
// compose plug-in, which takes the text between the single quotes literally (the
// closing quote is the first one not preceded by a backslash), and the stand-alone
// docker-compose 1.x, whose reader turns "\\" into "\" and replaces ${NAME} and
// ${NAME:-default} references even inside single quotes.
#pragma once

#include <string_view>

namespace qvt {

// Nothing when the line NAME='value' gives `value` back unchanged under both
// readers; otherwise why not, as a text that never quotes the value (a single quote,
// a line break, a NUL byte, a final backslash, two backslashes in a row, a ${...}
// reference, bytes that are not UTF-8).
const char* env_value_refusal(std::string_view value);

}  // namespace qvt
