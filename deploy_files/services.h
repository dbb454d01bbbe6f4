// Service entries of the compose documents: the reverse proxy, the four API services,
// the frontend and the database. Each builder puts its entry under `services` of the
// document it is given and returns that document. Every value that comes from the
// installation is carried so that compose reads it back unchanged.
#pragma once

#include "run/run_context.h"

namespace qvt {

// The proxy's entry (command flags and published ports from the five ingress ports),
// plus the `acme` volume (empty text) in the document's `volumes`.
Json get_traefik_attributes(Run& run, Json current_json);

// The API services: image, env file, start-script mount then CONTAINER_VOLUMES,
// entrypoint, the eleven routing labels, node port and network.
Json get_backend_attributes(Run& run, Json current_json);
Json get_stagingbackend_attributes(Run& run, Json current_json);
Json get_shopapi_attributes(Run& run, Json current_json);
Json get_develop_attributes(Run& run, Json current_json);

// The frontend: like an API service without volumes and entrypoint.
Json get_frontend_attributes(Run& run, Json current_json);

// The database: image, env file, port, restart policy, network and its three folders.
Json get_mssql_attributes(Run& run, Json current_json);

}  // namespace qvt
