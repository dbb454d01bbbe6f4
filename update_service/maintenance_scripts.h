// The maintenance scripts cron runs and the one-off prerequisites script, both kept in
// "{DOCKER_PATH}/linux_updates" and fetched from the update service.
#pragma once

#include "core/run_log.h"
#include "core/settings.h"
#include "update_service/client.h"

namespace qvt {

// Fetches the four maintenance scripts in turn and replaces each one the service
// hands out (made executable); a refused or failed one keeps its old file and logs one
// info line. Throws only when linux_updates cannot be entered.
void replace_scripts(const UpdateService& service, RunLog& log);

// Fetches the prerequisites script and runs it through bash when the service hands it
// out (status 200 over verified TLS from an allowed domain); always ends with
// "Installed update prerequisites: ✅". Throws only when linux_updates cannot be
// entered.
void get_prerequisites(const UpdateService& service, RunLog& log);

}  // namespace qvt
