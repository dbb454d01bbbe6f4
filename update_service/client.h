// Client of the update service's HTTPS/JSON API at "https://api.{UPDATE_URL}".
// Certificate verification is always on, redirects are never followed, every
// request is bounded in time. A status other than 200 is handed to the caller; a
// request that cannot complete throws std::runtime_error saying what failed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/settings.h"

namespace qvt {

// How the update service is reached. Production uses the system trust store and
// real name resolution; tests point both at their loopback stand-in.
struct UpdateServiceConnection {
    // The certificates to trust: a PEM bundle and/or a hashed CA folder (as
    // `openssl rehash` lays it out). Both empty: the system's trust store.
    std::string ca_file;
    std::string ca_path;
    std::string connect_to;  // empty: resolve normally; else "HOST:PORT:ADDR:PORT" (curl's CONNECT_TO)
    long connect_timeout_s = 30;
    long request_timeout_s = 300;       // whole JSON/script request
    long low_speed_limit_bytes = 1024;  // package download: abort when slower than this ...
    long low_speed_time_s = 60;         // ... for this many seconds
};

// One client serves every request of a run over one kept-alive connection: a run
// does one TLS handshake, and a connection that the service has dropped in the
// meantime is opened again by the next request.
class UpdateServiceClient {
public:
    UpdateServiceClient();
    explicit UpdateServiceClient(UpdateServiceConnection connection);
    ~UpdateServiceClient();
    // A copy reaches the service the same way over a connection of its own.
    UpdateServiceClient(const UpdateServiceClient& other);
    UpdateServiceClient& operator=(const UpdateServiceClient& other);
    UpdateServiceClient(UpdateServiceClient&&) noexcept;
    UpdateServiceClient& operator=(UpdateServiceClient&&) noexcept;

    // Read afresh by every request; a connection is only reused where it fits.
    UpdateServiceConnection connection;

    // The libcurl handle and what it keeps between requests (opened by the first).
    struct Session;
    Session& session();

private:
    std::unique_ptr<Session> session_;
};

// What a request needs: the client that reaches the service and whose credentials
// it carries.
struct UpdateService {
    UpdateServiceClient& client;
    const Settings& settings;
};

struct ServiceResponse {
    long status = 0;
    std::string body;
};

// POST /verify_access {number, apikey}
ServiceResponse verify_access(const UpdateService& service);
// POST /get_versions {number, apikey}
ServiceResponse get_versions(const UpdateService& service);
// POST /replace_container_files {number, apikey, target}; the body is streamed to
// `output_path` whatever the status (memory stays flat in the package size) and
// replaces that file only once it is complete; a failed request or write throws and
// leaves any earlier file in place. Returns the status; the returned body is empty.
ServiceResponse replace_container_files(const UpdateService& service, const std::string& target,
                                        const std::string& output_path);
// POST /update_crons {number, apikey, type}
ServiceResponse update_crons(const UpdateService& service, const std::string& type);
// GET /get_prerequisites
ServiceResponse get_prerequisites_script(const UpdateService& service);
// POST /record_error {number, apikey, error_list, runtime_args, severity}
ServiceResponse record_error(const UpdateService& service, const std::vector<std::string>& error_list,
                             const std::string& runtime_args, int severity);

}  // namespace qvt
