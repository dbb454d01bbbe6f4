#include "deploy_files/compose.h"

#include "core/failure.h"
#include "deploy_files/compose_values.h"
#include "deploy_files/env_files.h"
#include "deploy_files/services.h"

namespace qvt {

namespace {

Json networks_block(const Settings& settings) {
    Json network = Json::object();
    network["external"] = true;
    Json networks = Json::object();
    networks[compose_key(settings.DOCKER_NETWORK_NAME)] = std::move(network);
    return networks;
}

}  // namespace

std::string generate_server_compose(Settings& settings, const ServiceSwitches& on) {
    int services = 0;
    Json doc = Json::object();
    doc["services"] = Json::object();
    doc["networks"] = networks_block(settings);
    // The volume definitions hold installation values (share paths, user names,
    // passwords); they are carried into the text so compose reads them unchanged.
    doc["volumes"] = compose_tree(settings.VOLUME_DEFINITIONS);

    for (const ServiceRow& row : SERVICES) {
        if (!on[row.id]) continue;
        doc = get_service_attributes(settings, row, std::move(doc));
        // The document's volumes stand for VOLUME_DEFINITIONS itself, which therefore
        // holds the proxy's volume too from here on.
        if (row.id == Service::traefik) settings.VOLUME_DEFINITIONS["acme"] = "";
        ++services;
    }
    if (services >= 1) return compose_yaml_text(doc);
    throw StepFailure("ERROR: You have less than 1 activated container, cannot Generate a valid compose file");
}

std::string generate_protected_compose(const Settings& settings, const EnvVars& mssql_env_vars, bool mssql) {
    if (!mssql) throw StepFailure("ERROR: MSSQL is disabled, cannot generate a compose file for it.");
    generate_mssql_vars(settings, mssql_env_vars);
    Json doc = Json::object();
    doc["services"] = Json::object();
    doc["networks"] = networks_block(settings);
    doc = get_mssql_attributes(settings, std::move(doc));
    return compose_yaml_text(doc);
}

}  // namespace qvt
