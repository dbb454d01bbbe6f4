// Notifications, pure part: which events a finished run has to tell, the fingerprint
// that keeps an unchanged failure from being told again, and the JSON body (schema
// version 1). Facts in, events and texts out; delivery is elsewhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.h"

namespace qvt {

// What a run that writes status.json knew at its end.
struct NotifyFacts {
    std::string kind;  // the run-mode word: conditional, unconditional, protected, rollback
    std::string host_name;
    std::string installation_folder;
    Json versions_before = nullptr;  // only the members the restart decision reads
    Json versions_after = nullptr;
    int exit_status = 0;
    std::vector<std::string> errors;  // as the error report sends them
    std::int64_t started = 0;         // seconds since the epoch
    std::int64_t ended = 0;
    bool stack_replaced = false;  // the server stack went down and up again
    bool hold_after = false;      // a release hold is in force at the end
    bool gate_failed = false;     // a health gate of the run failed
    bool automatic_rollback = false;  // the run rolled back by itself after a failed gate
    bool success() const { return exit_status == 0 && errors.empty(); }
};

// What was last sent for one kind of run.
struct KindMemory {
    std::string fingerprint;
    bool failure = false;
    std::int64_t sent = 0;  // seconds since the epoch
    bool operator==(const KindMemory&) const = default;
};

// The state file's content: per kind of run, and whether the last hold event said on.
struct NotifyMemory {
    std::map<std::string, KindMemory> kinds;
    bool hold = false;
    bool operator==(const NotifyMemory&) const = default;
};

// One event to send, with the memory to keep once it was delivered.
struct NotifyEvent {
    std::string name;     // "deployed", "failed", ...
    std::string outcome;  // "success" or "failure"
    std::string fingerprint;
    Json body;
};

// The events of a finished run, in the order they are sent, given what was sent
// before. An unchanged failure is left out unless `repeat` (zero: never) has passed
// since it was sent.
std::vector<NotifyEvent> run_events(const NotifyFacts& facts, const NotifyMemory& memory, std::chrono::seconds repeat);

// The JSON body of schema version 1 of `event` with these facts.
Json notify_body(const NotifyFacts& facts, const std::string& event, const std::string& outcome,
                 const std::string& fingerprint);

// `memory` once `event` of `facts` was delivered.
void remember(NotifyMemory& memory, const NotifyFacts& facts, const NotifyEvent& event);

// An error line as the fingerprint sees it: without its leading "[timestamp] " and
// with every run of digits as one #, so that free bytes, counts and times that
// change from run to run do not make a failure new.
std::string error_shape(const std::string& line);

// The fingerprint of an event: the event, the versions and the error lines' shapes.
std::string event_fingerprint(const std::string& event, const NotifyFacts& facts);

// The state file as written and read back. from_json throws std::runtime_error on a
// document it does not recognise (never quoting it).
std::string notify_memory_text(const NotifyMemory& memory);
NotifyMemory notify_memory_from_json(const Json& value);

}  // namespace qvt
