// The network volumes of volumes.json: CIFS volume definitions, the API services'
// extra mounts and the two path overrides of the first work directory.
#pragma once

#include "core/run_log.h"
#include "core/settings.h"

namespace qvt {

// Reads {DOCKER_PATH}/volumes.json (reading and parsing failures are not caught) and
// fills VOLUME_DEFINITIONS, CONTAINER_VOLUMES, WEBAPI_WORK_DIRECTORY_OVERRIDE and
// NAMENSAUFLOESUNGEN_OVERRIDE. A volume that lacks a required key throws StepFailure
// with the error line "error reading volumes config dict: " and the failure text.
void read_volumes_config(Settings& settings, RunLog& log);

// The same from an already parsed document (the loop and its catch).
void apply_volumes_config(Settings& settings, RunLog& log, const Json& volumes);

}  // namespace qvt
