#include "deploy_files/yaml_emitter.h"

#include <gtest/gtest.h>

#include <random>

#include "python_yaml.h"

namespace qvt {
namespace {

TEST(YamlEmitter, HandMadeTreesMatchPythonYaml) {
    std::vector<Json> docs = {
        Json::parse(R"({"b": "x", "a": {"Z": "1", "_": "y", "a": "z", "9": "w"}, "e": {}, "l": []})"),
        Json::parse(R"({"k": ["", "yes", "No", "ON", "off", "~", "null", "NULL", "123", "0o7", "017", "0b101", "0x1F",
                    "1_000", "1:20", "190:20:30", "1.5", "1e5", "1.5e+3", ".inf", "-.INF", ".NaN", "2001-12-14",
                    "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10", "<<", "=", "!", "&", "*",
                    "12.5.3", "y", "n", "True!", "0x", "1:60", "2001-1-1", "32500:80", "-", "--", "- x", "? x",
                    ": x", "x:", "a: b", "a:b", "a #b", "a#b", "#a", ",a", "[a", "]a", "{a", "}a", "&a", "*a", "!a",
                    "|a", ">a", "'a", "\"a\"", "%a", "@a", "`a", "---", "--- x", "...", "... x", "-a", "?a", ":a",
                    " lead", "trail ", "tab\there", "\u00e4", "\u20ac", "\ud83d\ude00", "a\u0001b", "bell\u0007",
                    "it's", "a''b", "a'\"b", "back\\slash"]})"),
        Json::parse(R"({"services": {"x": {"labels": ["\"traefik.enable=true\"", "\"a b\""], "external": true,
                    "flag": false}}, "volumes": {"acme": "", "Archive": {"driver_opts": {"o": "u"}},
                    "shares": {}, "123": "", "yes": ""}})"),
        // Folding: a single inner space past column 80, plain, single- and double-quoted.
        Json::parse(R"({"a": {"b": [")" + std::string(70, 'x') + R"( y z w v u t s r q p o n m l", "'q )" +
                    std::string(78, 'x') + R"( t", "\u00e4 )" + std::string(80, 'y') + R"(  two  spaces",
                    ")" +
                    std::string(79, 'x') + R"( a  b"], "c": ")" + std::string(75, 'k') + R"( k"}})"),
    };
    // Keys in the forms the reference emitter picks: `? key` for an empty key and for
    // 123 characters or more (counted in characters, not bytes), at several depths.
    for (const size_t n : {0, 1, 121, 122, 123, 124, 128, 129, 130, 200}) {
        Json doc = Json::object();
        doc[std::string(n, 'k')] = "v";
        doc["m"][std::string(n, 'k')] = Json::array({"x"});
        doc["m"]["n"][std::string(n, 'k')]["inner"] = "w";
        doc["d"][std::string(n / 2, 'a') + " " + std::string(n / 2, 'b')] = "spaces";
        std::string umlauts;
        for (size_t i = 0; i < n; ++i) umlauts += "\u00e4";
        doc["u"][umlauts] = "";
        doc["u"]["x" + umlauts + " " + umlauts] = Json::object();
        docs.push_back(doc);
    }
    const auto reference = test::python_yaml(docs);
    for (size_t i = 0; i < docs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(yaml_text(docs[i]), reference.dumped[i]);
    }
}

TEST(YamlEmitter, EmptyVolumesAndAcmeEndings) {
    Json doc = Json::parse(R"({"volumes": {}})");
    EXPECT_EQ(yaml_text(doc), "volumes: {}\n");
    doc["volumes"]["acme"] = "";
    EXPECT_EQ(yaml_text(doc), "volumes:\n  acme: \n");
    doc["volumes"]["Archive"] = Json::object();
    doc["volumes"]["shares"] = "";
    doc["volumes"]["123"] = "";
    EXPECT_EQ(yaml_text(doc), "volumes:\n  '123': \n  Archive: {}\n  acme: \n  shares: \n");
}

