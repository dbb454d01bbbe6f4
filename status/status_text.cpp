#include "status/status_text.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "core/run_log.h"
#include "platform/text.h"

namespace qvt {

namespace {

const char* const MONITORED_ORDER[] = {
    "infrastructure_version", "update_client_version", "BET", "FET", "DVT", "update_type"};

// The width of the labels in the left column, so the values line up.
const std::size_t LABEL_WIDTH = 20;

std::string local_time(std::int64_t epoch_seconds) {
    const std::time_t time = static_cast<std::time_t>(epoch_seconds);
    std::tm local{};
    if (::localtime_r(&time, &local) == nullptr) return std::to_string(epoch_seconds) + " s since the epoch";
    return format_timestamp(local);
}

std::string moment(std::int64_t epoch_seconds, std::int64_t now) {
    return local_time(epoch_seconds) + " (" + age_text(now - epoch_seconds) + ")";
}

std::string seconds_text(double seconds) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f s", seconds);
    return buffer;
}

std::string counted(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string labelled(const std::string& label, const std::string& value) {
    std::string line = label + ":";
    line.resize(std::max(line.size() + 1, LABEL_WIDTH), ' ');
    return line + value + "\n";
}

std::string versions_text(const Json& versions) {
    if (!versions.is_object() || versions.empty()) return "not known";
    std::string text;
    for (const char* key : MONITORED_ORDER) {
        const auto it = versions.find(key);
        if (it == versions.end()) continue;
        if (!text.empty()) text += ", ";
        text += std::string(key) + " " + (it->is_null() ? "null" : printable_text(text_form(*it)));
    }
    return text;
}

std::string joined(const std::vector<std::string>& names, const char* separator) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : separator) + printable_text(name);
    return text;
}

std::string outcome(const RunRecord& record) {
    if (run_succeeded(record)) return "succeeded";
    return "did not succeed (exit status " + std::to_string(record.exit_status) + ", " +
           counted(record.errors.size(), "error line", "error lines") + ")";
}

std::string run_lines(const std::string& kind, const RunRecord& record, std::int64_t now) {
    std::string text = labelled("  " + kind, "ended " + moment(record.ended, now) + ", took " +
                                                 seconds_text(record.duration_seconds) + ": " + outcome(record));
    const std::string indent(LABEL_WIDTH, ' ');
    if (!run_succeeded(record))
        text += indent +
                (record.last_success ? "last success " + moment(*record.last_success, now)
                                     : std::string("no success recorded")) +
                "\n";
    for (const std::string& line : record.errors) text += indent + printable_text(line) + "\n";
    return text;
}

std::string verdict(const StatusDocument& status) {
    std::vector<std::string> failed;
    for (const auto& [kind, record] : status.runs)
        if (!run_succeeded(record)) failed.push_back(kind);
    if (status.runs.empty()) return "No run is recorded yet.\n";
    if (failed.empty()) return "The last run of every kind succeeded.\n";
    return "The last " + joined(failed, " and ") + (failed.size() == 1 ? " run" : " runs") + " did not succeed.\n";
}

std::string gate_result_text(const std::string& result) {
    if (result == "passed") return "passed";
    if (result == "failed") return "failed";
    if (result == "rolled_back") return "failed, the kept release was put back";
    return "failed, and putting the kept release back did not give a healthy one";
}

std::string gate_text(const GateRecord& gate, std::int64_t now) {
    std::string text = gate_result_text(gate.result) + " (" + gate.run + " run, ended " + moment(gate.time, now) +
                       ", took " + seconds_text(gate.duration_seconds) + ")";
    if (!gate.failing_services.empty()) text += "; failing: " + joined(gate.failing_services, ", ");
    return text;
}

}  // namespace

bool every_last_run_succeeded(const StatusDocument& status) {
    for (const auto& [kind, record] : status.runs)
        if (!run_succeeded(record)) return false;
    return true;
}

std::string age_text(std::int64_t seconds) {
    if (seconds < 0) return "in the future";
    const std::int64_t minutes = seconds / 60, hours = minutes / 60, days = hours / 24;
    if (seconds < 60) return std::to_string(seconds) + " s ago";
    if (minutes < 60) return std::to_string(minutes) + " min ago";
    if (hours < 24) return std::to_string(hours) + " h " + std::to_string(minutes % 60) + " min ago";
    return std::to_string(days) + " d " + std::to_string(hours % 24) + " h ago";
}

std::string status_text(const StatusDocument& status, std::int64_t now) {
    std::string text = verdict(status) + "\n";
    if (!status.runs.empty()) {
        text += "Last runs:\n";
        for (const auto& [kind, record] : status.runs) text += run_lines(kind, record, now);
        text += "\n";
    }
    text += labelled("Installed versions", versions_text(status.installed_versions));
    text += labelled("Offered versions", versions_text(status.offered_versions));
    text += labelled("Update pending", status.update_pending ? "yes, the offered versions are not installed" : "no");
    text += labelled("Hold", status.hold_active
                                 ? "yes, conditional runs skip the release a rollback left until another is offered"
                                 : "no");
    text += labelled("Last deploy", status.last_deploy ? status.last_deploy->run + " run, stack up again " +
                                                             moment(status.last_deploy->time, now) + ", down for " +
                                                             seconds_text(status.last_deploy->stack_down_seconds)
                                                       : "none recorded");
    text += labelled("Last health gate", status.last_gate ? gate_text(*status.last_gate, now) : "none recorded");
    // Only where the pre-update backup has ever run: an installation without it sees
    // no line about it.
    if (const auto& backup = status.last_backup)
        text += labelled("Last backup", printable_text(backup->folder) + ", " + std::to_string(backup->bytes) +
                                            " bytes, " + moment(backup->time, now));
    return text;
}

}  // namespace qvt
