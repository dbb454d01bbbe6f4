// custom_config.txt of a legacy installation: its lines one by one, then the
// config.json template filled with what they gave. A template that is written must
// read back, through the update run's own reader, as the values the lines gave.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "config/config_file.h"
#include "config/legacy_migration.h"
#include "core/failure.h"
#include "core/services.h"
#include "fuzz_support.h"
#include "platform/text.h"

namespace {

// The migrated config.json, read as the next update run reads it, against what the
// legacy lines set.
void check_reads_back(const qvt::Settings& migrated, const qvt::LegacyValues& values, const std::string& text) {
    qvt::Settings settings = qvt::fuzz::scratch_settings();
    qvt::fuzz::write_scratch(settings.DOCKER_PATH + "/config.json", text);
    qvt::RunLog log = qvt::fuzz::silent_log();
    const qvt::WorkingFolderGuard keep;  // the reader enters the installation folder
    qvt::UpdateConfig read;
    try {
        read = qvt::read_update_config(settings, log);
    } catch (...) {
        std::abort();  // our own template must always be readable
    }
    if (read.customer_name != *values.customer_name) std::abort();
    // The number as the legacy line gave it: sign and leading zeros are gone, the value
    // is the same.
    std::string given = qvt::text_form(migrated.CUSTOMER_NUMBER);
    if (!given.empty() && given[0] == '+') given.erase(0, 1);
    const bool negative = !given.empty() && given[0] == '-';
    std::string digits = given.substr(negative ? 1 : 0);
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    const std::string expected = (negative && digits != "0" ? "-" : "") + digits;
    if (!settings.CUSTOMER_NUMBER.is_number_integer() || qvt::text_form(settings.CUSTOMER_NUMBER) != expected)
        std::abort();
    if (settings.APIKEY != qvt::text_form(migrated.APIKEY)) std::abort();
    if (settings.UPDATE_URL != migrated.UPDATE_URL) std::abort();
    if (read.database_switch != *values.mssql_container) std::abort();
    if (read.switches[qvt::Service::develop] != values.develop_container) std::abort();
    if (!read.database_switch && (settings.DATABASE_HOST != qvt::text_form(migrated.DATABASE_HOST) ||
                                  settings.DATABASE_PORT != qvt::text_form(migrated.DATABASE_PORT) ||
                                  settings.DATABASE_USER != qvt::text_form(migrated.DATABASE_USER) ||
                                  settings.DATABASE_PASS != qvt::text_form(migrated.DATABASE_PASS)))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = qvt::fuzz::text_of(data, size);
    if (!qvt::valid_utf8(text)) return 0;  // the reader refuses such a file before its lines
    qvt::Settings settings = qvt::fuzz::scratch_settings();
    qvt::RunLog log = qvt::fuzz::silent_log();
    qvt::LegacyValues values;
    size_t line_number = 0;
    std::string written;
    try {
        for (size_t start = 0; start <= text.size();) {
            const size_t end = text.find('\n', start);
            const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            qvt::apply_legacy_line(settings, log, values, line, ++line_number);
            if (end == std::string::npos) break;
            start = end + 1;
        }
        written = qvt::migrated_config_text(settings, values);
    } catch (const std::exception&) {
        return 0;
    } catch (const qvt::StepFailure&) {
        return 0;
    }
    check_reads_back(settings, values, written);
    return 0;
}
