// The backup of every tenant database that an update takes before its stack goes
// down: a new release may change the schema of every tenant database as it starts,
// and a rollback returns files and images, not data.
//
// Each backup is a folder <backup folder>/pre-update/<UTC time, YYYYMMDDTHHMMSSZ>/
// with one file <n>.bak per tenant database (n counts from 1 in the order of the
// tenant query; a name may hold any character, so it never names a file) and a
// manifest.json that maps each n to its database's name. The folder holds a file
// INCOMPLETE from its creation until every file in it has been verified: a folder
// with that file, or without a manifest, is left by a failed or killed backup and is
// never counted as a backup.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/run_log.h"
#include "database/query_tool.h"

namespace qvt {

struct PreUpdateBackupRequest {
    // The database's backup folder on the host (DATABASE_BACKUP_PATH); the container
    // sees it at /var/opt/mssql/backup.
    std::string backup_folder;
    // How many complete backups stay, the new one among them; older ones go once the
    // new one is verified.
    std::int64_t keep = 2;
    // The query tool's own time-out for each statement (-t), below the time limit of
    // the container exec so that the tool ends a hung statement itself.
    int query_timeout_seconds = 1;
    // The moment that names the backup's folder.
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    // The free space the room check sees instead of asking the file system (tests).
    std::optional<uint64_t> free_bytes;
};

struct PreUpdateBackup {
    std::string folder;  // the verified backup's folder on the host; empty when there was nothing to back up
    std::vector<std::string> databases;  // in the order of their files
    unsigned long long bytes = 0;        // what the folder holds
    std::chrono::system_clock::time_point time;
};

// The query tool's time-out for a container exec limited to `exec_limit`: a tenth
// below it (at least a second below), within the tool's range of 1 to 65534 seconds.
int query_timeout_below(std::chrono::milliseconds exec_limit);

// The room a backup of databases whose data files take `data_bytes` needs: those
// bytes, a tenth more and 256 MiB.
uint64_t backup_room_needed(uint64_t data_bytes);

// Backs up every tenant database through `exec` (each statement in an input file in
// the backup folder, run with -b and the time-out), verifies every file, then removes
// the oldest complete backups beyond `keep` and every incomplete one. Logs the folder
// and its size. Any failure before the new backup is verified (no room, a query, a
// BACKUP or a RESTORE VERIFYONLY that fails, a time-out, a folder that cannot be made)
// throws a StepFailure with one error line naming the database where there is one;
// the folder of a failed backup stays marked incomplete. Returns an empty folder when
// there is no tenant database.
PreUpdateBackup back_up_tenant_databases(RunLog& log, const SqlcmdExec& exec, const PreUpdateBackupRequest& request);

// The statements for the tenant database `name` whose file is `file` as the container
// names it: the copy-only backup with checksums, and its verification.
std::string backup_statement(const std::string& name, const std::string& file);
std::string verify_statement(const std::string& file);

}  // namespace qvt
