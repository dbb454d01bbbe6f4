#include "run/notify_run.h"

#include <unistd.h>

#include <climits>

#include "config/json_text.h"
#include "config/release_hold.h"
#include "notify/events.h"
#include "notify/notify_state.h"
#include "notify/webhook.h"
#include "platform/files.h"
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

NotifyFacts facts_of(const Run& run, int exit_status) {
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
    return facts;
}

}  // namespace

std::string notify_state_path(const Settings& settings) {
    return settings.DOCKER_PATH + "/notify_state.json";
}

void notify_run_end(Run& run, int exit_status) {
    const Settings& settings = run.settings;
    if (settings.NOTIFY_URL.empty() || !is_reported_run(run.RUNNING_STATE)) return;
    NotifyMemory memory;
    try {
        memory = read_notify_memory(notify_state_path(settings));
    } catch (const std::exception& e) {
        log_message(run.log, "notification state is not usable, starting afresh: ", e);
    }
    const NotifyFacts facts = facts_of(run, exit_status);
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
        const std::string failure =
            post_notification(target, event.body.dump(-1, ' ', false, Json::error_handler_t::replace));
        if (!failure.empty()) {
            // One line for the run: the next run that has something to say tries again.
            log_message(run.log, "notification " + event.name + " not delivered to ***: " + failure);
            break;
        }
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
