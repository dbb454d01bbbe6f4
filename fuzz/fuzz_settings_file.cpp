// The operator's settings file, its lines as the reader parses them. A refusal names
// the line and at most a setting name, never anything else of the text; a file that
// is taken sets exactly the settings it names, and each value it set reads back the
// same when written as its own line.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "config/settings_file.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = qvt::fuzz::text_of(data, size);
    const std::string path = "/etc/perform_installation.conf";
    const qvt::Settings defaults = qvt::Settings::defaults();
    qvt::SettingsFromFile read;
    try {
        read = qvt::parse_settings_text(text, path, defaults);
    } catch (const qvt::SettingsFileRefused& refused) {
        static const std::regex forms(
            R"(line [1-9][0-9]*: (not a setting line NAME=value \(NAME: capital letters, digits and _\))"
            R"(|unknown setting [A-Z][A-Z0-9_]{0,63}|[A-Z][A-Z0-9_]* must be [ -~]+)"
            R"(|[A-Z][A-Z0-9_]* is set again \(first on line [1-9][0-9]*\)))");
        if (!std::regex_match(refused.reason(), forms)) std::abort();
        if (refused.lines().at(0).message != "ERROR: settings file " + path + " refused: " + refused.reason())
            std::abort();
        return 0;
    }
    for (const qvt::SettingRow& row : qvt::setting_rows()) {
        bool named = false;
        for (const std::string& name : read.names) named = named || name == row.name;
        const std::string value = qvt::value_text(row, read.settings);
        if (!named) {
            if (value != qvt::value_text(row, defaults)) std::abort();
            continue;
        }
        const qvt::SettingsFromFile again =
            qvt::parse_settings_text(std::string(row.name) + "=" + value, path, defaults);
        if (qvt::value_text(row, again.settings) != value) std::abort();
    }
    return 0;
}
