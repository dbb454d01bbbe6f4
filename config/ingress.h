// Ingress ports, public host names and the update-service allow-list: what the
// outside world will see of the installation, settled before anything is contacted.
#pragma once

#include "config/settings.h"
#include "run/run_context.h"

namespace qvt {

// Returns when the five ingress ports pass the port rules; otherwise logs the first
// violation and takes the error exit.
void validate_ingress_ports(Run& run);

// Sets the five public host names from the customer name (blanks at both ends
// dropped). Throws when the customer name is not a JSON text.
void set_container_names(Run& run, const Json& customer_name);

// True when `update_url` is a text exactly equal to one of ALLOWED_API_URLS.
bool is_allowed_update_url(const Run& run, const Json& update_url);

// Returns when `update_url` is on the allow-list; otherwise logs "Invalid value found
// for general.update_url" and takes the error exit.
void require_allowed_update_url(Run& run, const Json& update_url);

}  // namespace qvt
