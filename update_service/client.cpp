#include "update_service/client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/curl_session.h"
#include "platform/fd_io.h"
#include "platform/files.h"
#include "platform/process.h"

namespace qvt {
namespace {

// Where an answer body goes: into memory for the small JSON and script answers, or
// into a file descriptor for the server package.
struct BodySink {
    std::string* memory = nullptr;
    int fd = -1;
    std::string file;  // named in the failure text when a write fails
    int write_errno = 0;
    // Bytes for `fd` gathered into large writes: the transfer hands them over one
    // TLS record (at most 16 KiB) at a time.
    std::string pending;
    // JSON and script answers are small; a larger one is refused, not buffered.
    size_t memory_limit = 16 * 1024 * 1024;
    bool over_limit = false;
    // The package's size limit, counted over what arrives: curl refuses an answer
    // whose announced length is too large, but a chunked answer announces none.
    std::int64_t file_limit = -1;  // -1: none
    std::int64_t file_bytes = 0;
};

constexpr size_t FILE_WRITE_SIZE = 1 << 20;

bool flush(BodySink& sink) {
    if (!write_all(sink.fd, sink.pending.data(), sink.pending.size())) {
        sink.write_errno = errno;
        return false;
    }
    sink.pending.clear();
    return true;
}

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const size_t total = size * count;
    if (sink->memory != nullptr) {
        if (total > sink->memory_limit - sink->memory->size()) {
            sink->over_limit = true;
            return 0;
        }
        sink->memory->append(data, total);
        return total;
    }
    if (sink->file_limit >= 0) {
        sink->file_bytes += static_cast<std::int64_t>(total);
        if (sink->file_bytes > sink->file_limit) {
            sink->over_limit = true;
            return 0;
        }
    }
    sink->pending.append(data, total);
    if (sink->pending.size() >= FILE_WRITE_SIZE && !flush(*sink)) return 0;  // curl aborts: write error
    return total;
}

enum class Method { Get, Post };

// How long a request may take: JSON and script answers are small, so the whole
// request has the short request deadline; the package may be large on a slow line,
// so it is abandoned when the transfer stalls, and otherwise only at its own, far
// longer overall limit.
enum class Deadline { Total, Package };

Json credentials(const Settings& settings) {
    Json body = Json::object();
    body["number"] = text_form(settings.CUSTOMER_NUMBER);
    body["apikey"] = text_form(settings.APIKEY);
    return body;
}

}  // namespace

// The one libcurl handle of a client. Between requests it keeps the open
// connection, the TLS session for resuming a new one and a trust store parsed from
// a bundle; every option is set afresh for each request.
struct UpdateServiceClient::Session {
    Session() {
        ensure_curl_initialised();
        handle.reset(curl_easy_init());
    }

    long perform(const UpdateServiceConnection& connection, const std::string& url, Method method,
                 const std::optional<Json>& body, BodySink& sink, Deadline deadline,
                 std::chrono::milliseconds package_time_limit = {});

    CurlEasy handle;
    char error_buffer[CURL_ERROR_SIZE] = {0};
    CurlSlist connect_to;
    CurlSlist headers;
};

