#include "deploy_files/yaml_emitter.h"

#include <gtest/gtest.h>

#include "python_yaml.h"

namespace qvt {
namespace {

TEST(YamlEmitter, HandMadeTreesMatchPythonYaml) {
    const std::vector<Json> docs = {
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

TEST(YamlEmitter, RefusesWhatYamlCannotHold) {
    EXPECT_THROW(emit_yaml(Json::parse(R"({"f": 1.5})")), std::runtime_error);
    Json bad = Json::object();
    bad["k"] = std::string("\xff\xfe");
    EXPECT_THROW(emit_yaml(bad), std::runtime_error);
}

}  // namespace
}  // namespace qvt
