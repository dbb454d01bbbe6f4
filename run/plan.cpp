#include "run/plan.h"

#include <optional>
#include <stdexcept>

#include "config/config_file.h"
#include "config/json_text.h"
#include "config/legacy_migration.h"
#include "config/network_volumes.h"
#include "config/release_hold.h"
#include "config/restart_decision.h"
#include "config/settings_file.h"
#include "containers/docker_cli.h"
#include "containers/swap_journal.h"
#include "core/failure.h"
#include "deploy_files/compose.h"
#include "deploy_files/secret_mask.h"
#include "host/crons.h"
#include "platform/core_dumps.h"
#include "platform/fd_io.h"
#include "platform/files.h"
#include "platform/unified_diff.h"
#include "run/deploy_phase.h"
#include "run/plan_report.h"
#include "run/swap_sequence.h"
#include "run/update_run.h"

namespace qvt {

namespace {

// A plan that cannot go on: the line(s) are already on standard error.
struct PlanStopped {};

[[noreturn]] void stop(Run& run, const std::string& message, const std::string& unchecked = "") {
    log_message(run.log, message, unchecked);
    throw PlanStopped{};
}

// A killed deploy or rollback left its swap journal: the next run settles it before
// anything else. Said here as that settling decides it, from the journal alone and
// with the run's own checks of it; nothing is settled.
std::optional<Settling> describe_interrupted_swap(Run& run, PlanReport& report) {
    std::optional<Settling> settling = foresee_settling(run.settings, check_journal_versions);
    if (!settling) return settling;
    const bool keeps_new = settling->release == SettledRelease::New;
    report.interrupted_swap = keeps_new ? "new" : "previous";
    const std::string swap = settling->rollback ? "a killed rollback's swap journal" : "a killed deploy's swap journal";
    if (!settling->unusable.empty())
        report.notes.push_back("a killed swap's journal is there but cannot be used (" + settling->unusable +
                               "): the next run would restore the previous release from what was set aside, remove "
                               "nothing else, leave versions.json as it is and start the stack first");
    else if (keeps_new)
        report.notes.push_back(swap + " is there: the next run would keep the new release, record its versions" +
                               (settling->lifts_hold()           ? ", lift the hold of a rollback"
                                : settling->holds_release_left() ? ", hold the release it left"
                                                                 : "") +
                               " and start its stack first");
    else
        report.notes.push_back(swap +
                               " is there: the next run would restore the previous release and start its "
                               "stack first");
    return settling;
}

// config.json as the next run reads it: a legacy installation's custom_config.txt is
// migrated in memory only (the run would write config.json and fetch and run the
// prerequisites script; the plan does neither).
UpdateConfig read_configuration(Run& run, PlanReport& report) {
    change_folder(run.settings.DOCKER_PATH);
    if (!needs_legacy_migration(run.current_versions)) return read_update_config(run.settings, run.log);
    report.legacy_migration = true;
    report.notes.push_back(
        "this installation still keeps its configuration in custom_config.txt: the next run would migrate it into "
        "config.json and fetch and run the prerequisites script; the plan reads it as migrated, in memory only");
    const LegacyValues values = read_legacy_config(run.settings, run.log);
    const std::string text = migrated_config_text(run.settings, values);
    return read_update_config(run.settings, run.log, parse_json_file_text(text, "config.json"));
}

// The hold the next run decides by once it has settled an interrupted swap: none
// after a killed deploy's release was kept (the settling lifts it), the release left
// after a killed rollback's was (the settling puts it on), the hold file otherwise.
// Throws as read_release_hold() does for a hold file that cannot be used.
std::optional<Json> hold_after_settling(const Run& run, const std::optional<Settling>& settling) {
    if (settling && settling->lifts_hold()) return std::nullopt;
    if (settling && settling->holds_release_left())
        if (std::optional<Json> left = hold_on_release_left(settling->left_versions_text)) return left;
    return read_release_hold(run.settings);
}

// The restart decision of a conditional run, then the hold of a rollback on the
// offered release (a hold file that cannot be used is ignored, as the run ignores it).
void decide(Run& run, PlanReport& report, const std::optional<Settling>& settling) {
    const RestartDecision decision = decide_restart(run.current_versions, run.new_versions);
    report.deploy = decision.restart;
    if (!decision.restart) {
        report.reason = "nothing new is offered";
    } else if (decision.lines.front() == "--> found new App Versions") {
        report.reason = "new app versions are offered";
    } else if (decision.lines.front() == "--> found new Infrastructure or Client Versions") {
        report.reason = "new infrastructure or client versions are offered";
    } else {
        report.reason = "a release follows a version that is not one";
    }
    if (!report.deploy) return;
    try {
        if (const auto held = hold_after_settling(run, settling); held && hold_applies(*held, run.new_versions)) {
            report.deploy = false;
            report.reason = "held by a rollback: the offered release is the one rolled back from";
        }
    } catch (const std::exception& e) {
        report.notes.push_back(std::string("the hold file is ignored: ") + e.what());
    }
}

// Every value a deploy's texts may carry that comes from a password, token or key.
std::vector<std::string> secrets_of(const Settings& settings, const Json& volumes) {
    std::vector<std::string> secrets = {text_form(settings.APIKEY), text_form(settings.DATABASE_PASS)};
    if (volumes.is_object())
        for (const auto& item : volumes.items())
            if (item.value().is_object() && item.value().contains("WINDOWS_PASSWORD"))
                secrets.push_back(text_form(item.value()["WINDOWS_PASSWORD"]));
    return secrets;
}

std::string installed_text(const std::string& path) {
    return path_exists(path) ? read_file(path) : std::string();
}

// What the deploy would pull and write, from the same builders it uses, compared with
// what is installed. The settings are a copy: nothing of this outlives the plan.
void plan_deploy(Run& run, PlanReport& report) {
    Settings s = run.settings;
    const std::string volumes_path = s.DOCKER_PATH + "/volumes.json";
    const Json volumes = parse_json_file_text(read_file(volumes_path), "volumes.json");
    apply_volumes_config(s, run.log, volumes);
    set_image_tags(s, run.new_versions);

    for (const std::string& image : pulled_images(s, run.switches)) {
        PlannedImage planned{image, std::nullopt};
        try {
            planned.present = docker_image_inspect(s, image).ok();
        } catch (const std::exception& e) {
            log_message(run.log, "cannot ask docker for image " + image + ": ", e.what());
        }
        report.images.push_back(std::move(planned));
    }

    const ServerEnvVars env_vars = build_server_env_vars(s);
    std::string compose_text;
    try {
        compose_text = generate_server_compose(s, run.switches);
    } catch (const std::exception& e) {
        stop(run, "ERROR: generating container files: ", e.what());
    }
    const std::vector<std::string> secrets = secrets_of(s, volumes);
    report.compose_path = "server/compose.yaml";
    report.compose_diff = mask_secrets(
        unified_diff(s.DOCKER_PATH + "/" + report.compose_path, compose_text, report.compose_path + " (installed)",
                     report.compose_path + " (next deploy)", s.time_limit(s.HOST_TOOL_TIME_LIMIT)),
        secrets);

    for (const ServiceRow& row : SERVICES) {
        if (!run.switches[row.id]) continue;
        const std::string path = std::string("server/") + row.folder + "/var.env";
        std::string next;
        try {
            next = env_file_text(env_vars[row.id], row.api);
        } catch (const std::exception& e) {
            stop(run, "Unable to setup some env vars:", e.what());
        }
        report.env_files.push_back({path, env_file_changes(installed_text(s.DOCKER_PATH + "/" + path), next)});
    }

    try {
        maintained_crontab(s, current_crontab(s), &report.crontab_lines);
    } catch (const std::exception& e) {
        report.crontab_unreadable = e.what();
    }
    report.aliases = missing_aliases(s, installed_text(shell_startup_file()));
}

PlanReport make_plan(Run& run) {
    PlanReport report;
    // When the settling keeps a new release, it writes that release's versions first.
    const std::optional<Settling> settling = describe_interrupted_swap(run, report);
    const bool keeps_new = settling && settling->release == SettledRelease::New;
    try {
        run.current_versions =
            parse_json_limited(keeps_new ? settling->versions_text : read_file("versions.json"), "versions.json");
    } catch (const std::exception& e) {
        stop(run, "ERROR: unbale to read current versions: ", e.what());
    }
    apply_update_config(run, read_configuration(run, report));
    authenticate(run);
    run.new_versions = fetch_new_versions(run);
    report.versions = planned_versions(run.current_versions, run.new_versions);
    decide(run, report, settling);
    if (report.deploy) plan_deploy(run, report);
    return report;
}

}  // namespace

int run_plan(Run& run) {
    // The lines a run would log go to standard error; the report alone to standard output.
    run.log.fd = 2;
    bool as_json = false;
    for (size_t i = 1; i < run.args.size(); ++i) {
        if (run.args[i] != "--json") {
            (void)write_all(2, "perform_installation: plan takes only --json, not " + run.args[i] + "\n");
            return PLAN_FAILED;
        }
        as_json = true;
    }
    try {
        disable_core_dumps();
        FolderLock lock;
        if (!lock.try_lock(run.settings.DOCKER_PATH)) stop(run, "another run is already in progress, exiting");
        WorkingFolderGuard back;
        change_folder(run.settings.DOCKER_PATH);
        apply_settings_file(run.settings, run.log);
        const PlanReport report = make_plan(run);
        // An installed file may hold bytes that are not UTF-8, which the text form
        // passes on as they are; in the JSON form they become U+FFFD.
        const std::string out =
            as_json ? plan_json(report).dump(4, ' ', true, Json::error_handler_t::replace) + "\n" : plan_text(report);
        if (!write_all(1, out)) {
            (void)write_all(2, "perform_installation: cannot write to standard output\n");
            return PLAN_FAILED;
        }
        return report.deploy ? PLAN_WOULD_DEPLOY : PLAN_NOTHING_TO_DEPLOY;
    } catch (const PlanStopped&) {
    } catch (const StepFailure& failure) {
        for (const LogLine& line : failure.lines()) log_message(run.log, line.message, line.unchecked_string);
    } catch (const std::exception& e) {
        log_message(run.log, "error running quorvant Docker: ", e);
    }
    return PLAN_FAILED;
}

}  // namespace qvt
