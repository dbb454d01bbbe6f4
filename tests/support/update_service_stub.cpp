#include "support/update_service_stub.h"

#include <httplib.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <thread>

namespace qvt::test {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Certificates

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct FileClose {
    void operator()(FILE* file) const { std::fclose(file); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

[[noreturn]] void openssl_failure(const std::string& what) {
    throw std::runtime_error("test certificates: " + what + " failed");
}

void check(int ok, const char* what) {
    if (ok != 1) openssl_failure(what);
}

Pkey new_key() {
    Pkey key(EVP_EC_gen("P-256"));
    if (!key) openssl_failure("EC key generation");
    return key;
}

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    if (ext == nullptr) openssl_failure("extension " + value);
    const int added = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    check(added, "adding an extension");
}

// A certificate for `key` named `common_name`; self-signed when `issuer` is null.
Cert make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                      const std::string& dns_name) {
    Cert cert(X509_new());
    if (!cert) openssl_failure("X509_new");
    X509* x = cert.get();
    check(X509_set_version(x, X509_VERSION_3), "X509_set_version");

    std::unique_ptr<BIGNUM, BnFree> serial(BN_new());
    if (!serial) openssl_failure("BN_new");
    check(BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "BN_rand");
    if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) == nullptr) openssl_failure("serial number");

    if (X509_gmtime_adj(X509_getm_notBefore(x), -3600) == nullptr) openssl_failure("notBefore");
    if (X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600) == nullptr) openssl_failure("notAfter");
    check(X509_set_pubkey(x, key), "X509_set_pubkey");

    X509_NAME* name = X509_get_subject_name(x);
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0),
          "subject name");
    check(X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name), "issuer name");

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
    const bool is_ca = issuer == nullptr;
    add_extension(x, &ctx, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add_extension(x, &ctx, NID_key_usage,
                  is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
    add_extension(x, &ctx, NID_subject_key_identifier, "hash");
    if (!is_ca) {
        add_extension(x, &ctx, NID_authority_key_identifier, "keyid:always");
        add_extension(x, &ctx, NID_ext_key_usage, "serverAuth");
        add_extension(x, &ctx, NID_subject_alt_name, "DNS:" + dns_name);
    }
    if (X509_sign(x, issuer_key, EVP_sha256()) <= 0) openssl_failure("X509_sign");
    return cert;
}

std::unique_ptr<FILE, FileClose> open_for_writing(const std::string& path, mode_t mode) {
    fs::remove(path);
    const mode_t old_mask = ::umask(0777 & ~mode);
    FILE* file = std::fopen(path.c_str(), "wx");
    ::umask(old_mask);
    if (file == nullptr) throw std::runtime_error("test certificates: cannot create " + path);
    return std::unique_ptr<FILE, FileClose>(file);
}

void write_certificate(const std::string& path, X509* cert) {
    auto file = open_for_writing(path, 0644);
    check(PEM_write_X509(file.get(), cert), "PEM_write_X509");
}

void write_key(const std::string& path, EVP_PKEY* key) {
    auto file = open_for_writing(path, 0600);
    check(PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "PEM_write_PrivateKey");
}

}  // namespace

TestCertificates make_test_certificates(const std::string& folder, const std::string& host) {
    fs::create_directories(folder);
    Pkey ca_key = new_key();
    Cert ca = make_certificate(ca_key.get(), "Test CA for " + host, nullptr, ca_key.get(), "");
    Pkey server_key = new_key();
    Cert server = make_certificate(server_key.get(), host, ca.get(), ca_key.get(), host);

    TestCertificates files{folder + "/ca.pem", folder + "/server.pem", folder + "/server-key.pem"};
    write_certificate(files.ca_cert_file, ca.get());
    write_certificate(files.server_cert_file, server.get());
    write_key(files.server_key_file, server_key.get());
    return files;
}

// ---------------------------------------------------------------------------
// The server

using Handler = std::function<StubResponse(const StubRequest&)>;

