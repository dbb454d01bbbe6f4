#include "run/deploy_phase.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "config/json_text.h"
#include "config/network_volumes.h"
#include "config/registry_credentials.h"
#include "containers/compose_lifecycle.h"
#include "containers/server_package.h"
#include "containers/server_swap.h"
#include "deploy_files/compose.h"
#include "deploy_files/env_files.h"
#include "host/crons.h"
#include "platform/files.h"
#include "run/exits.h"
#include "run/health_gate.h"
#include "run/hooks.h"
#include "run/pre_update_backup_step.h"
#include "run/server_stack.h"
#include "run/swap_sequence.h"
#include "status/status_document.h"
#include "update_service/maintenance_scripts.h"

namespace qvt {

namespace {

// versions.json as written, members in the order the service sent them.
std::string versions_text(const Json& versions) {
    return written_json_text(versions);
}

// The images of the enabled services, in the order of their pull rank.
void pull_images(Run& run) {
    const Settings& s = run.settings;
    const std::vector<std::string> images = pulled_images(s, run.switches);
    if (images.empty()) return;
    const RegistryLogin login = pull_login(run);
    for (const std::string& image : images) pull_image(s, login.user, login.password, s.AZURE_REGISTRY, image);
}

// Everything that needs the network or takes long happens before the stack goes
// down: volumes, scripts, host upkeep, the package, the env files, the pulls.
void stage_new_stack(Run& run) {
    Settings& s = run.settings;
    read_volumes_config(s, run.log);
    set_image_tags(s, run.new_versions);

    replace_scripts(service_of(run), run.log);
    maintain_crons(s, run.log);
    add_aliases(s);

    // Built only now, so that the overrides of the network volumes are in them.
    run.server_env_vars = build_server_env_vars(s);

    std::string compose_text;
    try {
        compose_text = generate_server_compose(s, run.switches);
    } catch (const std::exception& e) {
        log_message(run.log, "ERROR: generating container files: ", e);
        bad_exit(run);
    }

    get_server_package(s, run.log, [&run](const std::string& zip_path) {
        return replace_container_files(service_of(run), "server", zip_path).status;
    });
    setup_server_envs(s, run.server_env_vars, run.switches);
    setup_server_scripts(s);
    // Owner only: the document can hold network-share credentials.
    write_file_atomic(staging_folder(s) + "/compose.yaml", compose_text, 0600);
    pull_images(run);
}

// Before the stack goes down: the journal that lets a later run finish or undo this
// swap. Nothing is touched yet when it cannot be written.
ServerSwap begin_swap(Run& run) {
    try {
        return ServerSwap::begin(run.settings, server_cleanup_list(), versions_text(run.new_versions),
                                 run.swap_step_hook);
    } catch (const SwapFailure& failure) {
        log_swap_failure(run, failure, "the running stack is left as it is");
        bad_exit(run);
    }
}

}  // namespace

void set_image_tags(Settings& settings, const Json& new_versions) {
    for (const ServiceRow& row : SERVICES)
        if (row.version_key) settings.*row.tag = text_form(member(new_versions, row.version_key));
}

std::vector<std::string> pulled_images(const Settings& settings, const ServiceSwitches& on) {
    std::vector<const ServiceRow*> pulled;
    for (const ServiceRow& row : SERVICES)
        if (row.pull_rank > 0 && on[row.id]) pulled.push_back(&row);
    std::sort(pulled.begin(), pulled.end(), [](const auto* a, const auto* b) { return a->pull_rank < b->pull_rank; });
    std::vector<std::string> images;
    for (const ServiceRow* row : pulled) images.push_back(settings.*row->image + ":" + settings.*row->tag);
    return images;
}

RegistryLogin pull_login(Run& run) {
    try {
        return read_registry_credentials(run.settings.DOCKER_PATH).azure;
    } catch (const std::exception& e) {
        throw StepFailure("error pulling docker images", e.what(), true);
    }
}

void deploy_phase(Run& run) {
    stage_new_stack(run);
    back_up_databases_before_update(run);
    // The last moment a deploy can still be called off with nothing of it written:
    // the operator's hook says yes or no.
    if (!run_pre_deploy_hook(run, HookedChange::deploy, monitored_versions(run.new_versions))) bad_exit(run);

    ServerSwap swap = begin_swap(run);
    if (!ensure_room_for_swap(run, swap)) bad_exit(run);
    // A deploy whose stack did not come up still counts as done: its versions are
    // recorded and the run ends normally, with the error line.
    const ExchangeOutcome exchanged = exchange_releases(run, swap);
    if (exchanged == ExchangeOutcome::Restored) bad_exit(run);
    lift_release_hold(run);
    finish_swap(run, swap);
    // Only after the swap is finished: a rollback from here leaves the failed release
    // as a completed deploy, exactly as a rollback by hand would.
    const bool healthy = gate_deployed_release(run);
    run_post_deploy_hook(run, HookedChange::deploy, exchanged == ExchangeOutcome::StackNotUp || !healthy);
    if (!healthy) bad_exit(run);
    good_exit(run);
}

void settle_interrupted_swap(Run& run) {
    std::optional<ServerSwap> interrupted;
    bool keep_journal = false;
    try {
        interrupted = ServerSwap::interrupted(run.settings, check_journal_versions, run.swap_step_hook);
        if (!interrupted) return;
        if (!interrupted->unreadable_journal().empty()) {
            // Nothing is deleted by what such a journal says: only what stands aside
            // goes back, and versions.json stays as it is.
            log_message(run.log,
                        "ERROR: the swap journal " + ServerSwap::journal_path(run.settings) + " cannot be used (" +
                            interrupted->unreadable_journal() + "); putting back what " +
                            ServerSwap::aside_folder(run.settings) + " holds and removing nothing else",
                        "", "error");
            interrupted->settle();
        } else if (const std::string what = interrupted->is_rollback() ? "rollback" : "deploy";
                   interrupted->settle() == SettledRelease::New) {
            record_versions(run, interrupted->versions_text());
            // A killed deploy that got its release in place counts as that deploy, and
            // a killed rollback as that rollback, with its hold.
            const Settling& settling = interrupted->settling();
            if (settling.lifts_hold())
                lift_release_hold(run);
            else if (settling.holds_release_left())
                keep_journal = !hold_release_left(run, settling.left_versions_text);
            log_message(run.log,
                        "Settled an interrupted " + what +
                            ": the new release was completely in place, its versions are recorded; starting its stack");
        } else {
            log_message(run.log, "Settled an interrupted " + what +
                                     ": the previous release is back in place; starting its stack");
        }
    } catch (const SwapFailure& failure) {
        log_swap_failure(run, failure, "the installation folder is left for the next run");
        bad_exit(run);
    }
    docker_compose_up(run.settings, run.log, "server");
    if (keep_journal) bad_exit(run);
    finish_swap(run, *interrupted);
}

}  // namespace qvt