long UpdateServiceClient::Session::perform(const UpdateServiceConnection& connection, const std::string& url,
                                           Method method, const std::optional<Json>& body, BodySink& sink,
                                           Deadline deadline, std::chrono::milliseconds package_time_limit) {
    const std::string what = std::string(method == Method::Get ? "GET " : "POST ") + url;
    if (!handle) throw std::runtime_error(what + " failed: cannot create an HTTPS client handle");
    CURL* h = handle.get();

    // Clears every option of the previous request (and with it any pointer into its
    // state), keeping the connection and caches; runs again once this one is done.
    struct ResetOptions {
        Session& session;
        ~ResetOptions() {
            curl_easy_reset(session.handle.get());
            session.connect_to.reset();
            session.headers.reset();
        }
    } reset_options{*this};
    curl_easy_reset(h);

    error_buffer[0] = '\0';
    curl_set(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_set(h, CURLOPT_URL, url.c_str());
    curl_set(h, CURLOPT_NOSIGNAL, 1L);
    curl_set(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_set(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_set(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_set(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_set(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_set(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_trust(h, TrustStore{connection.ca_file, connection.ca_path});

    if (!connection.connect_to.empty()) {
        curl_append(connect_to, connection.connect_to);
        curl_set(h, CURLOPT_CONNECT_TO, connect_to.get());
    }

    curl_set(h, CURLOPT_CONNECTTIMEOUT, connection.connect_timeout_s);
    if (deadline == Deadline::Total) {
        curl_set(h, CURLOPT_TIMEOUT, connection.request_timeout_s);
    } else {
        curl_set(h, CURLOPT_LOW_SPEED_LIMIT, connection.low_speed_limit_bytes);
        curl_set(h, CURLOPT_LOW_SPEED_TIME, connection.low_speed_time_s);
        curl_set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(package_time_limit.count()));
    }
    if (sink.file_limit >= 0) curl_set(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.file_limit));

    // Invalid UTF-8 in a logged line must not stop the report: such bytes go out
    // as U+FFFD rather than failing the dump.
    std::string body_text;
    if (method == Method::Post) {
        if (body) body_text = body->dump(-1, ' ', false, Json::error_handler_t::replace);
        curl_set(h, CURLOPT_POST, 1L);
        curl_set(h, CURLOPT_POSTFIELDS, body_text.c_str());
        curl_set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_text.size()));
        if (body) curl_append(headers, "Content-Type: application/json");
        // curl would otherwise hold back a larger body waiting for "100 Continue".
        curl_append(headers, "Expect:");
        curl_set(h, CURLOPT_HTTPHEADER, headers.get());
    } else {
        curl_set(h, CURLOPT_HTTPGET, 1L);
    }

    curl_set(h, CURLOPT_WRITEFUNCTION, write_body);
    curl_set(h, CURLOPT_WRITEDATA, &sink);

    const auto started = std::chrono::steady_clock::now();
    CURLcode code = curl_easy_perform(h);
    if (code == CURLE_OK && !sink.pending.empty() && !flush(sink)) code = CURLE_WRITE_ERROR;
    if (code != CURLE_OK) {
        if (code == CURLE_FILESIZE_EXCEEDED || (code == CURLE_WRITE_ERROR && sink.over_limit && sink.fd >= 0))
            throw std::runtime_error(what + " failed: the answer is larger than the size limit of " +
                                     std::to_string(sink.file_limit) + " bytes");
        if (code == CURLE_WRITE_ERROR && sink.over_limit)
            throw std::runtime_error(what + " failed: the answer is larger than " +
                                     std::to_string(sink.memory_limit >> 20) + " MiB");
        // curl's own clock may call the limit reached a moment before ours does.
        if (code == CURLE_OPERATION_TIMEDOUT && deadline == Deadline::Package &&
            std::chrono::steady_clock::now() - started + std::chrono::milliseconds(100) >= package_time_limit)
            throw std::runtime_error(what + " failed: the download did not end within its time limit of " +
                                     duration_text(package_time_limit));
        if (code == CURLE_WRITE_ERROR && sink.write_errno != 0)
            throw std::runtime_error(what + " failed: cannot write " + sink.file + ": " +
                                     std::strerror(sink.write_errno));
        const std::string reason = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
        throw std::runtime_error(what + " failed: " + reason);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

UpdateServiceClient::UpdateServiceClient() = default;
UpdateServiceClient::UpdateServiceClient(UpdateServiceConnection connection) : connection(std::move(connection)) {}
UpdateServiceClient::~UpdateServiceClient() = default;
UpdateServiceClient::UpdateServiceClient(const UpdateServiceClient& other) : connection(other.connection) {}
UpdateServiceClient& UpdateServiceClient::operator=(const UpdateServiceClient& other) {
    if (this != &other) {
        connection = other.connection;
        session_.reset();
    }
    return *this;
}
UpdateServiceClient::UpdateServiceClient(UpdateServiceClient&&) noexcept = default;
UpdateServiceClient& UpdateServiceClient::operator=(UpdateServiceClient&&) noexcept = default;

UpdateServiceClient::Session& UpdateServiceClient::session() {
    if (!session_) session_ = std::make_unique<Session>();
    return *session_;
}

namespace {

long perform(const UpdateService& service, Method method, const std::string& path, const std::optional<Json>& body,
             BodySink& sink, Deadline deadline) {
    return service.client.session().perform(service.client.connection,
                                            "https://api." + service.settings.UPDATE_URL + path, method, body, sink,
                                            deadline, service.settings.PACKAGE_DOWNLOAD_TIME_LIMIT);
}

ServiceResponse post_json(const UpdateService& service, const std::string& path, const Json& body) {
    ServiceResponse response;
    BodySink sink;
    sink.memory = &response.body;
    response.status = perform(service, Method::Post, path, body, sink, Deadline::Total);
    return response;
}

}  // namespace

ServiceResponse verify_access(const UpdateService& service) {
    return post_json(service, "/verify_access", credentials(service.settings));
}

ServiceResponse get_versions(const UpdateService& service) {
    return post_json(service, "/get_versions", credentials(service.settings));
}

ServiceResponse replace_container_files(const UpdateService& service, const std::string& target,
                                        const std::string& output_path) {
    Json body = credentials(service.settings);
    body["target"] = target;
    // Renamed over the target only once the whole answer is in: an interrupted
    // download never leaves a truncated file under the final name.
    AtomicFile file(output_path, 0644);
    BodySink sink;
    sink.fd = file.fd();
    sink.file = output_path;
    sink.pending.reserve(FILE_WRITE_SIZE + CURL_MAX_WRITE_SIZE);
    sink.file_limit = service.settings.PACKAGE_SIZE_LIMIT;
    ServiceResponse response;
    response.status = perform(service, Method::Post, "/replace_container_files", body, sink, Deadline::Package);
    file.commit();
    return response;
}

ServiceResponse update_crons(const UpdateService& service, const std::string& type) {
    Json body = credentials(service.settings);
    body["type"] = type;
    return post_json(service, "/update_crons", body);
}

ServiceResponse get_prerequisites_script(const UpdateService& service) {
    ServiceResponse response;
    BodySink sink;
    sink.memory = &response.body;
    response.status = perform(service, Method::Get, "/get_prerequisites", std::nullopt, sink, Deadline::Total);
    return response;
}

ServiceResponse record_error(const UpdateService& service, const std::vector<std::string>& error_list,
                             const std::string& runtime_args, int severity) {
    Json body = credentials(service.settings);
    body["error_list"] = error_list;
    body["runtime_args"] = runtime_args;
    body["severity"] = std::to_string(severity);
    return post_json(service, "/record_error", body);
}

}  // namespace qvt
