#include "deploy_files/yaml_text.h"

#include <gtest/gtest.h>

#include <random>

#include "python_yaml.h"

namespace qvt {
namespace {

using namespace test;

nlohmann::json plain_json(const Json& doc) { return nlohmann::json::parse(doc.dump()); }

TEST(YamlText, HandMadeTreesMatchPythonYaml) {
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
                    ")" + std::string(79, 'x') + R"( a  b"], "c": ")" + std::string(75, 'k') + R"( k"}})"),
    };
    const auto reference = test::python_yaml(docs);
    for (size_t i = 0; i < docs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(yaml_text(docs[i]), reference.dumped[i]);
    }
}

TEST(YamlText, EmptyVolumesAndAcmeEndings) {
    Json doc = Json::parse(R"({"volumes": {}})");
    EXPECT_EQ(yaml_text(doc), "volumes: {}\n");
    doc["volumes"]["acme"] = "";
    EXPECT_EQ(yaml_text(doc), "volumes:\n  acme: \n");
    doc["volumes"]["Archive"] = Json::object();
    doc["volumes"]["shares"] = "";
    doc["volumes"]["123"] = "";
    EXPECT_EQ(yaml_text(doc), "volumes:\n  '123': \n  Archive: {}\n  acme: \n  shares: \n");
}

// Texts drawn from pieces that hit every style rule, implicit type and the width.
std::string draw(std::mt19937& rng, int max_pieces, bool allow_breaks) {
    static const std::vector<std::string> pieces = {
        "a", "b", "Z", "_", " ", " ", "  ", "'", "\"", ":", ": ", " #", "#", "-", "- ", "?", "!", "%", "@", "`",
        "{", "[", ",", ".", "~", "&", "*", "|", ">", "\\", "$", "yes", "No", "null", "1", "0x1F", "017", "1:20",
        "1.5", "2020-01-01", "<<", "=", "---", "...", "\t", "\u00e4", "\u20ac", "\U0001F600", "\u00a0",
        "xxxxxxxxxxxxxxxxxxxx", "word word word", "\n"};
    std::uniform_int_distribution<int> count(0, max_pieces);
    std::uniform_int_distribution<size_t> pick(0, pieces.size() - (allow_breaks ? 1 : 2));
    std::string s;
    for (int n = count(rng); n > 0; --n) s += pieces[pick(rng)];
    return s;
}

TEST(YamlText, GeneratedTreesMatchPythonYamlAndCarriedValuesReadBack) {
    std::mt19937 rng(20240611);
    std::vector<Json> docs, carried_docs;
    std::vector<std::string> ours;
    for (int i = 0; i < 3000; ++i) {
        // Keys: short, one line, not empty (as every key of a compose document).
        std::string key = draw(rng, 6, false);
        if (key.empty()) key = "k";
        Json doc = Json::object();
        std::uniform_int_distribution<int> pad(0, 78);
        doc["services"][key] = Json::array({draw(rng, 12, true), std::string(pad(rng), 'x') + " " + draw(rng, 12, true)});
        doc["services"][std::string(1 + pad(rng), 'v')] = draw(rng, 20, true);
        doc["services"]["m"] = "\"" + draw(rng, 12, true) + "\"";
        docs.push_back(doc);

        // The same values as compose writers carry them.
        Json carried = Json::object();
        Json values = Json::array();
        for (const auto& v : doc["services"][key]) values.push_back(compose_text(v.get<std::string>()));
        const std::string marked = doc["services"]["m"].get<std::string>();
        values.push_back(compose_marked(marked.substr(1, marked.size() - 2)));
        carried["services"][compose_key(key)] = values;
        ours.push_back(yaml_text(carried));
        Json expected = Json::object();
        Json expected_values = doc["services"][key];
        expected_values.push_back(marked.substr(1, marked.size() - 2));
        expected["services"][key] = expected_values;
        carried_docs.push_back(expected);
    }
    const auto reference = test::python_yaml(docs, ours);
    int mismatches = 0;
    for (size_t i = 0; i < docs.size(); ++i) {
        const std::string text = yaml_text(docs[i]);
        if (text != reference.dumped[i] && ++mismatches <= 5)
            ADD_FAILURE() << "tree " << i << "\nours:\n" << text << "\npython:\n" << reference.dumped[i];
        if (plain_json(reference.loaded[i]) != plain_json(carried_docs[i]) && ++mismatches <= 5)
            ADD_FAILURE() << "carried tree " << i << " reads back as " << reference.loaded[i].dump() << "\ntext:\n"
                          << ours[i];
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(YamlText, CarriersLeaveOrdinaryValuesAlone) {
    struct Case {
        std::string value, text, marked;
    } cases[] = {
        {"32500:80", "32500:80", "\"32500:80\""},
        {"/bin/bash /in.sh", "/bin/bash /in.sh", "\"/bin/bash /in.sh\""},
        {"yes", "yes", "\"yes\""},
        {"", "\"\"", "\"\""},
        {"p$w", "p$$w", "\"p$$w\""},
        {"it's", "it's", "\"it\\x27s\""},
        {"'x", "\"\\x27x\"", "\"\\x27x\""},
        {"\"x\"", "\"\\\"x\\\"\"", "\"\\\"x\\\"\""},
        {"a\nb", "a\nb", "\"a\\nb\""},  // single-quoted over two lines reads back the same
        {"a\n b'", "\"a\\n b\\x27\"", "\"a\\n b\\x27\""},
        {"B\u00fccher", "B\u00fccher", "\"B\\xFCcher\""},
        {"C:\\dir", "C:\\dir", "\"C:\\\\dir\""},
        {"\u20ac\U0001F600", "\u20ac\U0001F600", "\"\\u20AC\\U0001F600\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(compose_text(c.value), c.text);
        EXPECT_EQ(compose_marked(c.value), c.marked);
    }
    EXPECT_EQ(compose_key("shares"), "shares");
    EXPECT_EQ(compose_key("\"q"), "\"\\\"q\"");
    EXPECT_EQ(compose_key("$v"), "$v");
}

TEST(YamlText, RefusesWhatYamlCannotHold) {
    EXPECT_THROW(emit_yaml(Json::parse(R"({"f": 1.5})")), std::runtime_error);
    Json bad = Json::object();
    bad["k"] = std::string("\xff\xfe");
    EXPECT_THROW(emit_yaml(bad), std::runtime_error);
}

}  // namespace
}  // namespace qvt
