#include "status/status_document.h"

#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "core/versions.h"

namespace qvt {

namespace {

const std::array<const char*, 4> REPORTED_RUNS = {"conditional", "unconditional", "protected", "rollback"};

const std::array<const char*, 4> GATE_RESULTS = {"passed", "failed", "rolled_back", "rollback_failed"};

bool monitored_value(const Json& value) {
    return !value.is_structured() &&
           (!value.is_string() || value.get_ref<const std::string&>().size() <= VERSION_TEXT_MAX);
}

[[noreturn]] void refuse(const std::string& where, const std::string& why) {
    throw std::runtime_error("status.json: " + where + " " + why);
}

const Json& required(const Json& object, const char* key, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end()) refuse(where + "." + key, "is missing");
    return *it;
}

const Json& required_object(const Json& object, const char* key, const std::string& where) {
    const Json& value = required(object, key, where);
    if (!value.is_object()) refuse(where + "." + key, "is not an object");
    return value;
}

std::int64_t time_value(const Json& value, const std::string& where) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(number);
    } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return value.get<std::int64_t>();
    }
    refuse(where, "is not a time in seconds");
}

double seconds_value(const Json& value, const std::string& where) {
    if (value.is_number()) {
        const double number = value.get<double>();
        if (std::isfinite(number) && number >= 0) return number;
    }
    refuse(where, "is not a number of seconds");
}

bool boolean_value(const Json& value, const std::string& where) {
    if (!value.is_boolean()) refuse(where, "is not true or false");
    return value.get<bool>();
}

std::string text_value(const Json& value, const std::string& where) {
    if (!value.is_string()) refuse(where, "is not a text");
    return value.get<std::string>();
}

// Versions as run/ hands them over: null, or an object of scalars of modest size.
Json versions_value(const Json& value, const std::string& where) {
    if (value.is_null()) return value;
    if (!value.is_object()) refuse(where, "is not an object or null");
    // Exactly what monitored_versions keeps: its members, scalars, short texts.
    for (const auto& [key, member] : value.items()) {
        bool known = false;
        for (const char* monitored : COMPARED_VERSION_MEMBERS) known = known || key == monitored;
        if (!known || !monitored_value(member)) refuse(where, "holds a member that is not a monitored version");
    }
    return value;
}

RunRecord run_record(const Json& value, const std::string& where) {
    if (!value.is_object()) refuse(where, "is not an object");
    RunRecord record;
    record.started = time_value(required(value, "started", where), where + ".started");
    record.ended = time_value(required(value, "ended", where), where + ".ended");
    record.duration_seconds = seconds_value(required(value, "duration_seconds", where), where + ".duration_seconds");
    const Json& exit_status = required(value, "exit_status", where);
    if (!exit_status.is_number_integer() || exit_status.get<std::int64_t>() < 0 ||
        exit_status.get<std::int64_t>() > 255)
        refuse(where + ".exit_status", "is not an exit status");
    record.exit_status = exit_status.get<int>();
    const Json& errors = required(value, "errors", where);
    if (!errors.is_array()) refuse(where + ".errors", "is not a list");
    for (const Json& line : errors) record.errors.push_back(text_value(line, where + ".errors"));
    const Json& error_count = required(value, "error_count", where);
    if (!error_count.is_number_integer() ||
        error_count.get<std::int64_t>() != static_cast<std::int64_t>(record.errors.size()))
        refuse(where + ".error_count", "does not count the errors");
    const Json& last_success = required(value, "last_success", where);
    if (!last_success.is_null()) record.last_success = time_value(last_success, where + ".last_success");
    return record;
}

// The member "last_pre_update_backup", checked as the rest; none when absent.
std::optional<BackupRecord> backup_record(const Json& document) {
    const auto it = document.find("last_pre_update_backup");
    if (it == document.end()) return std::nullopt;
    const Json& backup = *it;
    const std::string where = ".last_pre_update_backup";
    if (!backup.is_object()) refuse(where, "is not an object");
    BackupRecord record;
    record.time = time_value(required(backup, "time", where), where + ".time");
    const Json& bytes = required(backup, "bytes", where);
    if (!bytes.is_number_unsigned() && !(bytes.is_number_integer() && bytes.get<std::int64_t>() >= 0))
        refuse(where + ".bytes", "is not a number of bytes");
    record.bytes = bytes.get<std::uint64_t>();
    record.folder = text_value(required(backup, "folder", where), where + ".folder");
    if (record.folder.empty() || record.folder[0] != '/') refuse(where + ".folder", "is not an absolute path");
    return record;
}

