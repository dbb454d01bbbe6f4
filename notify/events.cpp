#include "notify/events.h"

#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace qvt {

namespace {

const KindMemory* memory_of(const NotifyMemory& memory, const std::string& kind) {
    const auto found = memory.kinds.find(kind);
    return found == memory.kinds.end() ? nullptr : &found->second;
}

bool last_was_failure(const NotifyFacts& facts, const NotifyMemory& memory) {
    const KindMemory* last = memory_of(memory, facts.kind);
    return last != nullptr && last->failure;
}

// A run that failed tells one failure, named after what failed: the automatic
// rollback when the health gate took the run back (a rollback is an event of its
// own), else the gate when it failed, else the run.
const char* failure_event(const NotifyFacts& f) {
    if (f.automatic_rollback) return "rolled_back";
    if (f.gate_failed) return "gate_failed";
    return "failed";
}

bool failed_with(const NotifyFacts& f, const char* name) {
    return !f.success() && std::string_view(failure_event(f)) == name;
}

// The events a run can tell, in the order they are sent. A new event (the health
// gate's) is one more row: its name, its outcome and when it happened.
struct EventRow {
    const char* name;
    const char* outcome;
    bool (*happened)(const NotifyFacts&, const NotifyMemory&);
    bool once_per_failure;  // an unchanged repeat is left out (NOTIFY_REPEAT aside)
    bool kind_event;        // kept in the kind's memory (else it is a hold event)
};

constexpr EventRow EVENTS[] = {
    {"failed", "failure", [](const NotifyFacts& f, const NotifyMemory&) { return failed_with(f, "failed"); }, true,
     true},
    {"gate_failed", "failure", [](const NotifyFacts& f, const NotifyMemory&) { return failed_with(f, "gate_failed"); },
     true, true},
    {"rolled_back", "failure", [](const NotifyFacts& f, const NotifyMemory&) { return failed_with(f, "rolled_back"); },
     true, true},
    {"deployed", "success",
     [](const NotifyFacts& f, const NotifyMemory&) { return f.success() && f.stack_replaced && f.kind != "rollback"; },
     false, true},
    {"rolled_back", "success",
     [](const NotifyFacts& f, const NotifyMemory&) { return f.success() && f.stack_replaced && f.kind == "rollback"; },
     false, true},
    {"recovered", "success",
     [](const NotifyFacts& f, const NotifyMemory& m) { return f.success() && last_was_failure(f, m); }, false, true},
    {"hold_on", "success", [](const NotifyFacts& f, const NotifyMemory& m) { return f.hold_after && !m.hold; }, false,
     false},
    {"hold_lifted", "success", [](const NotifyFacts& f, const NotifyMemory& m) { return !f.hold_after && m.hold; },
     false, false},
};

const EventRow* row_named(const std::string& name) {
    for (const EventRow& row : EVENTS)
        if (name == row.name) return &row;
    return nullptr;
}

// FNV-1a, 64 bits: stable across builds and machines, which is all a fingerprint
// that is only compared with its own earlier value needs.
std::string fnv1a_hex(const std::string& text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
    return out;
}

}  // namespace

Json notify_body(const NotifyFacts& facts, const std::string& event, const std::string& outcome,
             const std::string& fingerprint) {
    Json body = Json::object();
    body["schema_version"] = 1;
    body["event"] = event;
    body["outcome"] = outcome;
    body["host"] = facts.host_name;
    body["installation_folder"] = facts.installation_folder;
    body["run"] = facts.kind;
    body["versions_before"] = facts.versions_before;
    body["versions_after"] = facts.versions_after;
    body["exit_status"] = facts.exit_status;
    body["errors"] = facts.errors;
    body["started"] = facts.started;
    body["ended"] = facts.ended;
    body["fingerprint"] = fingerprint;
    return body;
}

std::string error_shape(const std::string& line) {
    std::size_t start = 0;
    if (!line.empty() && line.front() == '[') {
        const std::size_t close = line.find("] ");
        if (close != std::string::npos) start = close + 2;
    }
    std::string shape;
    bool in_digits = false;
    for (std::size_t i = start; i < line.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (digit && !in_digits) shape += '#';
        if (!digit) shape += line[i];
        in_digits = digit;
    }
    return shape;
}

std::string event_fingerprint(const std::string& event, const NotifyFacts& facts) {
    Json shapes = Json::array();
    for (const std::string& line : facts.errors) shapes.push_back(error_shape(line));
    const Json basis = {event, facts.versions_before, facts.versions_after, shapes};
    return fnv1a_hex(basis.dump(-1, ' ', true, Json::error_handler_t::replace));
}

std::vector<NotifyEvent> run_events(const NotifyFacts& facts, const NotifyMemory& memory, std::chrono::seconds repeat) {
    std::vector<NotifyEvent> events;
    for (const EventRow& row : EVENTS) {
        if (!row.happened(facts, memory)) continue;
        const std::string fingerprint = event_fingerprint(row.name, facts);
        if (row.once_per_failure) {
            const KindMemory* last = memory_of(memory, facts.kind);
            const bool unchanged = last != nullptr && last->failure && last->fingerprint == fingerprint;
            const bool due = last != nullptr && repeat.count() > 0 && facts.ended - last->sent >= repeat.count();
            if (unchanged && !due) continue;
        }
        events.push_back({row.name, row.outcome, fingerprint, notify_body(facts, row.name, row.outcome, fingerprint)});
    }
    return events;
}

void remember(NotifyMemory& memory, const NotifyFacts& facts, const NotifyEvent& event) {
    const EventRow* row = row_named(event.name);
    if (row == nullptr) return;
    if (!row->kind_event) {
        memory.hold = event.name == "hold_on";
        return;
    }
    memory.kinds[facts.kind] = KindMemory{event.fingerprint, event.outcome == "failure", facts.ended};
}

std::string notify_memory_text(const NotifyMemory& memory) {
    Json value = Json::object();
    value["version"] = 1;
    value["hold"] = memory.hold;
    Json kinds = Json::object();
    for (const auto& [kind, last] : memory.kinds)
        kinds[kind] = Json{{"fingerprint", last.fingerprint}, {"failure", last.failure}, {"sent", last.sent}};
    value["kinds"] = kinds;
    return value.dump(4, ' ', true) + "\n";
}

NotifyMemory notify_memory_from_json(const Json& value) {
    if (!value.is_object() || value.value("version", Json()) != Json(1))
        throw std::runtime_error("unknown notification state");
    NotifyMemory memory;
    const Json& hold = value.value("hold", Json());
    if (!hold.is_boolean()) throw std::runtime_error("member 'hold' is not true or false");
    memory.hold = hold.get<bool>();
    const Json kinds = value.value("kinds", Json());
    if (!kinds.is_object()) throw std::runtime_error("member 'kinds' is not an object");
    for (const auto& [kind, last] : kinds.items()) {
        if (kind.size() > 32 || !last.is_object() || !last.value("fingerprint", Json()).is_string() ||
            !last.value("failure", Json()).is_boolean() || !last.value("sent", Json()).is_number_integer())
            throw std::runtime_error("member 'kinds' holds an entry that is not a kind's memory");
        memory.kinds[kind] = KindMemory{last["fingerprint"].get<std::string>(), last["failure"].get<bool>(),
                                        last["sent"].get<std::int64_t>()};
    }
    return memory;
}

}  // namespace qvt
