#include "deploy_files/compose_values.h"

#include <gtest/gtest.h>

#include <random>

#include "deploy_files/yaml_emitter.h"
#include "python_yaml.h"

namespace qvt {
namespace {

nlohmann::json plain_json(const Json& doc) {
    return nlohmann::json::parse(doc.dump());
}

// Texts drawn from pieces that hit every style rule, implicit type and the width.
std::string draw(std::mt19937& rng, int max_pieces, bool allow_breaks) {
    static const std::vector<std::string> pieces = {"a",
                                                    "b",
                                                    "Z",
                                                    "_",
                                                    " ",
                                                    " ",
                                                    "  ",
                                                    "'",
                                                    "\"",
                                                    ":",
                                                    ": ",
                                                    " #",
                                                    "#",
                                                    "-",
                                                    "- ",
                                                    "?",
                                                    "!",
                                                    "%",
                                                    "@",
                                                    "`",
                                                    "{",
                                                    "[",
                                                    ",",
                                                    ".",
                                                    "~",
                                                    "&",
                                                    "*",
                                                    "|",
                                                    ">",
                                                    "\\",
                                                    "$",
                                                    "yes",
                                                    "No",
                                                    "null",
                                                    "1",
                                                    "0x1F",
                                                    "017",
                                                    "1:20",
                                                    "1.5",
                                                    "2020-01-01",
                                                    "<<",
                                                    "=",
                                                    "---",
                                                    "...",
                                                    "\t",
                                                    "\u00e4",
                                                    "\u20ac",
                                                    "\U0001F600",
                                                    "\u00a0",
                                                    "xxxxxxxxxxxxxxxxxxxx",
                                                    "word word word",
                                                    "\n"};
    std::uniform_int_distribution<int> count(0, max_pieces);
    std::uniform_int_distribution<size_t> pick(0, pieces.size() - (allow_breaks ? 1 : 2));
    std::string s;
    for (int n = count(rng); n > 0; --n) s += pieces[pick(rng)];
    return s;
}

TEST(ComposeValues, GeneratedTreesMatchPythonYamlAndCarriedValuesReadBack) {
    std::mt19937 rng(20240611);
    std::vector<Json> docs, carried_docs;
    std::vector<std::string> ours;
    for (int i = 0; i < 3000; ++i) {
        // Keys: short, one line, not empty (as every key of a compose document).
        std::string key = draw(rng, 6, false);
        if (key.empty()) key = "k";
        Json doc = Json::object();
        std::uniform_int_distribution<int> pad(0, 78);
        doc["services"][key] =
            Json::array({draw(rng, 12, true), std::string(pad(rng), 'x') + " " + draw(rng, 12, true)});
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

TEST(ComposeValues, CarriersLeaveOrdinaryValuesAlone) {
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

}  // namespace
}  // namespace qvt
