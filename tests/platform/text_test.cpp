// Text helpers for what reaches a terminal or a log line from outside: control
// characters and broken UTF-8 made harmless, and cuts that never split a character.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvt {
namespace {

TEST(Text, PrintableTextLeavesNoControlCharacterAndNoBrokenUtf8) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain text, 100 %", "plain text, 100 %"},
        {"tab\there\r\nand a bell\a", "tab here  and a bell "},
        {"\x1b[31mred\x1b[0m", " [31mred [0m"},
        {"DEL\x7f", "DEL "},
        {"C1 CSI \xC2\x9B"
         "2J",
         "C1 CSI  2J"},  // U+009B, the one-byte CSI of some terminals
        {"\xC3\xA4 \xE2\x9C\x85 \xF0\x9F\x92\x94", "\xC3\xA4 \xE2\x9C\x85 \xF0\x9F\x92\x94"},  // kept: not control
        {"broken \xC3 and \xff\xfe", "broken ? and ??"},
        {"overlong slash \xC0\xAF", "overlong slash ??"},
        {std::string("NUL\0inside", 10), "NUL inside"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(printable_text(in), out) << in;
}

TEST(Text, Utf8PrefixCountsCharactersNotBytes) {
    const std::vector<std::tuple<std::string, size_t, std::string>> cases = {
        {"abcdef", 3, "abc"},
        {"abc", 10, "abc"},
        {"", 5, ""},
        {"\xC3\xA4\xC3\xB6\xC3\xBC", 2, "\xC3\xA4\xC3\xB6"},
        {"a\xF0\x9F\x92\x94z", 2, "a\xF0\x9F\x92\x94"},
        {"\xff\xfe\xfd", 2, "\xff\xfe"},  // a byte that is not UTF-8 is one character
        {"\xE2\x9C", 1, "\xE2"},          // a cut-off sequence: its bytes count one by one
        {"abc", 0, ""},
    };
    for (const auto& [in, n, out] : cases) EXPECT_EQ(utf8_prefix(in, n), out) << in << " " << n;
}

}  // namespace
}  // namespace qvt
