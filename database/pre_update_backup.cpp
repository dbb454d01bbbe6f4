#include "database/pre_update_backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/failure.h"
#include "database/tenant_logins.h"
#include "platform/files.h"

namespace qvt {

namespace {

const char* const SUBFOLDER = "pre-update";
const char* const CONTAINER_FOLDER = "/var/opt/mssql/backup/pre-update";
const char* const INCOMPLETE = "INCOMPLETE";
const char* const MANIFEST = "manifest.json";
const char* const FAILED = "ERROR: pre-update backup failed: ";

// The space the tenant databases' data files take (size counts 8 KiB pages); a full
// backup holds at most their used pages and a little of the log.
const char* const SIZE_QUERY =
    "SET NOCOUNT ON; SELECT SUM(CAST(size AS bigint)) * 8192 FROM sys.master_files WHERE type = 0 AND "
    "DB_NAME(database_id) LIKE 'Work%';";

constexpr uint64_t ROOM_FLOOR = uint64_t{256} << 20;

[[noreturn]] void fail(const std::string& detail) {
    throw StepFailure(FAILED, detail, true);
}

std::runtime_error os_error(const std::string& what, const std::string& path) {
    return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// YYYYMMDDTHHMMSSZ: sorts as the times do, and means the same on every host.
std::string folder_name(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

bool is_backup_name(const std::string& name) {
    if (name.size() != 16 || name[8] != 'T' || name[15] != 'Z') return false;
    for (size_t i = 0; i < 15; ++i)
        if (i != 8 && !std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

bool is_complete(const std::string& folder) {
    return path_exists(folder + "/" + MANIFEST) && !path_exists(folder + "/" + INCOMPLETE);
}

// The names of the backup folders below `root`, oldest first; anything else there
// (an operator's own files, a link) is left alone.
std::vector<std::string> backup_folders(const std::string& root) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (is_backup_name(name) && it->symlink_status(ec).type() == std::filesystem::file_type::directory)
            names.push_back(name);
    }
    if (ec) throw std::runtime_error("cannot list " + root + ": " + ec.message());
    std::sort(names.begin(), names.end());
    return names;
}

// A folder the database server writes into: its user owns it, nobody else enters.
void make_server_folder(const std::string& path, bool may_exist) {
    if (::mkdir(path.c_str(), 0700) != 0 && !(errno == EEXIST && may_exist)) throw os_error("cannot create", path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw os_error("cannot look at", path);
    if (!S_ISDIR(st.st_mode)) throw std::runtime_error(path + " is not a folder");
    if (::chown(path.c_str(), DATABASE_SERVER_UID, DATABASE_SERVER_UID) != 0) throw os_error("cannot hand over", path);
}

void remove_backup_folder(RunLog& log, const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec)
        log_message(log, "ERROR: cannot remove a pre-update backup: ", path + ": " + ec.message(), "error");
    else
        log_message(log, "pre-update backup removed: ", path);
}

ProcessResult checked_query(const QueryRunner& run_query, const std::string& statement, const std::string& what) {
    const ProcessResult result = run_query(statement);
    if (!query_succeeded(result)) fail(what + ": " + query_failure_text(result));
    return result;
}

uint64_t data_bytes_in(const std::string& output) {
    const size_t start = output.find_first_not_of(" \t\r\n");
    const size_t end = output.find_last_not_of(" \t\r\n");
    const std::string answer = start == std::string::npos ? "" : output.substr(start, end - start + 1);
    if (answer == "NULL") return 0;  // no data file at all
    if (answer.empty() || answer.size() > 19 ||
        !std::all_of(answer.begin(), answer.end(), [](char c) { return c >= '0' && c <= '9'; }))
        fail("the size of the tenant databases cannot be read from the query tool's answer");
    return std::stoull(answer);
}

std::string manifest_text(const std::vector<std::string>& names) {
    nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
    for (size_t i = 0; i < names.size(); ++i) manifest[std::to_string(i + 1)] = names[i];
    return manifest.dump(4, ' ', true, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

PreUpdateBackup back_up(RunLog& log, const SqlcmdExec& exec, const PreUpdateBackupRequest& request) {
    if (request.backup_folder.empty() || request.backup_folder[0] != '/')
        fail("the database's backup folder (containers.mssql.volumes.backup.path) is not an absolute path");
    const std::string root = request.backup_folder + "/" + SUBFOLDER;
    make_server_folder(root, true);

    // What a killed or failed backup left: its input file, its incomplete folder.
    const StatementFolder statements{root, CONTAINER_FOLDER, ".backup-"};
    remove_statement_files(statements);
    for (const std::string& name : backup_folders(root))
        if (!is_complete(root + "/" + name)) remove_backup_folder(log, root + "/" + name);

    const QueryRunner run_query = statement_file_runner(statements, exec, request.query_timeout_seconds);
    PreUpdateBackup backup;
    backup.databases = tenant_names_in(checked_query(run_query, TENANT_QUERY, "the tenant query").out);
    if (backup.databases.empty()) {
        log_message(log, "pre-update backup: ", "no tenant database, nothing to back up");
        return backup;
    }

    const uint64_t data = data_bytes_in(checked_query(run_query, SIZE_QUERY, "the size query").out);
    const uint64_t free = request.free_bytes ? *request.free_bytes : free_room(root).bytes;
    const uint64_t needed = backup_room_needed(data);
    if (free < needed)
        fail("not enough room in " + root + ": " + std::to_string(free) + " bytes free, " + std::to_string(needed) +
             " bytes needed for " + std::to_string(data) + " bytes of data files");

    const std::string name = folder_name(request.now);
    const std::string folder = root + "/" + name;
    log_message(log, "pre-update backup: ",
                std::to_string(backup.databases.size()) + " tenant databases, " + std::to_string(data) +
                    " bytes of data files, into " + folder);
    make_server_folder(folder, false);
    write_file_atomic(folder + "/" + INCOMPLETE, "", 0644);
    sync_folder(root);
    write_file_atomic(folder + "/" + MANIFEST, manifest_text(backup.databases), 0644);

    for (size_t i = 0; i < backup.databases.size(); ++i) {
        const std::string file_name = std::to_string(i + 1) + ".bak";
        const std::string file = std::string(CONTAINER_FOLDER) + "/" + name + "/" + file_name;
        const std::string what = "database '" + backup.databases[i] + "' (" + file_name + ")";
        checked_query(run_query, backup_statement(backup.databases[i], file), what + ", BACKUP DATABASE");
        checked_query(run_query, verify_statement(file), what + ", RESTORE VERIFYONLY");
    }

    if (::unlink((folder + "/" + INCOMPLETE).c_str()) != 0) throw os_error("cannot mark complete", folder);
    sync_folder(folder);
    backup.folder = folder;
    backup.bytes = tree_room(folder, 1).bytes;
    backup.time = request.now;
    log_message(log, "pre-update backup verified: ", folder + " (" + std::to_string(backup.bytes) + " bytes)");

    // Only now that the new one is verified: the oldest beyond the number kept. The
    // new one counts first, whatever the clock did since the last one.
    std::vector<std::string> older = backup_folders(root);
    older.erase(std::remove(older.begin(), older.end(), name), older.end());
    std::reverse(older.begin(), older.end());
    const size_t kept_besides = static_cast<size_t>(std::max<std::int64_t>(request.keep, 1) - 1);
    for (size_t i = kept_besides; i < older.size(); ++i) remove_backup_folder(log, root + "/" + older[i]);
    return backup;
}

}  // namespace

int query_timeout_below(std::chrono::milliseconds exec_limit) {
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(exec_limit).count();
    const long long below = seconds - std::max(1LL, seconds / 10);
    return static_cast<int>(std::clamp(below, 1LL, 65534LL));
}

uint64_t backup_room_needed(uint64_t data_bytes) {
    const uint64_t extra = data_bytes / 10 + ROOM_FLOOR;
    return data_bytes > UINT64_MAX - extra ? UINT64_MAX : data_bytes + extra;
}

std::string backup_statement(const std::string& name, const std::string& file) {
    return "BACKUP DATABASE " + quote_identifier(name) + " TO DISK = " + quote_unicode_literal(file) +
           " WITH COPY_ONLY, CHECKSUM, INIT;";
}

std::string verify_statement(const std::string& file) {
    return "RESTORE VERIFYONLY FROM DISK = " + quote_unicode_literal(file) + " WITH CHECKSUM;";
}

PreUpdateBackup back_up_tenant_databases(RunLog& log, const SqlcmdExec& exec, const PreUpdateBackupRequest& request) {
    try {
        return back_up(log, exec, request);
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

}  // namespace qvt
