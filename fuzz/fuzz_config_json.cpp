// config.json as the update run and the protected run read it. A document that parses
// gets a marker in each of its credential places (API key, database and SQL Server
// passwords) before it is read. Every failure text must be one of the reader's fixed
// forms, which name keys and byte positions only, and neither a failure text nor the
// run log may ever hold a marker.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "config/config_file.h"
#include "config/json_text.h"
#include "core/failure.h"
#include "fuzz_support.h"

namespace {

const std::string SECRET = "\x01secret\x02";

// Replaces the value at `keys` by the marker where the document has one there.
void plant(qvt::Json& doc, std::initializer_list<const char*> keys) {
    qvt::Json* node = &doc;
    for (const char* key : keys) {
        if (!node->is_object() || !node->contains(key)) return;
        node = &(*node)[key];
    }
    *node = SECRET;
}

bool fixed_form(const std::string& text) {
    static const std::regex forms(R"('[a-z_]+'( cannot be read: the value that should hold it is not an object)?)"
                                  R"(|config\.json is not valid JSON \(error at byte [0-9]+\))"
                                  R"(|config\.json nests arrays and objects deeper than [0-9]+ levels)");
    return std::regex_match(text, forms);
}

void check_failure(const std::string& text) {
    if (text.find(SECRET) != std::string::npos || !fixed_form(text)) std::abort();
}

void check_failure(const qvt::StepFailure& failure) {
    for (const qvt::LogLine& line : failure.lines()) {
        if (line.message != "Unable to read a non-optional Value: ") std::abort();
        check_failure(line.unchecked_string);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvt::Settings settings = qvt::fuzz::scratch_settings();
    std::string text = qvt::fuzz::text_of(data, size);
    try {
        qvt::Json doc = qvt::parse_json_limited(text, "config.json");
        if (doc.dump().find("secret\\u0002") != std::string::npos) return 0;  // spells the marker itself
        plant(doc, {"general", "apikey"});
        plant(doc, {"database", "password"});
        plant(doc, {"containers", "mssql", "default_user", "password"});
        plant(doc, {"containers", "mssql", "sa_user", "password"});
        text = doc.dump();
    } catch (const std::exception&) {
        // Read as it is: the reader's failure texts still hold.
    }
    qvt::fuzz::write_scratch(settings.DOCKER_PATH + "/config.json", text);
    // The readers enter the installation folder; the fuzzer's own paths are relative.
    const qvt::WorkingFolderGuard keep;
    qvt::fuzz::CapturedLog log;
    try {
        (void)qvt::read_update_config(settings, log.log);
    } catch (const std::exception& e) {
        check_failure(e.what());
    } catch (const qvt::StepFailure& failure) {
        check_failure(failure);
    }
    try {
        (void)qvt::read_protected_config(settings);
    } catch (const std::exception& e) {
        check_failure(e.what());
    } catch (const qvt::StepFailure& failure) {
        check_failure(failure);
    }
    if (log.text().find(SECRET) != std::string::npos) std::abort();
    return 0;
}
