// The images a kept compose file names, as a rollback reads them back: any text ends
// in a map or a refusal, never a crash, and a text our own writer produced reads
// back with the image it was given.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "deploy_files/compose_images.h"
#include "deploy_files/compose_values.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = qvt::fuzz::text_of(data, size);
    try {
        (void)qvt::compose_service_images(text);
    } catch (const std::runtime_error&) {
    }
    // The same bytes as an image reference in a document of our writer.
    qvt::Json doc = qvt::Json::object();
    try {
        doc["services"]["backend"]["image"] = qvt::compose_text(text);
        const std::string written = qvt::compose_yaml_text(doc);
        if (qvt::compose_service_images(written).at("backend") != text) std::abort();
    } catch (const std::out_of_range&) {
        std::abort();  // written, but the image did not come back
    } catch (const std::exception&) {
        // A text the writer refuses to carry.
    }
    return 0;
}
