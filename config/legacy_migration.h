// Migration of an installation that still keeps its configuration in custom_config.txt.
#pragma once

#include <optional>
#include <string>

#include "core/run_log.h"
#include "core/settings.h"

namespace qvt {

// What custom_config.txt supplies for the config.json template.
// (The customer number and the connection values go into the settings themselves.)
struct LegacyValues {
    std::optional<std::string> customer_name;
    std::optional<bool> mssql_container;
    bool develop_container = false;
};

// The exact text of config.json for the migrated values: 4-space indentation,
// ASCII-only escaping, no line feed at the end. Throws when the customer name or the
// database switch is missing or the customer number is not a whole decimal number
// within 64 bits.
std::string migrated_config_text(const Settings& settings, const LegacyValues& values);

// Applies one cleaned-up line of custom_config.txt. Throws when it does not split into
// exactly KEY and VALUE at "=" (`line_number` names it in the failure text).
void apply_legacy_line(Settings& settings, RunLog& log, LegacyValues& values, const std::string& raw_line, size_t line_number);

// Reads custom_config.txt in the working folder line by line into the settings and
// the values for the template. Throws on text that is not UTF-8 or a malformed line.
LegacyValues read_legacy_config(Settings& settings, RunLog& log);

// Writes config.json in the working folder (mode 0600) from the template and creates
// protected/. Throws, leaving config.json as it was, when the template refuses a value.
void write_migrated_config(const Settings& settings, const LegacyValues& values);

}  // namespace qvt
