// volumes.json: the depth-limited parse, the volume loop, and the server compose text
// that carries the volume definitions (its own read-back check included).
#include <cstdint>

#include "config/json_text.h"
#include "config/network_volumes.h"
#include "core/failure.h"
#include "core/services.h"
#include "deploy_files/compose.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvt::Settings settings = qvt::fuzz::scratch_settings();
    qvt::RunLog log = qvt::fuzz::silent_log();
    try {
        const qvt::Json volumes = qvt::parse_json_limited(qvt::fuzz::text_of(data, size), "volumes.json");
        qvt::apply_volumes_config(settings, log, volumes);
        qvt::ServiceSwitches on;
        on[qvt::Service::traefik] = true;
        on[qvt::Service::backend] = true;
        (void)qvt::generate_server_compose(settings, on);
    } catch (const std::exception&) {
    } catch (const qvt::StepFailure&) {
    }
    return 0;
}
