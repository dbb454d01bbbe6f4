// In-process HTTPS stand-in of the update service, on 127.0.0.1 with a certificate
// from a CA generated for the test run (verification stays on in the client). The
// client reaches it through the run's ca_file and connect_to overrides, so every
// request to "https://api.<domain>" lands here whatever the domain.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace qvt::test {

struct StubRequest {
    std::string method;        // "GET" / "POST"
    std::string path;          // "/verify_access", ...
    std::string host;          // the Host header the client sent
    std::string content_type;  // Content-Type header ("" when none)
    std::string body;          // raw body text
    std::string target;        // request target as sent, query included
    // Every header as received (names as the client spelled them), in order.
    std::vector<std::pair<std::string, std::string>> headers;
};

struct StubResponse {
    int status = 200;
    std::string body{};
    std::string content_type = "application/json";
    // Serve this file's bytes instead of `body` (streamed, for large packages).
    std::string body_file{};
    // Wait this long before answering (a stalled service). Cut short when the
    // stub is destroyed.
    std::chrono::milliseconds delay{0};
    // Send the body without announcing its length (chunked), `slice_bytes` at a
    // time with `slice_interval` between slices: a service that trickles, or one
    // whose answer size is only known once it has all arrived. Cut short when the
    // stub is destroyed.
    bool chunked = false;
    size_t slice_bytes = 16 * 1024;
    std::chrono::milliseconds slice_interval{0};
    // Extra response headers, e.g. {"Location", "/elsewhere"} for a redirect.
    std::vector<std::pair<std::string, std::string>> headers{};
};

class UpdateServiceStub {
public:
    // Starts serving at once. `domain` is the update-service domain the run uses
    // (UPDATE_URL); the certificate is issued for "api.<domain>".
    // `cert_folder` receives the certificates (see make_test_certificates); empty:
    // a temporary folder removed with the stub.
    explicit UpdateServiceStub(const std::string& domain = "updates.example.com", const std::string& cert_folder = "");
    ~UpdateServiceStub();
    UpdateServiceStub(const UpdateServiceStub&) = delete;
    UpdateServiceStub& operator=(const UpdateServiceStub&) = delete;

    // The answer for one path (any method). Unset paths answer 404.
    void set(const std::string& path, const StubResponse& response);
    // Answers computed per request.
    void set_handler(const std::string& path, std::function<StubResponse(const StubRequest&)> handler);
    // Called with every request as it arrives, before it is answered (from the
    // server's threads; the callback must be thread-safe).
    void set_observer(std::function<void(const StubRequest&)> observer);

    // Every request received so far, in order.
    std::vector<StubRequest> requests() const;
    std::vector<StubRequest> requests(const std::string& path) const;

    // TLS connections the stub has accepted so far (completed handshakes).
    int connections() const;
    // Stops serving, which closes every open connection without the client hearing
    // of it first, and serves again on the same port with the same answers.
    void restart();

    int port() const;
    const std::string& domain() const;
    // PEM file of the CA that issued the stub's certificate (for the run's ca_file).
    const std::string& ca_file() const;
    // "api.<domain>:443:127.0.0.1:<port>", the run's connect_to override.
    std::string connect_to() const;
    // Overrides for Sandbox::overrides() / apply_overrides: ca_file, connect_to, UPDATE_URL.
    nlohmann::json overrides() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A fresh CA and a server certificate for `host` (subjectAltName DNS:host) issued by
// it, written as PEM files ca.pem, server.pem and server-key.pem into `folder`
// (created if missing). Used by the stub; a second call with another folder gives a
// CA that the stub's certificate does not chain to.
struct TestCertificates {
    std::string ca_cert_file;
    std::string server_cert_file;
    std::string server_key_file;
};
TestCertificates make_test_certificates(const std::string& folder, const std::string& host);

}  // namespace qvt::test