TEST(YamlEmitter, ImplicitTypingMatchesPythonYaml) {
    // YAML 1.1 reads the first list as other types, the second as texts (the resolvers'
    // `$` also matches before one final line feed).
    // clang-format off
    const std::vector<std::string> typed = {"", "yes", "No", "ON", "off", "~", "null", "NULL", "123", "017", "0b101",
        "0x1F", "1_000", "-0", "+12", "1:20", "190:20:30", "1:2:3", "1.5", "1.5e+3", "1.", ".5", "+.inf", ".inf",
        "-.INF", ".NaN", "1:20.5", "1:20.", "2001-12-14", "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10",
        "2001-1-1 1:59:43", "2001-12-14 \t 21:59:43 \tZ", "2001-12-14T21:59:43+5", "<<", "=", "!", "&", "*",
        "1\n", "yes\n"};
    const std::vector<std::string> plain = {"yEs", "y", "nULL", "0o7", "018", "0b", "0x", "1:60", "0:20", "1::2",
        "1e5", "1.5e3", "-.5", "-.nan", "1:2a.5", "2001-1-14", "2001-12-14T21:59:43 ", "2001-12-14T21:59:4",
        "2001-12-14T21:59:43Z ", "2001-12-14T21:59:43-05:0", "2001-12-14T", "12.5.3", "12.5.3.", "True!", "32500:80",
        "-", "--", "1 ", " 1", "\n", "1\n\n"};
    // clang-format on
    std::vector<std::string> texts;
    for (const auto& text : typed) EXPECT_TRUE(yaml11_implicit_non_text(text)) << text;
    for (const auto& text : plain) EXPECT_FALSE(yaml11_implicit_non_text(text)) << text;
    texts.insert(texts.end(), typed.begin(), typed.end());
    texts.insert(texts.end(), plain.begin(), plain.end());
    // Generated texts from the pieces of every grammar, judged by python3-yaml.
    static const std::vector<std::string> pieces = {"0",   "1",   "5",   "6",   "9",    "12",  "2001", "_",  ":",  ":5",
                                                    ":59", ":60", ".",   "-",   "+",    "e",   "E",    "e+", "e-", "0b",
                                                    "0x",  "aF",  "inf", "nan", "NaN",  "INF", "T",    "t",  " ",  "\t",
                                                    "Z",   "yes", "No",  "~",   "null", "<<",  "=",    "!",  "\n", "x"};
    std::mt19937 rng(1207);
    std::uniform_int_distribution<int> count(1, 9);
    std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
    for (int i = 0; i < 30000; ++i) {
        std::string s;
        for (int n = count(rng); n > 0; --n) s += pieces[pick(rng)];
        texts.push_back(s);
    }
    // Timestamps with one piece changed.
    const std::string stamp = "2001-12-14 21:59:43.10 -05:00";
    for (size_t at = 0; at < stamp.size(); ++at)
        for (const char* piece : {"", "1", " ", "\t", "T", ":", "-", "Z", "00"})
            texts.push_back(stamp.substr(0, at) + piece + stamp.substr(at + 1));
    const auto reference = test::python_yaml_implicit(texts);
    int mismatches = 0;
    for (size_t i = 0; i < texts.size(); ++i)
        if (yaml11_implicit_non_text(texts[i]) != reference[i] && ++mismatches <= 10)
            ADD_FAILURE() << "\"" << texts[i] << "\": python3-yaml says " << reference[i];
    EXPECT_EQ(mismatches, 0);
}

// Typing must not grow the stack with the text: 100,000 characters of each grammar.
TEST(YamlEmitter, ImplicitTypingOfLongTexts) {
    const size_t n = 100000;
    EXPECT_TRUE(yaml11_implicit_non_text(std::string(n, '7')));
    EXPECT_TRUE(yaml11_implicit_non_text("0x" + std::string(n, 'f')));
    EXPECT_TRUE(yaml11_implicit_non_text(std::string(n, '1') + "." + std::string(n, '_')));
    std::string base60 = "1";
    while (base60.size() < n) base60 += ":59";
    EXPECT_TRUE(yaml11_implicit_non_text(base60));
    EXPECT_TRUE(yaml11_implicit_non_text(base60 + ".5"));
    EXPECT_FALSE(yaml11_implicit_non_text(base60 + ":60"));
    EXPECT_FALSE(yaml11_implicit_non_text(std::string(n, '1') + "x"));
    EXPECT_TRUE(yaml11_implicit_non_text("2001-12-14" + std::string(n, ' ') + "1:00:00"));
    Json doc = Json::object();
    doc["k"] = std::string(n, '9');
    EXPECT_EQ(yaml_text(doc), "k: '" + std::string(n, '9') + "'\n");
}

TEST(YamlEmitter, RefusesWhatYamlCannotHold) {
    EXPECT_THROW(emit_yaml(Json::parse(R"({"f": 1.5})")), std::runtime_error);
    Json bad = Json::object();
    bad["k"] = std::string("\xff\xfe");
    EXPECT_THROW(emit_yaml(bad), std::runtime_error);
}

}  // namespace
}  // namespace qvt
