#include "run/error_report.h"

#include <array>
#include <thread>

#include "containers/docker_cli.h"
#include "run/run_log.h"
#include "update_service/client.h"

namespace qvt {

std::optional<bool> container_is_running(Run& run, const std::string& container) {
    try {
        const ProcessResult listing = docker_container_status(container);
        const auto first = listing.out.find_first_not_of(" \t\n\r\f\v");
        const std::string status =
            first == std::string::npos
                ? std::string()
                : listing.out.substr(first, listing.out.find_last_not_of(" \t\n\r\f\v") - first + 1);
        // The name filter matches every container whose name contains `container`;
        // one stopped match outweighs any running one.
        if (status.find("Exited") != std::string::npos) {
            log_message(run, container + " container is not running ", "", "error");
            return false;
        }
        if (status.find("Up") != std::string::npos) return true;
        return std::nullopt;
    } catch (const std::exception& e) {
        log_message(run, container + " container is not running ", e, "error");
        return false;
    }
}

int calculate_severirty(Run& run) {
    // Give containers that a swap has just started a moment to come up or fall over.
    std::this_thread::sleep_for(run.timing.probe_wait);
    const Settings& s = run.settings;
    const std::array<std::tuple<const char*, bool, int>, 7> probes = {{
        {"mssql", s.MSSQL, 1},
        {"backend", s.BACKEND, 2},
        {"frontend", s.FRONTEND, 4},
        {"traefik", s.TRAEFIK, 8},
        {"develop", s.DEVELOP, 16},
        {"stagingbackend", s.STAGINGBACKEND, 32},
        {"shopapi", s.SHOPAPI, 64},
    }};
    for (const auto& [container, probed, bit] : probes) {
        if (probed && container_is_running(run, container) != std::optional<bool>(true)) run.BINARY_SEVERITY += bit;
    }
    return run.BINARY_SEVERITY;
}

void forward_errors(Run& run) {
    // The exits rely on this never failing, so that their own line and status follow.
    try {
        const int severity = calculate_severirty(run);
        if (run.ERROR_LIST.empty()) return;
        try {
            record_error(run, severity);
            log_message(run, "Proccess finished with " + std::to_string(run.ERROR_LIST.size()) + " errors.");
        } catch (const std::exception& e) {
            log_message(run, "Unable to log errors: ", e, "error");
        }
    } catch (const std::exception&) {
        // Only resource exhaustion reaches here; there is nothing left worth reporting.
    }
}

}  // namespace qvt
