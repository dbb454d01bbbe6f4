#include "deploy_files/compose_values.h"

#include <gtest/gtest.h>

#include <random>

#include "compose_readers.h"
#include "deploy_files/yaml_emitter.h"
#include "platform/process.h"
#include "python_yaml.h"
#include "support/sandbox.h"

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

// A text with a random code point from the whole Unicode range (surrogates excepted).
std::string random_code_point(std::mt19937& rng) {
    std::uniform_int_distribution<uint32_t> any(1, 0x10FFFF);
    uint32_t c = any(rng);
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

// Values that put quotes and backslashes at every position of a text long enough to be
// folded, and generated values with code points from the whole Unicode range.
std::vector<std::string> hostile_values(std::mt19937& rng) {
    std::vector<std::string> values;
    // The network-share options text of a volume with the password S3cure, 39 x, äyyyyz:
    // long enough to be folded, with the fold landing at a different place for each
    // insertion and each column.
    const std::string base = "username=u,password=S3cure" + std::string(39, 'x') +
                             "\u00e4yyyyz,vers=3.0,file_mode=0777,dir_mode=0777,nobrl";
    for (size_t at = 0; at <= base.size(); ++at) {
        if (at < base.size() && (static_cast<unsigned char>(base[at]) & 0xC0) == 0x80) continue;  // inside ä
        for (const char* piece : {"'", "\"", "\\", "\"'", "'\"", "''", "\\\"", " '"})
            values.push_back(base.substr(0, at) + piece + base.substr(at));
    }
    std::uniform_int_distribution<int> count(1, 14);
    std::uniform_int_distribution<int> kind(0, 3);
    for (int i = 0; i < 1200; ++i) {
        std::string v;
        for (int n = count(rng); n > 0; --n) {
            const int k = kind(rng);
            v += k == 0   ? random_code_point(rng)
                 : k == 1 ? draw(rng, 2, true)
                 : k == 2 ? std::string(count(rng), 'x')
                          : " ";
        }
        values.push_back(v);
    }
    return values;
}

// The carried values of generated documents read back unchanged wherever they stand:
// at four nesting depths under keys of every length (so at every column), through
// python3-yaml and through docker-compose's own reading of a compose file.
TEST(ComposeValues, GeneratedDocumentsReadBackUnchangedAtAnyColumnAndDepth) {
    std::mt19937 rng(1212);
    const auto values = hostile_values(rng);
    std::uniform_int_distribution<int> key_length(1, 60);
    std::uniform_int_distribution<int> depth(1, 4);
    std::vector<Json> expected_docs;
    std::vector<std::string> ours;
    Json labels = Json::object(), carried_labels = Json::object();
    Json command = Json::array(), carried_command = Json::array();
    for (size_t i = 0; i < values.size(); ++i) {
        // python3-yaml: one value per document, under a key path of random depth and lengths.
        Json expected = Json::object(), carried = Json::object();
        Json* e = &expected;
        Json* c = &carried;
        for (int d = depth(rng); d > 1; --d) {
            const std::string key = std::string(static_cast<size_t>(key_length(rng)), 'k') + draw(rng, 1, false);
            e = &(*e)[key];
            c = &(*c)[compose_key(key)];
        }
        const std::string key = std::string(static_cast<size_t>(key_length(rng)), 'v');
        (*e)[key] = Json::array({values[i], values[(i + 1) % values.size()]});
        (*c)[compose_key(key)] =
            Json::array({compose_text(values[i]), compose_marked(values[(i + 1) % values.size()])});
        expected_docs.push_back(expected);
        ours.push_back(compose_yaml_text(carried));
        // docker-compose: labels under keys of every length, and a command list.
        const std::string label = "l" + std::to_string(i) + std::string(i % 70, 'k');
        labels[label] = values[i];
        carried_labels[compose_key(label)] = compose_text(values[i]);
        command.push_back(values[i]);
        carried_command.push_back(i % 2 ? compose_text(values[i]) : compose_marked(values[i]));
    }
    const auto reference = test::python_yaml({}, ours);
    int mismatches = 0;
    for (size_t i = 0; i < values.size(); ++i)
        if (plain_json(reference.loaded[i]) != plain_json(expected_docs[i]) && ++mismatches <= 5)
            ADD_FAILURE() << "reads back as " << reference.loaded[i].dump() << "\ntext:\n" << ours[i];

    Json compose = Json::object();
    compose["services"]["s"]["image"] = "busybox";
    compose["services"]["s"]["labels"] = carried_labels;
    compose["services"]["s"]["command"] = carried_command;
    const auto config = test::docker_compose_config(compose_yaml_text(compose));
    const auto& service = config["services"]["s"];
    for (const auto& [label, value] : labels.items())
        if (service["labels"][label] != value.get<std::string>() && ++mismatches <= 10)
            ADD_FAILURE() << "label value " << value.dump() << " reads back as " << service["labels"][label].dump();
    if (plain_json(service["command"]) != plain_json(command) && ++mismatches <= 10)
        ADD_FAILURE() << "the command list does not read back";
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

// Texts that start and end with a double quote look like marked values: runs of
// quotes mixed with control characters (which libyaml writes double-quoted, untouched
// by the quote replacements) were once refused. Each goes out in its marked form and
// reads back as given, as a key and as a value, carried either way.
TEST(ComposeValues, QuoteRunsWithControlCharactersAreCarried) {
    const std::vector<std::string> values = {
        "\"\x01\"", "\"\"\x02\"\"",           "\"\t\"", "\"\"\"", "\"\x7f\"\x1b\"\"", "\"\n\"", "\"\x01",
        "\x01\"",   "\"\"\"\"\x03\x04\"\"\"",
    };
    std::vector<std::string> written;
    for (const auto& v : values) {
        Json doc = Json::object();
        doc["s"][compose_key(v)] = Json::array({compose_text(v), compose_marked(v)});
        written.push_back(compose_yaml_text(doc));
    }
    const auto reference = test::python_yaml({}, written);
    for (size_t i = 0; i < values.size(); ++i) {
        Json expected = Json::object();
        expected["s"][values[i]] = Json::array({values[i], values[i]});
        EXPECT_EQ(plain_json(reference.loaded[i]), plain_json(expected)) << written[i];
    }
}

// The developer tool shows the product's own text: `yaml_text --carry` prints what
// compose_yaml_text writes for the carried document, read-back and marking included.
TEST(ComposeValues, YamlTextToolPrintsWhatTheComposeWriterWrites) {
    const std::vector<std::string> values = {
        "plain",
        "it's",
        "a\nb",
        "p$w",
        "\x01\"\"",
        "C:\\dir",
        "yes",
        "",
        "\"x",
        std::string(30, 'w') + " " + std::string(70, 'x') + " y",
        "B\u00fccher \U0001F600",
    };
    Json input = Json::object(), carried = Json::object();
    for (size_t i = 0; i < values.size(); ++i) {
        const std::string key = "label" + std::to_string(i) + std::string(i * 7, 'k');
        input["services"]["s"]["labels"][key] = values[i];
        carried["services"]["s"]["labels"][compose_key(key)] = compose_text(values[i]);
        input["services"]["s"]["command"].push_back(values[i]);
        carried["services"]["s"]["command"].push_back(compose_text(values[i]));
    }
    ProcessOptions options;
    options.stdin_data = input.dump();
    const ProcessResult r = run_process({test::tool_path("yaml_text"), "--carry"}, options);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, compose_yaml_text(carried));
}

// A value that cannot be written to read back is named by its place in the document,
// never by its text (it may be a password).
TEST(ComposeValues, RefusalNamesThePlaceNotTheValue) {
    Json doc = Json::object();
    doc["services"]["s"]["image"] = "busybox";
    doc["services"]["s"]["environment"] = Json::array({"A=1", "\"secret\\q\""});  // not a valid marked text
    try {
        (void)compose_yaml_text(doc);
        FAIL() << "written";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "a value of the compose document cannot be written to read back: services.s.environment[1]");
    }
}

TEST(ComposeValues, MalformedUtf8IsRefusedNeverDecodedIntoAnotherCharacter) {
    // Overlong forms of a backslash, a quote and a line feed, a surrogate, a cut-off
    // sequence: none may come out as the character it hides.
    for (const std::string bad : {"a\xc1\x9c" "b", "\xc0\xa2", "\xe0\x80\x8a", "\xed\xa0\x80", "x\xc3"}) {
        EXPECT_THROW((void)compose_marked(bad), std::runtime_error) << testing::PrintToString(bad);
        Json doc = Json::object();
        EXPECT_THROW(
            {
                doc["services"]["s"]["image"] = compose_text(bad);
                (void)compose_yaml_text(doc);
            },
            std::runtime_error)
            << testing::PrintToString(bad);
    }
}

}  // namespace
}  // namespace qvt
