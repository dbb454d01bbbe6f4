#include "run/deploy_phase.h"

#include <nlohmann/json.hpp>
#include <string>

#include "config/config_file.h"
#include "config/network_volumes.h"
#include "config/settings.h"
#include "containers/compose_lifecycle.h"
#include "containers/server_package.h"
#include "deploy_files/compose.h"
#include "deploy_files/env_files.h"
#include "host/crons.h"
#include "platform/files.h"
#include "run/exits.h"
#include "run/run_log.h"
#include "update_service/maintenance_scripts.h"

namespace qvt {

namespace {

// versions.json as written: 4-space indentation, members in the order the service
// sent them, non-ASCII as \u escapes, no line feed after the closing brace.
std::string versions_text(const Json& versions) {
    return versions.dump(4, ' ', true);
}

// The registry login for the image pulls, read only when a pull needs it. A file that
// cannot be used fails like a refused login: before the running stack is touched.
RegistryLogin pull_login(Run& run) {
    try {
        return read_registry_credentials(run.settings.DOCKER_PATH).azure;
    } catch (const std::exception& e) {
        log_message(run, "error pulling docker images", e, "error");
    }
    bad_exit(run);
}

void pull_images(Run& run) {
    const ServiceSwitches& on = run.switches;
    if (!(on.frontend || on.backend || on.develop || on.stagingbackend || on.shopapi)) return;
    const Settings& s = run.settings;
    const RegistryLogin login = pull_login(run);
    auto pull = [&](bool enabled, const std::string& image) {
        if (enabled) pull_image(run, login.user, login.password, s.AZURE_REGISTRY, image);
    };
    pull(on.frontend, s.BASE_FRONTEND_IMAGE + ":" + s.FRONTEND_TAG);
    pull(on.backend, s.BASE_API_IMAGE + ":" + s.BACKEND_TAG);
    pull(on.develop, s.BASE_API_IMAGE + ":" + s.DEVELOP_TAG);
    pull(on.stagingbackend, s.BASE_API_IMAGE + ":" + s.STAGINGBACKEND_TAG);
    pull(on.shopapi, s.BASE_API_IMAGE + ":" + s.SHOPAPI_TAG);
}

}  // namespace

void deploy_phase(Run& run) {
    Settings& s = run.settings;
    const ServiceSwitches& on = run.switches;

    // Everything that needs the network or takes long happens before the stack goes
    // down: volumes, scripts, host upkeep, the package, the env files, the pulls.
    read_volumes_config(run);

    s.BACKEND_TAG = text_form(member(run.new_versions, "BET"));
    s.FRONTEND_TAG = text_form(member(run.new_versions, "FET"));
    s.DEVELOP_TAG = text_form(member(run.new_versions, "DVT"));

    replace_scripts(run);
    maintain_crons(run);
    add_aliases(run);

    // Built only now, so that the overrides of the network volumes are in them.
    build_server_env_vars(run);

    std::string compose_text;
    try {
        compose_text = generate_server_compose(run, on.traefik, on.backend, on.frontend, on.develop, on.stagingbackend,
                                               on.shopapi);
    } catch (const std::exception& e) {
        log_message(run, "ERROR: generating container files: ", e);
        bad_exit(run);
    }

    get_server_package(run);
    setup_server_envs(run, on.traefik, on.backend, on.frontend, on.develop, on.stagingbackend, on.shopapi);
    setup_server_scripts(run);
    // Owner only: the document can hold network-share credentials.
    write_file_atomic(staging_folder(run) + "/compose.yaml", compose_text, 0600);
    pull_images(run);

    // The swap: the stack is down only for the copy of the staged tree.
    docker_compose_down(run, "server");
    replace_server_folder(run);
    docker_compose_up(run, "server");
    discard_previous_server_entries(run);

    change_folder(s.DOCKER_PATH);
    // Only now, whatever the stack-up gave: an earlier end leaves the old versions, so
    // the next conditional run deploys again.
    write_file_atomic(s.DOCKER_PATH + "/versions.json", versions_text(run.new_versions), 0644);
    good_exit(run);
}

}  // namespace qvt
