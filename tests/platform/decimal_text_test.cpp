#include "platform/decimal_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace qvt {
namespace {

TEST(DecimalText, ReadsTheDecimalFormAndNothingElse) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string text;
        std::optional<double> value;
    } cases[] = {
        {"0.85", 0.85},
        {" +1.44\t\n", 1.44},
        {"1.100", 1.1},
        {"5.", 5.0},
        {".5", 0.5},
        {"-.5e-1", -0.05},
        {"2E3", 2000.0},
        {"0.8500000000000000001", 0.85},
        {"1e400", inf},
        {"-1e99999999999999999999", -inf},
        {"1e-400", 0.0},
        {"", std::nullopt},
        {" ", std::nullopt},
        {".", std::nullopt},
        {"+", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"e5", std::nullopt},
        {"0x10", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"1,5", std::nullopt},
        {"1 2", std::nullopt},
        {"--1", std::nullopt},
        {std::string("1\0", 2), std::nullopt},
        {"1\u00a0", std::nullopt},
        {"\u0661", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decimal_text_value(c.text), c.value);
    }
}

// The version texts of a hostile answer: any length reads in one pass, to the double
// that a short text of the same value gives.
TEST(DecimalText, TextsOfAnyLength) {
    const size_t n = 100000;
    EXPECT_EQ(decimal_text_value(std::string(n, '9')), std::numeric_limits<double>::infinity());
    EXPECT_EQ(decimal_text_value("-" + std::string(n, '1')), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(decimal_text_value("0." + std::string(n, '0') + "1"), 0.0);
    EXPECT_EQ(decimal_text_value("0.85" + std::string(n, '0') + "1"), 0.85);
    EXPECT_EQ(decimal_text_value("0.86" + std::string(n, '0')), 0.86);
    EXPECT_EQ(decimal_text_value(std::string(n, ' ') + "1.44" + std::string(n, ' ')), 1.44);
    EXPECT_EQ(decimal_text_value("1" + std::string(n, '0') + "e-" + std::to_string(n)), 1.0);
    EXPECT_EQ(decimal_text_value(std::string(n, '9') + "x"), std::nullopt);
    EXPECT_EQ(decimal_text_value(std::string(n, '1') + "." + std::string(n, '1') + "."), std::nullopt);
}

}  // namespace
}  // namespace qvt