struct UpdateServiceStub::Impl {
    std::string domain;
    std::string folder;
    bool own_folder = false;
    TestCertificates certs;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable stopping_cv;
    bool stopping = false;
    std::map<std::string, Handler> handlers;
    std::function<void(const StubRequest&)> observer;
    std::vector<StubRequest> received;
    int earlier_connections = 0;  // accepted before the last restart

    void start(int fixed_port);  // 0: any free port
    void stop();
    void handle(const httplib::Request& req, httplib::Response& res);
    void serve_chunked(httplib::Response& res, const StubResponse& answer);
};

namespace {

// Streams a file in slices, so a large package never sits in the stub's memory.
void serve_file(httplib::Response& res, const std::string& path, const std::string& content_type) {
    auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
    if (!*in) throw std::runtime_error("update service stub: cannot open " + path);
    const auto size = static_cast<size_t>(fs::file_size(path));
    res.set_content_provider(size, content_type, [in](size_t offset, size_t length, httplib::DataSink& sink) {
        static constexpr size_t SLICE = 64 * 1024;
        char buffer[SLICE];
        in->seekg(static_cast<std::streamoff>(offset));
        in->read(buffer, static_cast<std::streamsize>(std::min(length, SLICE)));
        const auto got = in->gcount();
        if (got <= 0) return false;
        return sink.write(buffer, static_cast<size_t>(got));
    });
}

}  // namespace

void UpdateServiceStub::Impl::handle(const httplib::Request& req, httplib::Response& res) {
    StubRequest request;
    request.method = req.method;
    request.path = req.path;
    request.host = req.get_header_value("Host");
    request.content_type = req.get_header_value("Content-Type");
    request.body = req.body;
    request.target = req.target;
    // httplib files the peer's addresses among the headers; the client never sent those.
    static const std::set<std::string> added_by_server = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};
    for (const auto& [name, value] : req.headers)
        if (added_by_server.count(name) == 0) request.headers.emplace_back(name, value);

    Handler handler;
    std::function<void(const StubRequest&)> watch;
    {
        std::lock_guard lock(mutex);
        received.push_back(request);
        if (auto it = handlers.find(req.path); it != handlers.end()) handler = it->second;
        watch = observer;
    }
    if (watch) watch(request);

    StubResponse answer;
    if (handler) {
        answer = handler(request);
    } else {
        answer.status = 404;
        answer.body = "no such endpoint";
        answer.content_type = "text/plain";
    }

    if (answer.delay.count() > 0) {
        std::unique_lock lock(mutex);
        stopping_cv.wait_for(lock, answer.delay, [this] { return stopping; });
    }

    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    if (answer.chunked) {
        serve_chunked(res, answer);
    } else if (!answer.body_file.empty()) {
        serve_file(res, answer.body_file, answer.content_type);
    } else {
        res.set_content(answer.body, answer.content_type);
    }
}

