// volumes.json: the depth-limited parse, the volume loop, and the server compose text
// that carries the volume definitions (its own read-back check included). Every
// share password of a document that parses is replaced by a marker first: the run
// log and every failure text must never hold it (only the owner-only compose text
// may).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/json_text.h"
#include "config/network_volumes.h"
#include "core/failure.h"
#include "core/services.h"
#include "deploy_files/compose.h"
#include "fuzz_support.h"

namespace {

const std::string SECRET = "\x01share-password\x02";

bool holds_secret(const std::string& text) {
    return text.find(SECRET) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvt::Settings settings = qvt::fuzz::scratch_settings();
    qvt::fuzz::CapturedLog log;
    try {
        qvt::Json volumes = qvt::parse_json_limited(qvt::fuzz::text_of(data, size), "volumes.json");
        // A document that spells the marker itself could show it legitimately (as a
        // volume name).
        if (volumes.dump().find("share-password\\u0002") != std::string::npos) return 0;
        if (volumes.is_object())
            for (auto& [name, volume] : volumes.items())
                if (volume.is_object() && volume.contains("WINDOWS_PASSWORD")) volume["WINDOWS_PASSWORD"] = SECRET;
        qvt::apply_volumes_config(settings, log.log, volumes);
        qvt::ServiceSwitches on;
        on[qvt::Service::traefik] = true;
        on[qvt::Service::backend] = true;
        (void)qvt::generate_server_compose(settings, on);
    } catch (const std::exception& e) {
        if (holds_secret(e.what())) std::abort();
    } catch (const qvt::StepFailure& failure) {
        for (const qvt::LogLine& line : failure.lines())
            if (holds_secret(line.message) || holds_secret(line.unchecked_string)) std::abort();
    }
    if (holds_secret(log.text())) std::abort();
    return 0;
}
