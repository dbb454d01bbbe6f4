// config.json as the update run and the protected run read it.
#include <cstdint>

#include "config/config_file.h"
#include "core/failure.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvt::Settings settings = qvt::fuzz::scratch_settings();
    qvt::fuzz::write_scratch(settings.DOCKER_PATH + "/config.json", qvt::fuzz::text_of(data, size));
    // The readers enter the installation folder; the fuzzer's own paths are relative.
    const qvt::WorkingFolderGuard keep;
    qvt::RunLog log = qvt::fuzz::silent_log();
    try {
        (void)qvt::read_update_config(settings, log);
    } catch (const std::exception&) {
    } catch (const qvt::StepFailure&) {
    }
    try {
        (void)qvt::read_protected_config(settings);
    } catch (const std::exception&) {
    } catch (const qvt::StepFailure&) {
    }
    return 0;
}
