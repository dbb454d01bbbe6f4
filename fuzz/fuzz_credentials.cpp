// The registry credentials file, read from the installation folder as a pull does.
#include <cstdint>

#include "config/registry_credentials.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& folder = qvt::fuzz::scratch_folder();
    qvt::fuzz::write_scratch(folder + "/" + qvt::REGISTRY_CREDENTIALS_FILE, qvt::fuzz::text_of(data, size));
    try {
        (void)qvt::read_registry_credentials(folder);
    } catch (const std::exception&) {
    }
    return 0;
}
