// What a bad disk or a hand may do to a swap journal a killed run left, for the kill
// sweeps of deploy and rollback: the journal's text in, the damaged text out.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qvt::test {

struct JournalDamage {
    const char* name;
    std::function<std::string(const std::string& journal)> damage;  // none: the journal as the kill left it
};

// The journal as left, then unusable with its kind unknown (cut in half: as any text
// that is not JSON), and with its kind known (a name reaching out of the server folder).
inline std::vector<JournalDamage> journal_damages() {
    return {
        {"as left", nullptr},
        {"truncated", [](const std::string& text) { return text.substr(0, text.size() / 2); }},
        {"a hostile name",
         [](const std::string& text) {
             nlohmann::json journal = nlohmann::json::parse(text);
             journal["staged"].push_back("../versions.json");
             return journal.dump(4);
         }},
    };
}

}  // namespace qvt::test