void UpdateServiceStub::Impl::serve_chunked(httplib::Response& res, const StubResponse& answer) {
    auto body = std::make_shared<std::string>(answer.body);
    if (!answer.body_file.empty()) {
        std::ifstream in(answer.body_file, std::ios::binary);
        if (!in) throw std::runtime_error("update service stub: cannot open " + answer.body_file);
        body->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const size_t slice = std::max<size_t>(answer.slice_bytes, 1);
    const auto interval = answer.slice_interval;
    res.set_chunked_content_provider(
        answer.content_type, [this, body, slice, interval](size_t offset, httplib::DataSink& sink) {
            if (offset >= body->size()) {
                sink.done();
                return true;
            }
            if (offset > 0 && interval.count() > 0) {
                std::unique_lock lock(mutex);
                if (stopping_cv.wait_for(lock, interval, [this] { return stopping; })) return false;
            }
            return sink.write(body->data() + offset, std::min(slice, body->size() - offset));
        });
}

void UpdateServiceStub::Impl::start(int fixed_port) {
    server = std::make_unique<httplib::SSLServer>(certs.server_cert_file.c_str(), certs.server_key_file.c_str());
    if (!server->is_valid()) throw std::runtime_error("update service stub: TLS setup failed");
    // Like a production service, keep a connection for a whole run's requests
    // (httplib's default closes it after five); idle ones close after a second, so
    // that a stub stops quickly.
    server->set_keep_alive_max_count(100);
    server->set_keep_alive_timeout(1);
    // An answer's headers and body go out in separate writes; with Nagle's algorithm
    // the body waits for the client's delayed acknowledgement, some 40 ms a request.
    server->set_tcp_nodelay(true);
    auto route = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server->Get(".*", route);
    server->Post(".*", route);
    server->Put(".*", route);
    server->Delete(".*", route);
    server->Patch(".*", route);

    // Bound and listening before the constructor returns: a client may connect at once.
    if (fixed_port == 0) {
        port = server->bind_to_any_port("127.0.0.1");
        if (port <= 0) throw std::runtime_error("update service stub: cannot bind to 127.0.0.1");
    } else if (!server->bind_to_port("127.0.0.1", fixed_port)) {
        throw std::runtime_error("update service stub: cannot bind to 127.0.0.1:" + std::to_string(fixed_port));
    }
    httplib::SSLServer* serving = server.get();
    thread = std::thread([serving] { serving->listen_after_bind(); });
    // stop() only takes effect once the accept loop runs; wait for it so that a stub
    // destroyed right away still shuts down.
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void UpdateServiceStub::Impl::stop() {
    server->stop();
    // The server's worker threads end only once their connections are closed.
    if (thread.joinable()) thread.join();
    earlier_connections += static_cast<int>(SSL_CTX_sess_accept_good(server->ssl_context()));
}

UpdateServiceStub::UpdateServiceStub(const std::string& domain, const std::string& cert_folder)
    : impl_(std::make_unique<Impl>()) {
    impl_->domain = domain;
    if (cert_folder.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qvt-stub-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("update service stub: cannot create a temporary folder");
        impl_->folder = pattern;
        impl_->own_folder = true;
    } else {
        impl_->folder = cert_folder;
    }
    impl_->certs = make_test_certificates(impl_->folder, "api." + domain);
    impl_->start(0);
}

UpdateServiceStub::~UpdateServiceStub() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->stopping_cv.notify_all();
    impl_->stop();
    if (impl_->own_folder) {
        std::error_code ec;
        fs::remove_all(impl_->folder, ec);
    }
}

void UpdateServiceStub::set(const std::string& path, const StubResponse& response) {
    set_handler(path, [response](const StubRequest&) { return response; });
}

void UpdateServiceStub::set_handler(const std::string& path, std::function<StubResponse(const StubRequest&)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handlers[path] = std::move(handler);
}

void UpdateServiceStub::set_observer(std::function<void(const StubRequest&)> observer) {
    std::lock_guard lock(impl_->mutex);
    impl_->observer = std::move(observer);
}

std::vector<StubRequest> UpdateServiceStub::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

std::vector<StubRequest> UpdateServiceStub::requests(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<StubRequest> matching;
    for (const auto& request : impl_->received)
        if (request.path == path) matching.push_back(request);
    return matching;
}

int UpdateServiceStub::connections() const {
    return impl_->earlier_connections + static_cast<int>(SSL_CTX_sess_accept_good(impl_->server->ssl_context()));
}

void UpdateServiceStub::restart() {
    impl_->stop();
    impl_->start(impl_->port);
}

int UpdateServiceStub::port() const {
    return impl_->port;
}

const std::string& UpdateServiceStub::domain() const {
    return impl_->domain;
}

const std::string& UpdateServiceStub::ca_file() const {
    return impl_->certs.ca_cert_file;
}

std::string UpdateServiceStub::connect_to() const {
    return "api." + impl_->domain + ":443:127.0.0.1:" + std::to_string(impl_->port);
}

nlohmann::json UpdateServiceStub::overrides() const {
    return {{"ca_file", ca_file()}, {"connect_to", connect_to()}, {"UPDATE_URL", impl_->domain}};
}

}  // namespace qvt::test
