#include "run/error_report.h"

#include <algorithm>
#include <vector>
#include <thread>

#include "containers/docker_cli.h"
#include "update_service/client.h"

namespace qvt {

std::optional<bool> container_is_running(Run& run, const std::string& container) {
    try {
        const ProcessResult listing = docker_container_status(run.settings, container);
        const auto first = listing.out.find_first_not_of(" \t\n\r\f\v");
        const std::string status =
            first == std::string::npos
                ? std::string()
                : listing.out.substr(first, listing.out.find_last_not_of(" \t\n\r\f\v") - first + 1);
        // The name filter matches every container whose name contains `container`;
        // one stopped match outweighs any running one.
        if (status.find("Exited") != std::string::npos) {
            log_message(run.log, container + " container is not running ", "", "error");
            return false;
        }
        if (status.find("Up") != std::string::npos) return true;
        return std::nullopt;
    } catch (const std::exception& e) {
        log_message(run.log, container + " container is not running ", e, "error");
        return false;
    }
}

int calculate_severirty(Run& run) {
    // Give containers that a swap has just started a moment to come up or fall over.
    std::this_thread::sleep_for(run.timing.probe_wait);
    const Settings& s = run.settings;
    // The database of the protected stack has bit 1; the server services follow in
    // the order of their bits.
    std::vector<std::tuple<int, const char*, bool>> probes = {{1, "mssql", s.MSSQL}};
    for (const ServiceRow& row : SERVICES) probes.emplace_back(row.severity_bit, row.name, s.*row.probed);
    std::sort(probes.begin(), probes.end(), [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    for (const auto& [bit, container, probed] : probes) {
        if (probed && container_is_running(run, container) != std::optional<bool>(true)) run.BINARY_SEVERITY += bit;
    }
    return run.BINARY_SEVERITY;
}

void forward_errors(Run& run) {
    // The exits rely on this never failing, so that their own line and status follow.
    try {
        const int severity = calculate_severirty(run);
        if (run.log.ERROR_LIST.empty()) return;
        try {
            record_error(service_of(run), run.log.ERROR_LIST, run.RUNNING_STATE, severity);
            log_message(run.log, "Proccess finished with " + std::to_string(run.log.ERROR_LIST.size()) + " errors.");
        } catch (const std::exception& e) {
            log_message(run.log, "Unable to log errors: ", e, "error");
        }
    } catch (const std::exception&) {
        // Only resource exhaustion reaches here; there is nothing left worth reporting.
    }
}

}  // namespace qvt
