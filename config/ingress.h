// Ingress ports, public host names and the update-service allow-list: what the
// outside world will see of the installation, settled before anything is contacted.
#pragma once

#include <optional>
#include <string>

#include "core/settings.h"

namespace qvt {

// The port rules over the five ingress ports: nothing when they pass, otherwise the
// line that names the first violation.
std::optional<std::string> ingress_port_violation(const Settings& settings);

// Sets the five public host names from the customer name (blanks at both ends
// dropped). Throws when the customer name is not a JSON text.
void set_container_names(Settings& settings, const Json& customer_name);

}  // namespace qvt
