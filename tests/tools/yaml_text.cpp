// Developer command: reads a JSON document on standard input (objects become mappings,
// arrays lists, strings texts, booleans booleans) and prints the compose YAML text the
// deployment code writes for it: emission plus the quote replacements.
//
//   yaml_text            the text of the tree exactly as given (marked values are
//                        strings with a double quote at both ends)
//   yaml_text --carry    the text the compose writer writes: every value carried as the
//                        compose writers do (a string with a double quote at both ends is
//                        a marked value of the text between them, any other string an
//                        unmarked installation value), then written with the writer's
//                        read-back, which marks any text that would not come back
#include <iostream>
#include <iterator>
#include <string>

#include "deploy_files/compose_values.h"
#include "deploy_files/yaml_emitter.h"

namespace {

qvt::Json carry(const qvt::Json& node) {
    if (node.is_object()) {
        qvt::Json out = qvt::Json::object();
        for (const auto& [key, value] : node.items()) out[qvt::compose_key(key)] = carry(value);
        return out;
    }
    if (node.is_array()) {
        qvt::Json out = qvt::Json::array();
        for (const auto& item : node) out.push_back(carry(item));
        return out;
    }
    if (node.is_string()) {
        const auto text = node.get<std::string>();
        if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
            return qvt::compose_marked(text.substr(1, text.size() - 2));
        return qvt::compose_text(text);
    }
    return node;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc > 2 || (!mode.empty() && mode != "--carry")) {
        std::cerr << "usage: yaml_text [--carry] < document.json\n";
        return 2;
    }
    try {
        const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
        qvt::Json doc = qvt::Json::parse(input);
        // --carry prints what the compose writer writes, read-back and marking included.
        std::cout << (mode == "--carry" ? qvt::compose_yaml_text(carry(doc)) : qvt::yaml_text(doc));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "yaml_text: " << e.what() << "\n";
        return 1;
    }
}
