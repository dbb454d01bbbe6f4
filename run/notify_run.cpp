#include "run/notify_run.h"

#include <unistd.h>

#include <climits>

#include "config/json_text.h"
#include "config/release_hold.h"
#include "notify/command.h"
#include "notify/events.h"
#include "notify/notify_state.h"
#include "notify/webhook.h"
#include "platform/files.h"
#include "platform/trusted_program.h"
#include "status/status_document.h"

namespace qvt {

namespace {

std::int64_t epoch_seconds(RunFacts::Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {0};
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

Json versions_on_disk(const Settings& settings) {
    try {
        return monitored_versions(
            parse_json_limited(read_file(settings.DOCKER_PATH + "/versions.json"), "versions.json"));
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool hold_in_force(const Settings& settings) {
    try {
        return read_release_hold(settings).has_value();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

NotifyFacts run_notify_facts(const Run& run, int exit_status) {
    NotifyFacts facts;
    facts.kind = run.RUNNING_STATE;
    facts.host_name = host_name();
    facts.installation_folder = run.settings.DOCKER_PATH;
    facts.versions_before = run.current_versions.is_object() ? monitored_versions(run.current_versions) : Json();
    facts.versions_after = versions_on_disk(run.settings);
    facts.exit_status = exit_status;
    facts.errors = run.log.ERROR_LIST;
    facts.started = epoch_seconds(run.facts.started);
    facts.ended = epoch_seconds(RunFacts::Clock::now());
    facts.stack_replaced = run.facts.stack_down_started.has_value() && run.facts.stack_up_ended.has_value();
    facts.hold_after = hold_in_force(run.settings);
    facts.gate_failed = run.facts.gate.has_value() && run.facts.gate->result != "passed";
    facts.automatic_rollback = run.facts.automatic_rollback;
    return facts;
}

namespace {

// The command's part of one delivery: "" when it took the event, else why not.
std::string deliver_to_command(const Settings& settings, const Json& body) {
    try {
        const std::optional<TrustedProgram> program = open_trusted_program(settings.NOTIFY_COMMAND);
        if (!program) return "NOTIFY_COMMAND " + settings.NOTIFY_COMMAND + " does not exist";
        const ProcessResult result =
            run_with_facts(*program, body, settings.time_limit(settings.NOTIFY_TIME_LIMIT));
        return result.ok() ? "" : exit_text(settings.NOTIFY_COMMAND, result);
    } catch (const UntrustedProgram& e) {
        return "NOTIFY_COMMAND " + settings.NOTIFY_COMMAND + " is not trusted: " + e.what();
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace

std::string notify_state_path(const Settings& settings) {
    return settings.DOCKER_PATH + "/notify_state.json";
}

void notify_run_end(Run& run, int exit_status) {
    const Settings& settings = run.settings;
    if ((settings.NOTIFY_URL.empty() && settings.NOTIFY_COMMAND.empty()) || !is_reported_run(run.RUNNING_STATE))
        return;
    NotifyMemory memory;
    try {
        memory = read_notify_memory(notify_state_path(settings));
    } catch (const std::exception& e) {
        log_message(run.log, "notification state is not usable, starting afresh: ", e);
    }
    const NotifyFacts facts = run_notify_facts(run, exit_status);
    const std::vector<NotifyEvent> events =
        run_events(facts, memory, std::chrono::duration_cast<std::chrono::seconds>(settings.NOTIFY_REPEAT));
    if (events.empty()) return;

    WebhookTarget target;
    target.url = settings.NOTIFY_URL;
    target.trust = {run.update_service.connection.ca_file, run.update_service.connection.ca_path};
    target.connect_to = run.update_service.connection.connect_to;
    target.time_limit = settings.NOTIFY_TIME_LIMIT;
    const NotifyMemory before = memory;
    for (const NotifyEvent& event : events) {
        // An event counts as told once every way of telling it took it; until then
        // the next run that has something to say tells it again, both ways.
        bool delivered = true;
        if (!settings.NOTIFY_URL.empty()) {
            const std::string failure =
                post_notification(target, event.body.dump(-1, ' ', false, Json::error_handler_t::replace));
            if (!failure.empty()) {
                log_message(run.log, "notification " + event.name + " not delivered to ***: " + failure);
                delivered = false;
            }
        }
        if (!settings.NOTIFY_COMMAND.empty()) {
            const std::string failure = deliver_to_command(settings, event.body);
            if (!failure.empty()) {
                log_message(run.log, "notification " + event.name + " not delivered: " + failure);
                delivered = false;
            }
        }
        if (!delivered) break;
        remember(memory, facts, event);
    }
    if (memory == before) return;
    try {
        write_notify_memory(notify_state_path(settings), memory);
    } catch (const std::exception& e) {
        log_message(run.log, "unable to write the notification state: ", e);
    }
}

}  // namespace qvt
