#include "config/json_text.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace qvt
