#include "run/pre_update_backup_step.h"

#include <stdexcept>
#include <string>

#include "config/config_file.h"
#include "containers/docker_cli.h"
#include "core/failure.h"
#include "database/pre_update_backup.h"
#include "platform/files.h"

namespace qvt {

namespace {

// The update run reads the database's folders only for this: they are the protected
// run's keys.
std::string backup_folder(const Settings& settings) {
    const std::string file = settings.DOCKER_PATH + "/config.json";
    const Json doc = parse_json_file_text(read_file(file), file);
    const Json& path = member(member(member(member(member(doc, "containers"), "mssql"), "volumes"), "backup"), "path");
    if (!path.is_string()) throw std::runtime_error("'path' of containers.mssql.volumes.backup is not a text");
    return path.get<std::string>();
}

bool database_container_running(const Settings& settings) {
    const ProcessResult listing = docker_container_status(settings, "mssql");
    return listing.ok() && listing.out.rfind("Up", 0) == 0;
}

}  // namespace

void back_up_databases_before_update(Run& run) {
    const Settings& s = run.settings;
    if (s.PRE_UPDATE_BACKUP != BackupMode::on) return;
    if (!database_container_running(s)) {
        log_message(run.log, "pre-update backup: ", "the database container is not running, nothing to back up");
        return;
    }
    PreUpdateBackupRequest request;
    try {
        request.backup_folder = backup_folder(s);
    } catch (const std::exception& e) {
        throw StepFailure("ERROR: pre-update backup failed: ", std::string("config.json: ") + e.what(), true);
    }
    request.keep = s.PRE_UPDATE_BACKUP_KEEP;
    request.query_timeout_seconds = query_timeout_below(s.CONTAINER_EXEC_TIME_LIMIT);
    request.free_bytes = run.free_space_override;
    const PreUpdateBackup backup = back_up_tenant_databases(
        run.log,
        [&s](const std::vector<std::string>& arguments) { return docker_exec_mssql(s, SQLCMD_COMMAND, arguments); },
        request);
    // Monitoring shows where the backup to restore from is; nothing backed up, nothing to show.
    if (!backup.folder.empty())
        run.facts.pre_update_backup = RunFacts::Backup{backup.time, backup.bytes, backup.folder};
}

}  // namespace qvt
