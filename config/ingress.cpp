#include "config/ingress.h"

#include <stdexcept>
#include <string>

#include <vector>

#include "core/services.h"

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

std::optional<std::string> ingress_port_violation(const Settings& s) {
    std::vector<std::pair<const char*, const Json*>> ports;
    for (const ServiceRow& row : SERVICES)
        if (row.ingress_port) ports.emplace_back(row.port_label, &(s.*row.ingress_port));

    // Only JSON integers count: a text, a fraction (443.0) or a boolean is refused.
    for (const auto& [label, port] : ports)
        if (!port->is_number_integer()) return "one of more ingress_port's are not of type Int";

    bool all_443 = true;
    for (const auto& [label, port] : ports) all_443 = all_443 && *port == 443;
    if (all_443) return std::nullopt;

    for (const auto& [label, port] : ports) {
        if (!in_allowed_range(*port))
            return std::string(label) +
                   " Ingress Port can only be 443 or in the range of 4000-5000 | provided: " + port->dump();
    }

    // Each port other than 443 opens an entry point of its own on the proxy; two
    // services cannot share one.
    for (size_t i = 0; i < ports.size(); ++i) {
        for (size_t j = i + 1; j < ports.size(); ++j) {
            if (*ports[i].second != 443 && *ports[i].second == *ports[j].second)
                return "you can't use the same port twice unless it was 443";
        }
    }
    return std::nullopt;
}

void set_container_names(Settings& s, const Json& customer_name) {
    if (!customer_name.is_string()) throw std::runtime_error("general.business_name is not a text");
    std::string name = customer_name.get<std::string>();
    const auto first = name.find_first_not_of(' ');
    name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(' ') - first + 1);

    for (const ServiceRow& row : SERVICES)
        if (row.host) s.*row.host = row.host_prefix + name + "." + s.CLOUD_DOMAIN;
}

}  // namespace qvt
