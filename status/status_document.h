// What monitoring learns about the runs: the facts kept in status.json and the same
// facts as a Prometheus textfile. Pure: a document in, a text out, and a JSON value
// read back into a document that is checked member by member.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.h"

namespace qvt {

// The kinds of run that report, by their run-mode word.
bool is_reported_run(const std::string& kind);

// The last run of one kind.
struct RunRecord {
    std::int64_t started = 0;  // seconds since the epoch
    std::int64_t ended = 0;
    double duration_seconds = 0;
    int exit_status = 0;
    // The run's error lines as the error report sends them (no details).
    std::vector<std::string> errors;
    // The end of the last run of this kind that exited 0 with no error line.
    std::optional<std::int64_t> last_success;

    bool operator==(const RunRecord&) const = default;
};

// The last time the server stack went down and up again (a deploy or a rollback).
struct DeployRecord {
    std::string run;                // the kind of run that did it
    std::int64_t time = 0;          // end of the stack-up call, seconds since the epoch
    double stack_down_seconds = 0;  // from the stack-down call to the end of the stack-up call
    // When the health gate rolled the deploy back by itself, the stack went down a
    // second time: `stack_down_seconds` is then the deploy's window, this one the
    // rollback's, and `time` the end of the rollback's stack-up call.
    std::optional<double> rollback_stack_down_seconds;

    bool operator==(const DeployRecord&) const = default;
};

// The last health gate: whether the containers a deploy or rollback brought up became
// healthy, and what the run did when they did not.
struct GateRecord {
    // "passed", "failed", "rolled_back" (the kept release was put back) or
    // "rollback_failed" (putting it back did not give a healthy release either).
    std::string result;
    std::int64_t time = 0;  // when the gate ended, seconds since the epoch
    std::string run;        // the kind of run it belonged to
    double duration_seconds = 0;
    // The services that failed it, by name; empty when it passed.
    std::vector<std::string> failing_services;

    bool operator==(const GateRecord&) const = default;
};

// The last verified pre-update backup of the tenant databases: what an operator
// restores from when a new release broke the data.
struct BackupRecord {
    std::int64_t time = 0;    // the moment that names its folder, seconds since the epoch
    std::uint64_t bytes = 0;  // what the folder holds
    std::string folder;       // on the host

    bool operator==(const BackupRecord&) const = default;
};

struct StatusDocument {
    std::map<std::string, RunRecord> runs;  // by kind of run
    // The versions members the restart decision compares; null when not known.
    Json installed_versions;
    Json offered_versions;
    std::optional<DeployRecord> last_deploy;
    bool update_pending = false;
    bool hold_active = false;
    // None while the health gate is off: the file then has no member for it.
    std::optional<GateRecord> last_gate;
    // How many times the health gate has rolled a deploy back by itself, over all runs;
    // none until a gate has run.
    std::optional<std::int64_t> automatic_rollbacks;
    // None until a pre-update backup has been verified: with the backup off the file
    // has no member for it.
    std::optional<BackupRecord> last_backup;

    bool operator==(const StatusDocument&) const = default;
};

// The largest status.json read back; anything bigger is not a file this program wrote.
constexpr std::size_t STATUS_MAX_BYTES = 1024 * 1024;

// The longest version text monitoring keeps. The installation accepts longer ones;
// status.json and the labels leave such a member out rather than carry it.
constexpr std::size_t VERSION_TEXT_MAX = 256;

// The members of a versions document that monitoring keeps, in a fixed order: those
// the restart decision compares, when they are scalars (texts up to
// VERSION_TEXT_MAX). Null when `versions` is not an object.
Json monitored_versions(const Json& versions);

// The document a parsed status.json holds. Throws std::runtime_error with a reason
// that names the member at fault but never quotes the file's content, when the value
// is not exactly what status_json_text writes (unknown kinds of run, wrong types,
// negative times, versions that are not flat objects of scalars).
StatusDocument status_from_json(const Json& value);

// The results a GateRecord may hold, in the words status.json uses.
bool is_gate_result(const std::string& result);

// The member "last_gate" of a parsed status.json, checked as status_from_json checks
// the rest; none when the member is absent or null. Throws like status_from_json.
std::optional<GateRecord> gate_record(const Json& document);

// True when a run ended as status.json counts a success: exit status 0 and no error line.
bool run_succeeded(const RunRecord& record);

// status.json: 4-space indentation, ASCII only, a line feed at the end.
std::string status_json_text(const StatusDocument& status);

// The perform_installation.prom text (Prometheus text format 0.0.4): every metric
// with its HELP and TYPE lines; a metric without a value is left out whole.
std::string metrics_text(const StatusDocument& status);

// A label value as the text format requires: backslash, double quote and line feed
// escaped.
std::string escape_label_value(const std::string& value);

}  // namespace qvt
