// The registry credentials file, read from the installation folder as a pull does. A
// document that parses gets a marker as each token before it is written. A refusal
// must be one of the reader's fixed texts, which never hold a token; a file that is
// taken gives back exactly the four texts it holds.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "config/json_text.h"
#include "config/registry_credentials.h"
#include "fuzz_support.h"

namespace {

const std::string SECRET = "\x01token\x02";

bool fixed_form(const std::string& text) {
    static const std::regex forms(
        R"(registry credentials file /[^ ]+ (cannot be opened|cannot be read|is not a regular file|is not valid JSON)"
        R"(|must belong to this user and be readable by its owner only \(mode 0600\))"
        R"(|nests arrays and objects deeper than [0-9]+ levels))"
        R"(|registry credentials file lacks the text '(AZURE_USER|AZURE_TOKEN|GITLAB_USER|GITLAB_TOKEN)')");
    return std::regex_match(text, forms);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& folder = qvt::fuzz::scratch_folder();
    std::string text = qvt::fuzz::text_of(data, size);
    qvt::Json doc;
    bool parsed = false;
    try {
        doc = qvt::parse_json_limited(text, "input");
        if (doc.dump().find("token\\u0002") != std::string::npos) return 0;  // spells the marker itself
        for (const char* key : {"AZURE_TOKEN", "GITLAB_TOKEN"})
            if (doc.is_object() && doc.contains(key)) doc[key] = SECRET;
        text = doc.dump();
        parsed = true;
    } catch (const std::exception&) {
        // Written as it is.
    }
    qvt::fuzz::write_scratch(folder + "/" + qvt::REGISTRY_CREDENTIALS_FILE, text);
    try {
        const qvt::RegistryCredentials read = qvt::read_registry_credentials(folder);
        if (!parsed || !doc.is_object()) std::abort();
        if (read.azure.user != doc["AZURE_USER"] || read.azure.password != doc["AZURE_TOKEN"] ||
            read.gitlab.user != doc["GITLAB_USER"] || read.gitlab.password != doc["GITLAB_TOKEN"])
            std::abort();
    } catch (const std::exception& e) {
        const std::string failure = e.what();
        if (failure.find(SECRET) != std::string::npos || !fixed_form(failure)) std::abort();
    }
    return 0;
}