Json time_json(const std::optional<std::int64_t>& time) {
    return time ? Json(*time) : Json();
}

// Seconds to the millisecond, so the files do not show floating-point noise.
double rounded_seconds(double seconds) {
    return std::round(seconds * 1000.0) / 1000.0;
}

// Shortest decimal text that reads back as the same double.
std::string number_text(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string version_label(const Json& versions, const char* key) {
    if (!versions.is_object()) return "";
    const auto it = versions.find(key);
    if (it == versions.end() || it->is_null()) return "";
    return escape_label_value(text_form(*it));
}

class MetricsText {
public:
    // A metric's HELP and TYPE lines; its samples follow with sample().
    void metric(const std::string& name, const std::string& help, const char* type = "gauge") {
        name_ = "perform_installation_" + name;
        text_ += "# HELP " + name_ + " " + help + "\n# TYPE " + name_ + " " + type + "\n";
    }
    void sample(const std::string& labels, const std::string& value) {
        text_ += name_ + (labels.empty() ? "" : "{" + labels + "}") + " " + value + "\n";
    }
    std::string text() const { return text_; }

private:
    std::string name_;
    std::string text_;
};

std::string run_label(const std::string& kind) {
    return "run=\"" + escape_label_value(kind) + "\"";
}

}  // namespace

Json monitored_versions(const Json& versions) {
    if (!versions.is_object()) return nullptr;
    Json kept = Json::object();
    for (const char* key : COMPARED_VERSION_MEMBERS) {
        const auto it = versions.find(key);
        if (it != versions.end() && monitored_value(*it)) kept[key] = *it;
    }
    return kept;
}

bool is_gate_result(const std::string& result) {
    for (const char* known : GATE_RESULTS)
        if (result == known) return true;
    return false;
}

bool run_succeeded(const RunRecord& record) {
    return record.exit_status == 0 && record.errors.empty();
}

std::optional<GateRecord> gate_record(const Json& document) {
    const auto it = document.find("last_gate");
    if (it == document.end() || it->is_null()) return std::nullopt;
    const Json& gate = *it;
    if (!gate.is_object()) refuse(".last_gate", "is not an object or null");
    GateRecord record;
    record.result = text_value(required(gate, "result", ".last_gate"), ".last_gate.result");
    if (!is_gate_result(record.result)) refuse(".last_gate.result", "is not a result of the health gate");
    record.time = time_value(required(gate, "time", ".last_gate"), ".last_gate.time");
    record.run = text_value(required(gate, "run", ".last_gate"), ".last_gate.run");
    if (!is_reported_run(record.run)) refuse(".last_gate.run", "names an unknown kind of run");
    record.duration_seconds =
        seconds_value(required(gate, "duration_seconds", ".last_gate"), ".last_gate.duration_seconds");
    const Json& services = required(gate, "failing_services", ".last_gate");
    if (!services.is_array()) refuse(".last_gate.failing_services", "is not a list");
    for (const Json& service : services)
        record.failing_services.push_back(text_value(service, ".last_gate.failing_services"));
    return record;
}

bool is_reported_run(const std::string& kind) {
    for (const char* reported : REPORTED_RUNS)
        if (kind == reported) return true;
    return false;
}

