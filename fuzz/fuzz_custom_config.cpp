// custom_config.txt of a legacy installation: its lines one by one, then the
// config.json template filled with what they gave.
#include <cstdint>

#include "config/legacy_migration.h"
#include "core/failure.h"
#include "fuzz_support.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = qvt::fuzz::text_of(data, size);
    if (!qvt::valid_utf8(text)) return 0;  // the reader refuses such a file before its lines
    qvt::Settings settings = qvt::fuzz::scratch_settings();
    qvt::RunLog log = qvt::fuzz::silent_log();
    qvt::LegacyValues values;
    size_t line_number = 0;
    try {
        for (size_t start = 0; start <= text.size();) {
            const size_t end = text.find('\n', start);
            const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            qvt::apply_legacy_line(settings, log, values, line, ++line_number);
            if (end == std::string::npos) break;
            start = end + 1;
        }
        (void)qvt::migrated_config_text(settings, values);
    } catch (const std::exception&) {
    } catch (const qvt::StepFailure&) {
    }
    return 0;
}
