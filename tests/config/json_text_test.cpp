#include "config/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qvt {
namespace {

std::string nested(int levels, const std::string& inner = "1") {
    std::string text;
    for (int i = 0; i < levels; ++i) text += i % 2 == 0 ? "[" : "{\"k\":";
    text += inner;
    for (int i = levels - 1; i >= 0; --i) text += i % 2 == 0 ? "]" : "}";
    return text;
}

TEST(JsonText, ReadsLikeTheLibraryUpToTheDepthLimit) {
    const std::string doc = R"({"b": [1, 2.5, "x\u00e4"], "a": {"z": null, "z": true}, "c": {}, "d": []})";
    EXPECT_EQ(parse_json_limited(doc, "doc").dump(), Json::parse(doc).dump());
    EXPECT_EQ(parse_json_limited(nested(JSON_MAX_DEPTH), "doc"), Json::parse(nested(JSON_MAX_DEPTH)));
    for (const int levels : {JSON_MAX_DEPTH + 1, 30000}) {
        try {
            parse_json_limited(nested(levels), "versions.json");
            ADD_FAILURE() << levels << " levels were accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "versions.json nests arrays and objects deeper than 64 levels");
        }
    }
}

TEST(JsonText, SyntaxErrorsAreTheLibrarysOwn) {
    for (const std::string text : {"", "{", "[1,]", "{\"a\" 1}", "nul", "\"\xff\"", "[1] x"}) {
        SCOPED_TRACE(text);
        std::string expected;
        try {
            const Json unused = Json::parse(text);
        } catch (const Json::parse_error& e) {
            expected = e.what();
        }
        ASSERT_FALSE(expected.empty());
        try {
            parse_json_limited(text, "doc");
            ADD_FAILURE();
        } catch (const Json::parse_error& e) {
            EXPECT_EQ(e.what(), expected);
        }
    }
}

TEST(JsonText, ANumberTooLargeIsASyntaxErrorThatDoesNotQuoteIt) {
    // The library's own report (out_of_range) quotes the number, which may be a secret.
    for (const auto& [text, byte] : std::vector<std::pair<std::string, std::size_t>>{
             {"1e999", 5}, {R"({"password": 98765e4321})", 23}, {"[1, -2e400]", 10}}) {
        SCOPED_TRACE(text);
        try {
            parse_json_limited(text, "doc");
            ADD_FAILURE() << "accepted";
        } catch (const Json::parse_error& e) {
            EXPECT_EQ(e.byte, byte);
            const std::string what = e.what();
            EXPECT_EQ(what.find("e4"), std::string::npos) << what;
            EXPECT_NE(what.find("too large"), std::string::npos) << what;
        }
    }
}

}  // namespace
}  // namespace qvt