StatusDocument status_from_json(const Json& value) {
    if (!value.is_object()) refuse("the document", "is not an object");
    StatusDocument status;
    for (const auto& [kind, record] : required_object(value, "runs", "").items()) {
        if (!is_reported_run(kind)) refuse(".runs", "names an unknown kind of run");
        status.runs[kind] = run_record(record, ".runs." + kind);
    }
    status.installed_versions = versions_value(required(value, "installed_versions", ""), ".installed_versions");
    status.offered_versions = versions_value(required(value, "offered_versions", ""), ".offered_versions");
    const Json& deploy = required(value, "last_deploy", "");
    if (!deploy.is_null()) {
        if (!deploy.is_object()) refuse(".last_deploy", "is not an object or null");
        DeployRecord record;
        record.run = text_value(required(deploy, "run", ".last_deploy"), ".last_deploy.run");
        if (!is_reported_run(record.run)) refuse(".last_deploy.run", "names an unknown kind of run");
        record.time = time_value(required(deploy, "time", ".last_deploy"), ".last_deploy.time");
        record.stack_down_seconds =
            seconds_value(required(deploy, "stack_down_seconds", ".last_deploy"), ".last_deploy.stack_down_seconds");
        if (const auto it = deploy.find("rollback_stack_down_seconds"); it != deploy.end())
            record.rollback_stack_down_seconds = seconds_value(*it, ".last_deploy.rollback_stack_down_seconds");
        status.last_deploy = record;
    }
    status.update_pending = boolean_value(required(value, "update_pending", ""), ".update_pending");
    status.hold_active = boolean_value(required(value, "hold_active", ""), ".hold_active");
    status.last_gate = gate_record(value);
    if (const auto it = value.find("automatic_rollbacks"); it != value.end())
        status.automatic_rollbacks = time_value(*it, ".automatic_rollbacks");
    status.last_backup = backup_record(value);
    return status;
}

std::string status_json_text(const StatusDocument& status) {
    Json document = Json::object();
    Json runs = Json::object();
    for (const auto& [kind, record] : status.runs) {
        Json entry = Json::object();
        entry["started"] = record.started;
        entry["ended"] = record.ended;
        entry["duration_seconds"] = rounded_seconds(record.duration_seconds);
        entry["exit_status"] = record.exit_status;
        entry["error_count"] = record.errors.size();
        entry["errors"] = record.errors;
        entry["last_success"] = time_json(record.last_success);
        runs[kind] = entry;
    }
    document["runs"] = runs;
    document["installed_versions"] = status.installed_versions;
    document["offered_versions"] = status.offered_versions;
    if (status.last_deploy) {
        Json deploy = Json::object();
        deploy["run"] = status.last_deploy->run;
        deploy["time"] = status.last_deploy->time;
        deploy["stack_down_seconds"] = rounded_seconds(status.last_deploy->stack_down_seconds);
        if (status.last_deploy->rollback_stack_down_seconds)
            deploy["rollback_stack_down_seconds"] = rounded_seconds(*status.last_deploy->rollback_stack_down_seconds);
        document["last_deploy"] = deploy;
    } else {
        document["last_deploy"] = nullptr;
    }
    document["update_pending"] = status.update_pending;
    document["hold_active"] = status.hold_active;
    // Only once a gate has run: with the gate off the file stays as it always was.
    if (status.last_gate) {
        const GateRecord& g = *status.last_gate;
        document["last_gate"] = {{"result", g.result},
                                 {"time", g.time},
                                 {"run", g.run},
                                 {"duration_seconds", rounded_seconds(g.duration_seconds)},
                                 {"failing_services", g.failing_services}};
    }
    if (status.automatic_rollbacks) document["automatic_rollbacks"] = *status.automatic_rollbacks;
    // Only once a backup has been verified: with the backup off the file stays as it was.
    if (status.last_backup)
        document["last_pre_update_backup"] = {{"time", status.last_backup->time},
                                              {"bytes", status.last_backup->bytes},
                                              {"folder", status.last_backup->folder}};
    // An error line may carry bytes that are not UTF-8 (a path in a failure text,
    // say); they become U+FFFD rather than costing the whole file.
    return document.dump(4, ' ', true, Json::error_handler_t::replace) + "\n";
}

