// The two compose documents and their YAML text.
#pragma once

#include <string>

#include "run/run_context.h"

namespace qvt {

// The server compose text for the enabled services (proxy first, then backend, frontend,
// develop, stagingbackend, shopapi), with VOLUME_DEFINITIONS as its volumes (the proxy
// adds `acme` there). With no service on: logs the message and takes the error exit.
std::string generate_server_compose(Run& run, bool traefik, bool backend, bool frontend, bool develop,
                                    bool stagingbackend, bool shopapi);

// The protected compose text (the database alone); writes the database's env file
// first. With the database off: logs the message and takes the error exit, writing nothing.
std::string generate_protected_compose(Run& run, bool mssql);

}  // namespace qvt
