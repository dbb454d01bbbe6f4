#include "run/rollback_run.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/json_text.h"
#include "containers/compose_lifecycle.h"
#include "containers/docker_cli.h"
#include "containers/server_swap.h"
#include "core/failure.h"
#include "deploy_files/compose_images.h"
#include "platform/files.h"
#include "run/deploy_phase.h"
#include "run/exits.h"
#include "run/hooks.h"
#include "run/swap_sequence.h"
#include "run/update_run.h"
#include "status/status_document.h"

namespace qvt {

namespace {

// "Backend …, Frontend …, Develop …" of a versions document, for the log.
std::string release_name(const Json& versions) {
    auto version = [&versions](const char* key) {
        return versions.is_object() && versions.contains(key) ? text_form(versions[key]) : std::string("-");
    };
    return "Backend " + version("BET") + ", Frontend " + version("FET") + ", Develop " + version("DVT");
}

// The application images the kept compose file runs, in the order a deploy pulls
// them. The proxy's image is not among them, as a deploy never pulls it either.
std::vector<std::string> kept_images(const std::string& compose_path) {
    std::map<std::string, std::string> named;
    try {
        named = compose_service_images(read_file(compose_path));
    } catch (const std::exception& e) {
        throw StepFailure("ERROR: cannot read the images of the previous release: ", e.what(), true);
    }
    std::vector<const ServiceRow*> rows;
    for (const ServiceRow& row : SERVICES)
        if (row.pull_rank > 0 && named.count(row.name)) rows.push_back(&row);
    std::sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) { return a->pull_rank < b->pull_rank; });
    std::vector<std::string> images;
    for (const ServiceRow* row : rows) images.push_back(named.at(row->name));
    return images;
}

// Images still on the host are used as they are, so that a rollback needs no
// registry while the daily clean-up has not removed them; the others are pulled as a
// deploy pulls them. A failed pull throws its StepFailure, before the stack is touched.
void pull_missing_images(Run& run, const std::vector<std::string>& images) {
    const Settings& s = run.settings;
    std::optional<RegistryLogin> login;
    for (const std::string& image : images) {
        if (docker_image_inspect(s, image).ok()) continue;
        if (!login) login = pull_login(run);
        log_message(run.log, "pulling " + image + ", which is no longer on the host");
        pull_image(s, login->user, login->password, s.AZURE_REGISTRY, image);
    }
}

}  // namespace

RollbackOutcome rollback_run(Run& run, RollbackStart start) {
    settle_interrupted_swap(run);

    std::optional<KeptRelease> kept;
    try {
        kept = kept_release(run.settings);
    } catch (const std::exception& e) {
        log_message(run.log, "ERROR: cannot read the kept previous release: ", e, "error");
        return RollbackOutcome::NotRolledBack;
    }
    if (!kept) {
        log_message(run.log, "ERROR: no previous release is kept, there is nothing to roll back to", "", "error");
        return RollbackOutcome::NotRolledBack;
    }

    std::string current_text;
    Json current, previous;
    try {
        current_text = read_file(run.settings.DOCKER_PATH + "/versions.json");
        current = parse_json_limited(current_text, "versions.json");
        previous = parse_json_limited(kept->versions_text, "the versions of the previous release");
    } catch (const std::exception& e) {
        log_message(run.log, "ERROR: cannot read the versions to roll back between: ", e, "error");
        return RollbackOutcome::NotRolledBack;
    }
    // They become versions.json, which every later run reads first.
    try {
        check_versions_document(previous);
    } catch (const std::exception& e) {
        log_message(run.log,
                    "ERROR: the versions of the previous release are not a versions document (" +
                        std::string(e.what()) + "); nothing is rolled back",
                    "", "error");
        return RollbackOutcome::NotRolledBack;
    }
    log_message(run.log, "Rolling back from " + release_name(current) + " to " + release_name(previous));

    try {
        pull_missing_images(run, kept_images(kept->folder + "/compose.yaml"));
    } catch (const StepFailure& failure) {
        log_step_failure(run, failure);
        return RollbackOutcome::NotRolledBack;
    }
    // After the pulls, before the journal and the hold: a hook that says no leaves
    // everything as it is.
    if (start == RollbackStart::by_hand &&
        !run_pre_deploy_hook(run, HookedChange::rollback, monitored_versions(previous)))
        return RollbackOutcome::NotRolledBack;

    std::optional<ServerSwap> swap;
    try {
        swap.emplace(ServerSwap::begin_rollback(run.settings, current_text, run.swap_step_hook));
    } catch (const SwapFailure& failure) {
        log_swap_failure(run, failure, "the running stack is left as it is");
        return RollbackOutcome::NotRolledBack;
    }
    if (!ensure_room_for_swap(run, *swap)) return RollbackOutcome::NotRolledBack;

    const ExchangeOutcome exchanged = exchange_releases(run, *swap);
    if (exchanged == ExchangeOutcome::Restored) return RollbackOutcome::NotRolledBack;

    // Only now that the releases are exchanged does the release left get its hold, so
    // that a rollback refused or undone leaves none. Until the swap is finished its
    // journal stays: a run killed before that is settled on the release rolled back
    // to, and the settling puts the same hold on, so that the next conditional run
    // does not deploy the release left at once.
    const bool held = hold_release_left(run, current_text);
    RollbackOutcome outcome = RollbackOutcome::RolledBack;
    if (exchanged == ExchangeOutcome::StackNotUp) {
        log_message(run.log,
                    "ERROR: the rollback failed, the stack did not come up; the previous release (" +
                        release_name(previous) + ") is what is in place, with its versions.json",
                    "", "error");
        outcome = RollbackOutcome::RolledBackWithErrors;
    } else if (!held) {
        outcome = RollbackOutcome::RolledBackWithErrors;
    } else {
        log_message(run.log, "Rolled back to " + release_name(previous) + " ✅");
    }
    if (held) finish_swap(run, *swap);
    return outcome;
}

}  // namespace qvt
