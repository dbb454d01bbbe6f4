// Service entries of the compose documents: the reverse proxy, the four API services,
// the frontend and the database. Each builder puts its entry under `services` of the
// document it is given and returns that document. Every value that comes from the
// installation is carried so that compose reads it back unchanged.
#pragma once

#include "core/services.h"
#include "core/settings.h"

namespace qvt {

// The proxy's entry (command flags and published ports from the five ingress ports),
// plus the `acme` volume (empty text) in the document's `volumes`.
Json get_traefik_attributes(const Settings& settings, Json current_json);

// An API service (backend, develop, stagingbackend, shopapi): image, env file,
// start-script mount then CONTAINER_VOLUMES, entrypoint, the eleven routing labels,
// node port and network.
Json get_api_attributes(const Settings& settings, const ServiceRow& row, Json current_json);

// The frontend: like an API service without volumes and entrypoint.
Json get_frontend_attributes(const Settings& settings, Json current_json);

// The entry of any server service, by its row.
Json get_service_attributes(const Settings& settings, const ServiceRow& row, Json current_json);

// The database: image, env file, port, restart policy, network and its three folders.
Json get_mssql_attributes(const Settings& settings, Json current_json);

}  // namespace qvt