std::string metrics_text(const StatusDocument& status) {
    MetricsText m;
    if (!status.runs.empty()) {
        m.metric("last_run_timestamp_seconds", "When the last run of this kind ended, in seconds since the epoch.");
        for (const auto& [kind, record] : status.runs) m.sample(run_label(kind), std::to_string(record.ended));
        m.metric("last_success_timestamp_seconds",
                 "When the last run of this kind ended with exit status 0 and no error line (0: never).");
        for (const auto& [kind, record] : status.runs)
            m.sample(run_label(kind), std::to_string(record.last_success.value_or(0)));
        m.metric("last_run_duration_seconds", "How long the last run of this kind took.");
        for (const auto& [kind, record] : status.runs)
            m.sample(run_label(kind), number_text(rounded_seconds(record.duration_seconds)));
        m.metric("last_run_exit_status", "Exit status of the last run of this kind.");
        for (const auto& [kind, record] : status.runs) m.sample(run_label(kind), std::to_string(record.exit_status));
        m.metric("last_run_errors", "Error lines the last run of this kind logged.");
        for (const auto& [kind, record] : status.runs) m.sample(run_label(kind), std::to_string(record.errors.size()));
    }
    if (status.last_deploy) {
        m.metric("last_deploy_timestamp_seconds",
                 "When the stack-up call of the last deploy or rollback ended, whether or not the stack came up, in "
                 "seconds since the epoch.");
        m.sample("", std::to_string(status.last_deploy->time));
        m.metric("stack_down_seconds",
                 "How long the server stack was down in the last deploy or rollback (stack down to stack up).");
        m.sample("", number_text(rounded_seconds(status.last_deploy->stack_down_seconds)));
        if (status.last_deploy->rollback_stack_down_seconds) {
            m.metric("rollback_stack_down_seconds",
                     "How long the server stack was down a second time when the health gate rolled the last deploy "
                     "back (stack down to stack up).");
            m.sample("", number_text(rounded_seconds(*status.last_deploy->rollback_stack_down_seconds)));
        }
    }
    if (status.last_gate) {
        m.metric("health_gate_passed",
                 "1 when the containers of the last deploy or rollback became healthy (the last health gate passed).");
        m.sample("", status.last_gate->result == "passed" ? "1" : "0");
        m.metric("health_gate_result", "The last health gate's result, as a label; the value is always 1.");
        m.sample("result=\"" + escape_label_value(status.last_gate->result) + "\"", "1");
        m.metric("health_gate_duration_seconds", "How long the last run's health gates took.");
        m.sample("", number_text(rounded_seconds(status.last_gate->duration_seconds)));
    }
    if (status.automatic_rollbacks) {
        m.metric("health_gate_rollbacks_total", "Automatic rollbacks after a failed health gate, over all runs.",
                 "counter");
        m.sample("", std::to_string(*status.automatic_rollbacks));
    }
    if (status.last_backup) {
        m.metric("pre_update_backup_timestamp_seconds",
                 "When the last verified pre-update backup of the tenant databases was started (the time that names "
                 "its folder), in seconds since the epoch.");
        m.sample("", std::to_string(status.last_backup->time));
        m.metric("pre_update_backup_bytes", "What the last verified pre-update backup's folder holds, in bytes.");
        m.sample("", std::to_string(status.last_backup->bytes));
        m.metric("pre_update_backup_info", "The last verified pre-update backup's folder, as a label; the value is "
                                           "always 1.");
        m.sample("folder=\"" + escape_label_value(status.last_backup->folder) + "\"", "1");
    }
    m.metric("update_pending", "1 when the update service offers versions that no deploy has put in place.");
    m.sample("", status.update_pending ? "1" : "0");
    m.metric("hold_active", "1 when a rollback holds the release it rolled back from.");
    m.sample("", status.hold_active ? "1" : "0");
    if (status.installed_versions.is_object()) {
        m.metric("release_info", "The installed versions, as labels; the value is always 1.");
        const Json& v = status.installed_versions;
        m.sample("infrastructure_version=\"" + version_label(v, "infrastructure_version") +
                     "\",update_client_version=\"" + version_label(v, "update_client_version") + "\",bet=\"" +
                     version_label(v, "BET") + "\",fet=\"" + version_label(v, "FET") + "\",dvt=\"" +
                     version_label(v, "DVT") + "\",update_type=\"" + version_label(v, "update_type") + "\"",
                 "1");
    }
    return m.text();
}

std::string escape_label_value(const std::string& value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '"') {
            escaped += "\\\"";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

}  // namespace qvt
