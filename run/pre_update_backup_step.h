// The deploy's backup of the tenant databases, after the image pulls and before the
// stack goes down.
#pragma once

#include "run/run_context.h"

namespace qvt {

// With PRE_UPDATE_BACKUP on and the "mssql" container running: backs up every tenant
// database into the backup folder that config.json names for the database
// (containers.mssql.volumes.backup.path). Does nothing otherwise, with one info line
// when the container is not running. A backup that fails throws the StepFailure that
// ends the run with the error exit, the stack untouched.
void back_up_databases_before_update(Run& run);

}  // namespace qvt
