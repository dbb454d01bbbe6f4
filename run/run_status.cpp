#include "run/run_status.h"

#include <sys/stat.h>

#include <stdexcept>

#include "config/json_text.h"
#include "config/release_hold.h"
#include "config/restart_decision.h"
#include "platform/files.h"
#include "status/status_document.h"

namespace qvt {

namespace {

const char* const METRICS_FILE = "perform_installation.prom";

std::int64_t epoch_seconds(RunFacts::Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

double seconds_between(RunFacts::Clock::time_point from, RunFacts::Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// versions.json as it is on disk now; null when it cannot be read.
Json installed_versions(const Settings& settings) {
    try {
        return parse_json_limited(read_file(settings.DOCKER_PATH + "/versions.json"), "versions.json");
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

// Read as every state file is (no link followed, no waiting on anything but a regular
// file, never more than the size limit). Throws a reason that does not quote the content.
std::optional<StatusDocument> previous_status(const std::string& path, std::string* text_read) {
    const std::optional<std::string> text = read_state_file(path, STATUS_MAX_BYTES);
    if (!text) return std::nullopt;
    Json value;
    try {
        value = parse_json_limited(*text, "status.json");
    } catch (const Json::parse_error&) {
        throw std::runtime_error("status.json is not JSON");
    }
    StatusDocument status = status_from_json(value);
    if (text_read != nullptr) *text_read = *text;
    return status;
}

namespace {

// Offered versions that no deploy has put in place, unless a rollback holds them.
bool update_pending(const Json& installed, const Json& offered, const std::optional<Json>& hold) {
    if (!installed.is_object() || !offered.is_object()) return false;
    if (hold && hold_applies(*hold, offered)) return false;
    try {
        return decide_restart(installed, offered).restart;
    } catch (const std::exception&) {
        // A document the restart decision cannot read offers nothing it would deploy.
        return false;
    }
}

std::optional<Json> release_hold(const Settings& settings) {
    try {
        return read_release_hold(settings);
    } catch (const std::exception&) {
        // An unusable hold holds nothing; the run that reads it says so.
        return std::nullopt;
    }
}

StatusDocument next_status(const Run& run, StatusDocument status, int exit_status) {
    const auto ended = RunFacts::Clock::now();
    RunRecord& record = status.runs[run.RUNNING_STATE];
    const std::optional<std::int64_t> last_success = record.last_success;
    record = RunRecord{};
    record.started = epoch_seconds(run.facts.started);
    record.ended = epoch_seconds(ended);
    record.duration_seconds = std::max(0.0, seconds_between(run.facts.started, ended));
    record.exit_status = exit_status;
    record.errors = run.log.ERROR_LIST;
    // A deploy whose stack-up failed exits 0 as well; only a run without an error
    // line counts as a success.
    record.last_success = exit_status == 0 && record.errors.empty() ? std::optional(record.ended) : last_success;

    if (run.facts.stack_down_started && run.facts.stack_up_ended) {
        const double window = std::max(0.0, seconds_between(*run.facts.stack_down_started, *run.facts.stack_up_ended));
        status.last_deploy = DeployRecord{run.RUNNING_STATE, epoch_seconds(*run.facts.stack_up_ended), window, {}};
        if (const auto& deploy = run.facts.deploy_window_before_rollback) {
            status.last_deploy->stack_down_seconds =
                std::max(0.0, seconds_between(deploy->down_started, deploy->up_ended));
            status.last_deploy->rollback_stack_down_seconds = window;
        }
    }
    if (const auto& gate = run.facts.gate) {
        status.last_gate = GateRecord{gate->result, epoch_seconds(gate->ended), run.RUNNING_STATE,
                                      gate->duration_seconds, gate->failing_services};
        // Kept across runs: the count starts with the first gate.
        status.automatic_rollbacks = status.automatic_rollbacks.value_or(0) + (run.facts.automatic_rollback ? 1 : 0);
    }

    if (const auto& backup = run.facts.pre_update_backup)
        status.last_backup = BackupRecord{epoch_seconds(backup->time), backup->bytes, backup->folder};

    // Pending is decided on the whole documents where the run has them: monitoring
    // keeps only short scalar members.
    const Json installed = installed_versions(run.settings);
    status.installed_versions = monitored_versions(installed);
    // A run that did not ask the update service keeps what the last one was offered.
    const Json offered = run.new_versions.is_object() ? run.new_versions : status.offered_versions;
    status.offered_versions = monitored_versions(offered);
    const std::optional<Json> hold = release_hold(run.settings);
    status.hold_active = hold.has_value();
    status.update_pending = update_pending(installed, offered, hold);
    return status;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string status_path(const Settings& settings) {
    return settings.DOCKER_PATH + "/status.json";
}

void record_run_status(Run& run, int exit_status) {
    if (!is_reported_run(run.RUNNING_STATE)) return;
    const std::string path = status_path(run.settings);
    StatusDocument previous;
    try {
        if (auto read = previous_status(path)) previous = std::move(*read);
    } catch (const std::exception& e) {
        log_message(run.log, "status.json is not usable, writing a new one: ", e);
    }

    std::optional<StatusDocument> status;
    try {
        status = next_status(run, std::move(previous), exit_status);
        write_file_atomic(path, status_json_text(*status), 0644);
    } catch (const std::exception& e) {
        log_message(run.log, "unable to write status.json: ", e);
        if (!status) return;
    }

    const std::string& folder = run.settings.METRICS_TEXTFILE_DIRECTORY;
    if (!is_directory(folder)) return;
    try {
        // A temporary file in the same folder, renamed: the collector only reads
        // *.prom files and never sees a partial one.
        write_file_atomic(folder + "/" + METRICS_FILE, metrics_text(*status), 0644);
    } catch (const std::exception& e) {
        log_message(run.log, "unable to write the metrics file: ", e);
    }
}

}  // namespace qvt
