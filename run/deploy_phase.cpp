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
#include "run/server_stack.h"
#include "update_service/maintenance_scripts.h"

namespace qvt {

namespace {

// versions.json as written, members in the order the service sent them.
std::string versions_text(const Json& versions) {
    return written_json_text(versions);
}

// The registry login for the image pulls, read only when a pull needs it. A file that
// cannot be used fails like a refused login: before the running stack is touched.
RegistryLogin pull_login(Run& run) {
    try {
        return read_registry_credentials(run.settings.DOCKER_PATH).azure;
    } catch (const std::exception& e) {
        throw StepFailure("error pulling docker images", e.what(), true);
    }
}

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

void record_versions(const Run& run, const std::string& text) {
    write_file_atomic(run.settings.DOCKER_PATH + "/versions.json", text, 0644);
}

// A failed step of the swap as its error line: the step and why, never file contents.
void log_swap_failure(Run& run, const SwapFailure& failure, const std::string& consequence) {
    log_message(run.log, "ERROR: " + failure.step() + " failed (" + failure.why() + "); " + consequence, "", "error");
}

// Before the stack goes down: the journal that lets a later run finish or undo this
// swap. Nothing is touched yet when it cannot be written.
ServerSwap begin_swap(Run& run) {
    try {
        return ServerSwap::begin(run.settings, server_cleanup_list(), versions_text(run.new_versions));
    } catch (const SwapFailure& failure) {
        log_swap_failure(run, failure, "the running stack is left as it is");
        bad_exit(run);
    }
}

// The kept previous release replaces the one kept before, and the journal goes. A
// failure leaves the journal, which lets the next run complete it; what is in place
// stays in place.
void finish_swap(Run& run, ServerSwap& swap) {
    try {
        swap.finish();
    } catch (const SwapFailure& failure) {
        log_swap_failure(run, failure, "the next run completes it");
    }
}

// A versions text read back from the swap journal is written to versions.json only
// when it reads as a versions document.
void check_journal_versions(const std::string& text) {
    if (!parse_json_limited(text, "the versions of the swap journal").is_object())
        throw std::runtime_error("the versions of the swap journal are not an object");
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

void deploy_phase(Run& run) {
    stage_new_stack(run);

    // The swap. The stack is down only for setting the previous entries aside and
    // putting the new ones in place (renames); the previous release stays aside until
    // the new tree is completely in place, and is kept once the stack is up again.
    ServerSwap swap = begin_swap(run);
    server_stack_down(run);
    std::optional<std::string> staging_left;
    bool failed = false;
    bool restored = true;
    try {
        staging_left = swap.replace_server_folder();
    } catch (const SwapFailure& failure) {
        failed = true;
        log_swap_failure(run, failure, "bringing the previous release back");
        try {
            swap.restore_previous_release();
        } catch (const SwapFailure& restore_failure) {
            // The journal stays: the next run tries again before anything else.
            restored = false;
            log_swap_failure(run, restore_failure, "the next run tries again");
        }
    }
    server_stack_up(run);
    change_folder(run.settings.DOCKER_PATH);
    if (failed) {
        // versions.json still names the previous release, which is what runs.
        if (restored) finish_swap(run, swap);
        bad_exit(run);
    }
    if (staging_left)
        log_message(run.log, "ERROR: removing the staging folder failed (" + *staging_left + ")", "", "error");

    // Only now, whatever the stack-up gave: an earlier end leaves the old versions, so
    // the next conditional run deploys again.
    record_versions(run, versions_text(run.new_versions));
    finish_swap(run, swap);
    good_exit(run);
}

void settle_interrupted_swap(Run& run) {
    std::optional<ServerSwap> interrupted;
    try {
        interrupted = ServerSwap::interrupted(run.settings, check_journal_versions);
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
        } else if (interrupted->settle() == SettledRelease::New) {
            record_versions(run, interrupted->versions_text());
            log_message(run.log,
                        "Settled an interrupted deploy: the new release was completely in place, its versions are "
                        "recorded; starting its stack");
        } else {
            log_message(run.log,
                        "Settled an interrupted deploy: the previous release is back in place; starting its stack");
        }
    } catch (const SwapFailure& failure) {
        log_swap_failure(run, failure, "the installation folder is left for the next run");
        bad_exit(run);
    }
    docker_compose_up(run.settings, run.log, "server");
    finish_swap(run, *interrupted);
}

}  // namespace qvt
