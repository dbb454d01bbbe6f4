// The two compose documents and their YAML text.
#pragma once

#include <string>

#include "core/services.h"
#include "core/settings.h"

namespace qvt {

// The server compose text for the enabled services, in table order, with
// VOLUME_DEFINITIONS as its volumes (the proxy adds `acme` there). With no service on
// it throws StepFailure with the message, before anything is written.
std::string generate_server_compose(Settings& settings, const ServiceSwitches& on);

// The protected compose text (the database alone); writes the database's env file
// first. With the database off it throws StepFailure with the message, writing nothing.
std::string generate_protected_compose(const Settings& settings, const EnvVars& mssql_env_vars, bool mssql);

}  // namespace qvt
