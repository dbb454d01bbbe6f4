#include "config/ingress.h"

#include <array>
#include <stdexcept>
#include <string>

#include "run/exits.h"
#include "run/run_log.h"

namespace qvt {

namespace {

bool in_allowed_range(const Json& port) {
    // Compare without narrowing: a huge unsigned port must not wrap into the range.
    if (port.is_number_unsigned()) {
        const auto p = port.get<std::uint64_t>();
        return p == 443 || (p >= 4000 && p <= 5000);
    }
    const auto p = port.get<std::int64_t>();
    return p == 443 || (p >= 4000 && p <= 5000);
}

}  // namespace

void validate_ingress_ports(Run& run) {
    const Settings& s = run.settings;
    const std::array<std::pair<const char*, const Json*>, 5> ports = {{
        {"Backend", &s.BACKEND_INGRESS_PORT},
        {"Frontend", &s.FRONTEND_INGRESS_PORT},
        {"Develop", &s.DEVELOP_INGRESS_PORT},
        {"StagingBackend", &s.STAGINGBACKEND_INGRESS_PORT},
        {"ShopApi", &s.SHOPAPI_INGRESS_PORT},
    }};

    // Only JSON integers count: a text, a fraction (443.0) or a boolean is refused.
    for (const auto& [label, port] : ports) {
        if (!port->is_number_integer()) {
            log_message(run, "one of more ingress_port's are not of type Int");
            bad_exit(run);
        }
    }

    bool all_443 = true;
    for (const auto& [label, port] : ports) all_443 = all_443 && *port == 443;
    if (all_443) return;

    for (const auto& [label, port] : ports) {
        if (!in_allowed_range(*port)) {
            log_message(run,
                        std::string(label) +
                            " Ingress Port can only be 443 or in the range of 4000-5000 | provided: " + port->dump());
            bad_exit(run);
        }
    }

    // Each port other than 443 opens an entry point of its own on the proxy; two
    // services cannot share one.
    for (size_t i = 0; i < ports.size(); ++i) {
        for (size_t j = i + 1; j < ports.size(); ++j) {
            if (*ports[i].second != 443 && *ports[i].second == *ports[j].second) {
                log_message(run, "you can't use the same port twice unless it was 443");
                bad_exit(run);
            }
        }
    }
}

void set_container_names(Run& run, const Json& customer_name) {
    if (!customer_name.is_string()) throw std::runtime_error("general.business_name is not a text");
    std::string name = customer_name.get<std::string>();
    const auto first = name.find_first_not_of(' ');
    name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(' ') - first + 1);

    Settings& s = run.settings;
    s.FRONTEND_HOST = name + "." + s.CLOUD_DOMAIN;
    s.BACKEND_HOST = "backend." + name + "." + s.CLOUD_DOMAIN;
    s.DEVELOP_HOST = "develop." + name + "." + s.CLOUD_DOMAIN;
    s.STAGINGBACKEND_HOST = "staging." + name + "." + s.CLOUD_DOMAIN;
    s.SHOPAPI_HOST = "shopapi." + name + "." + s.CLOUD_DOMAIN;
}

bool is_allowed_update_url(const Run& run, const Json& update_url) {
    if (!update_url.is_string()) return false;
    const auto& url = update_url.get_ref<const std::string&>();
    for (const auto& allowed : run.settings.ALLOWED_API_URLS)
        if (url == allowed) return true;
    return false;
}

void require_allowed_update_url(Run& run, const Json& update_url) {
    if (!is_allowed_update_url(run, update_url)) {
        log_message(run, "Invalid value found for general.update_url");
        bad_exit(run);
    }
}

}  // namespace qvt
