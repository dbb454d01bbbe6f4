// Client of the update service's HTTPS/JSON API at "https://api.{UPDATE_URL}".
// Certificate verification is always on, redirects are never followed, every
// request is bounded in time. A status other than 200 is handed to the caller; a
// request that cannot complete throws std::runtime_error saying what failed.
#pragma once

#include <string>

#include "run/run_context.h"

namespace qvt {

struct ServiceResponse {
    long status = 0;
    std::string body;
};

// POST /verify_access {number, apikey}
ServiceResponse verify_access(const Run& run);
// POST /get_versions {number, apikey}
ServiceResponse get_versions(const Run& run);
// POST /replace_container_files {number, apikey, target}; the body is streamed to
// `output_path` whatever the status (memory stays flat in the package size) and
// replaces that file only once it is complete; a failed request or write throws and
// leaves any earlier file in place. Returns the status; the returned body is empty.
ServiceResponse replace_container_files(const Run& run, const std::string& target, const std::string& output_path);
// POST /update_crons {number, apikey, type}
ServiceResponse update_crons(const Run& run, const std::string& type);
// GET /get_prerequisites
ServiceResponse get_prerequisites_script(const Run& run);
// POST /record_error {number, apikey, error_list, runtime_args, severity}
ServiceResponse record_error(const Run& run, int severity);

}  // namespace qvt
