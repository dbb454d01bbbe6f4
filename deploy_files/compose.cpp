#include "deploy_files/compose.h"

#include "deploy_files/env_files.h"
#include "deploy_files/services.h"
#include "deploy_files/yaml_text.h"
#include "run/exits.h"
#include "run/run_log.h"

namespace qvt {

namespace {

Json networks_block(const Run& run) {
    Json network = Json::object();
    network["external"] = true;
    Json networks = Json::object();
    networks[compose_key(run.settings.DOCKER_NETWORK_NAME)] = std::move(network);
    return networks;
}

}  // namespace

std::string generate_server_compose(Run& run, bool traefik, bool backend, bool frontend, bool develop,
                                    bool stagingbackend, bool shopapi) {
    int services = 0;
    Json doc = Json::object();
    doc["services"] = Json::object();
    doc["networks"] = networks_block(run);
    // The volume definitions hold installation values (share paths, user names,
    // passwords); they are carried into the text so compose reads them unchanged.
    doc["volumes"] = compose_tree(run.settings.VOLUME_DEFINITIONS);

    if (traefik) {
        doc = get_traefik_attributes(run, std::move(doc));
        // The document's volumes stand for VOLUME_DEFINITIONS itself, which therefore
        // holds the proxy's volume too from here on.
        run.settings.VOLUME_DEFINITIONS["acme"] = "";
        ++services;
    }
    if (backend) {
        doc = get_backend_attributes(run, std::move(doc));
        ++services;
    }
    if (frontend) {
        doc = get_frontend_attributes(run, std::move(doc));
        ++services;
    }
    if (develop) {
        doc = get_develop_attributes(run, std::move(doc));
        ++services;
    }
    if (stagingbackend) {
        doc = get_stagingbackend_attributes(run, std::move(doc));
        ++services;
    }
    if (shopapi) {
        doc = get_shopapi_attributes(run, std::move(doc));
        ++services;
    }
    if (services >= 1) return yaml_text(doc);
    log_message(run, "ERROR: You have less than 1 activated container, cannot Generate a valid compose file");
    bad_exit(run);
}

std::string generate_protected_compose(Run& run, bool mssql) {
    if (!mssql) {
        log_message(run, "ERROR: MSSQL is disabled, cannot generate a compose file for it.");
        bad_exit(run);
    }
    generate_mssql_vars(run);
    Json doc = Json::object();
    doc["services"] = Json::object();
    doc["networks"] = networks_block(run);
    doc = get_mssql_attributes(run, std::move(doc));
    return yaml_text(doc);
}

}  // namespace qvt
