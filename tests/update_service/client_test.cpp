#include "update_service/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>

#include "platform/files.h"
#include "support/overrides.h"
#include "support/run_steps.h"
#include "support/update_service_stub.h"

namespace qvt {
namespace {

using namespace test;

namespace fs = std::filesystem;
using test::StubRequest;
using test::StubResponse;
using test::UpdateServiceStub;

const std::string API_HOST = "api.updates.example.com";
const std::string APIKEY = "k3y-do-not-leak";

class UpdateServiceClient : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = fs::temp_directory_path().string() + "/qvt-client-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        test::apply_overrides(run_, stub_.overrides());
        run_.settings.CUSTOMER_NUMBER = 4711;  // config.json may hold it as a number
        run_.settings.APIKEY = APIKEY;
        run_.RUNNING_STATE = "conditional";
        // Ample for a loaded machine; the tests of an expiring request set their own.
        run_.update_service.connection.connect_timeout_s = 30;
        run_.update_service.connection.request_timeout_s = 30;
        run_.update_service.connection.low_speed_limit_bytes = 1024;
        run_.update_service.connection.low_speed_time_s = 30;
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string path(const std::string& name) const { return folder_ + "/" + name; }

    // Names of the folder's entries, to spot leftovers of a download.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) names.insert(entry.path().filename().string());
        return names;
    }

    // `size` pseudo-random bytes written to `name`; returns them.
    std::string random_file(const std::string& name, size_t size) const {
        std::mt19937_64 generator(size);
        std::string bytes(size, '\0');
        for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xff);
        std::ofstream(path(name), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return bytes;
    }

    UpdateServiceStub stub_;
    qvt::Run run_;
    std::string folder_;
};

std::set<std::string> header_names(const StubRequest& request) {
    std::set<std::string> names;
    for (auto [name, value] : request.headers) {
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        names.insert(name);
    }
    return names;
}

struct EndpointCase {
    std::string name;
    std::function<ServiceResponse(qvt::Run&, const std::string& folder)> call;
    std::string method;
    std::string path;
    std::string body;
};

TEST_F(UpdateServiceClient, SendsEachEndpointWithExactMethodPathHostAndBody) {
    run_.log.ERROR_LIST = {"[2025-12-16 05:07:09] frontend container is not running ", "[2025-12-16 05:07:10] second"};
    const std::vector<EndpointCase> cases = {
        {"verify_access", [](qvt::Run& r, const std::string&) { return verify_access(r); }, "POST", "/verify_access",
         R"({"number":"4711","apikey":"k3y-do-not-leak"})"},
        {"get_versions", [](qvt::Run& r, const std::string&) { return get_versions(r); }, "POST", "/get_versions",
         R"({"number":"4711","apikey":"k3y-do-not-leak"})"},
        {"replace_container_files",
         [](qvt::Run& r, const std::string& folder) {
             return replace_container_files(r, "server", folder + "/server.zip");
         },
         "POST", "/replace_container_files", R"({"number":"4711","apikey":"k3y-do-not-leak","target":"server"})"},
        {"update_crons", [](qvt::Run& r, const std::string&) { return update_crons(r, "backup"); }, "POST",
         "/update_crons", R"({"number":"4711","apikey":"k3y-do-not-leak","type":"backup"})"},
        {"get_prerequisites", [](qvt::Run& r, const std::string&) { return get_prerequisites_script(r); }, "GET",
         "/get_prerequisites", ""},
        {"record_error", [](qvt::Run& r, const std::string&) { return record_error(r, 6); }, "POST", "/record_error",
         R"({"number":"4711","apikey":"k3y-do-not-leak","error_list":)"
         R"(["[2025-12-16 05:07:09] frontend container is not running ","[2025-12-16 05:07:10] second"],)"
         R"("runtime_args":"conditional","severity":"6"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stub_.set(c.path, StubResponse{.status = 200, .body = "answer of " + c.name});
        const size_t before = stub_.requests().size();
        const ServiceResponse response = c.call(run_, folder_);
        EXPECT_EQ(response.status, 200);

        const auto requests = stub_.requests();
        ASSERT_EQ(requests.size(), before + 1);
        const StubRequest& request = requests.back();
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.target, c.path);  // no query parameters
        EXPECT_EQ(request.host, API_HOST);
        EXPECT_EQ(request.body, c.body);
        if (c.method == "POST") {
            EXPECT_EQ(request.content_type, "application/json");
            EXPECT_EQ(header_names(request),
                      (std::set<std::string>{"host", "accept", "content-type", "content-length"}));
        } else {
            EXPECT_EQ(request.content_type, "");
            EXPECT_EQ(header_names(request), (std::set<std::string>{"host", "accept"}));
        }
    }
}

TEST_F(UpdateServiceClient, AnswerBodiesReachTheCallerOrTheFile) {
    stub_.set("/get_versions", StubResponse{.status = 200, .body = R"({"BET":"b2"})"});
    stub_.set("/update_crons",
              StubResponse{.status = 200, .body = "#!/bin/bash\necho health\n", .content_type = "text/plain"});
    stub_.set("/get_prerequisites",
              StubResponse{.status = 200, .body = "#!/bin/bash\necho prerequisites\n", .content_type = "text/plain"});
    stub_.set("/replace_container_files", StubResponse{.status = 200, .body = "PK\x03\x04 zip bytes"});

    EXPECT_EQ(get_versions(run_).body, R"({"BET":"b2"})");
    EXPECT_EQ(update_crons(run_, "health").body, "#!/bin/bash\necho health\n");
    EXPECT_EQ(get_prerequisites_script(run_).body, "#!/bin/bash\necho prerequisites\n");
    const ServiceResponse package = replace_container_files(run_, "server", path("server.zip"));
    EXPECT_EQ(package.body, "");
    EXPECT_EQ(read_file(path("server.zip")), "PK\x03\x04 zip bytes");
}

TEST_F(UpdateServiceClient, CustomerNumberGoesOutAsDecimalText) {
    struct Case {
        Json number;
        std::string sent;
    };
    const std::vector<Case> cases = {{4711, "4711"}, {"4711", "4711"}, {"00123", "00123"}, {0, "0"}};
    stub_.set("/verify_access", StubResponse{.status = 200, .body = ""});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number.dump());
        run_.settings.CUSTOMER_NUMBER = c.number;
        verify_access(run_);
        EXPECT_EQ(stub_.requests().back().body, R"({"number":")" + c.sent + R"(","apikey":"k3y-do-not-leak"})");
    }
}

TEST_F(UpdateServiceClient, ErrorLinesWithNonAsciiOrBrokenUtf8StillGoOut) {
    run_.log.ERROR_LIST = {"Größe ✓", std::string("broken \xff\xfe byte")};
    run_.RUNNING_STATE = "unconditional";
    stub_.set("/record_error", StubResponse{.status = 200, .body = ""});
    EXPECT_EQ(record_error(run_, 14).status, 200);
    EXPECT_EQ(stub_.requests().back().body,
              R"({"number":"4711","apikey":"k3y-do-not-leak","error_list":["Größe ✓","broken )"
              "\xEF\xBF\xBD\xEF\xBF\xBD"
              R"( byte"],"runtime_args":"unconditional","severity":"14"})");
}

TEST_F(UpdateServiceClient, OtherStatusesAndTheirBodiesArePassedThrough) {
    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/verify_access", 401, "unknown customer"},
        {"/get_versions", 500, "internal error"},
        {"/update_crons", 404, ""},
        {"/get_prerequisites", 503, "maintenance"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        stub_.set(c.path, StubResponse{.status = c.status, .body = c.body, .content_type = "text/plain"});
        ServiceResponse response;
        if (c.path == "/verify_access") response = verify_access(run_);
        if (c.path == "/get_versions") response = get_versions(run_);
        if (c.path == "/update_crons") response = update_crons(run_, "update");
        if (c.path == "/get_prerequisites") response = get_prerequisites_script(run_);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
    }
}

TEST_F(UpdateServiceClient, RedirectIsReturnedNotFollowed) {
    StubResponse redirect{.status = 302, .body = "moved"};
    redirect.headers = {{"Location", "https://" + API_HOST + "/verify_access"}};
    stub_.set("/get_versions", redirect);
    stub_.set("/verify_access", StubResponse{.status = 200, .body = "followed"});

    const ServiceResponse response = get_versions(run_);
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.body, "moved");
    ASSERT_EQ(stub_.requests().size(), 1u);
    EXPECT_EQ(stub_.requests()[0].path, "/get_versions");
}

TEST_F(UpdateServiceClient, UntrustedOrMismatchedCertificateIsRefused) {
    stub_.set("/verify_access", StubResponse{.status = 200, .body = ""});
    const auto other = test::make_test_certificates(path("other-ca"), API_HOST);
    struct Case {
        std::string name;
        std::function<void(qvt::Run&)> change;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"certificate from another CA", [&](qvt::Run& r) { r.update_service.connection.ca_file = other.ca_cert_file; },
         "https://api.updates.example.com/verify_access"},
        {"certificate for another name",
         [&](qvt::Run& r) {
             r.settings.UPDATE_URL = "elsewhere.example.com";
             r.update_service.connection.connect_to =
                 "api.elsewhere.example.com:443:127.0.0.1:" + std::to_string(stub_.port());
         },
         "https://api.elsewhere.example.com/verify_access"},
        {"system trust store", [&](qvt::Run& r) { r.update_service.connection.ca_file = ""; },
         "https://api.updates.example.com/verify_access"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvt::Run run = run_;
        c.change(run);
        try {
            verify_access(run);
            ADD_FAILURE() << "request succeeded";
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("POST " + c.url + " failed: "), std::string::npos) << text;
            EXPECT_NE(text.find("certificate"), std::string::npos) << text;
            EXPECT_EQ(text.find(APIKEY), std::string::npos) << text;
        }
    }
    // The handshake fails before any request is sent.
    EXPECT_TRUE(stub_.requests().empty());
}

// A CA directory as `openssl rehash` lays it out: the certificate under the hash
// of its subject name, which is how the lookup finds an issuer.
std::string hashed_ca_folder(const std::string& folder, const std::string& ca_pem) {
    fs::create_directories(folder);
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(ca_pem.c_str(), "r"), &std::fclose);
    if (!in) throw std::runtime_error("cannot open " + ca_pem);
    std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(in.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!cert) throw std::runtime_error("cannot read " + ca_pem);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
    fs::copy_file(ca_pem, folder + "/" + name);
    return folder;
}

TEST_F(UpdateServiceClient, CaFolderServesAsTheTrustStore) {
    stub_.set("/verify_access", StubResponse{.status = 200, .body = "{}"});
    const auto other = test::make_test_certificates(path("other-ca"), API_HOST);
    const std::string trusted = hashed_ca_folder(path("trusted"), stub_.ca_file());
    const std::string untrusted = hashed_ca_folder(path("untrusted"), other.ca_cert_file);
    run_.update_service.connection.ca_file = "";

    run_.update_service.connection.ca_path = trusted;
    EXPECT_EQ(verify_access(run_).status, 200);

    qvt::Run other_run = run_;
    other_run.update_service.connection.ca_path = untrusted;
    try {
        verify_access(other_run);
        ADD_FAILURE() << "request succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
    }
    EXPECT_EQ(stub_.requests().size(), 1u);
}

TEST_F(UpdateServiceClient, RefusedConnectionIsAFailure) {
    // A port that was free a moment ago and has nobody listening now.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int free_port = ntohs(address.sin_port);
    ::close(probe);

    run_.update_service.connection.connect_to = API_HOST + ":443:127.0.0.1:" + std::to_string(free_port);
    try {
        record_error(run_, 2);
        FAIL() << "request succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("POST https://api.updates.example.com/record_error failed: "),
                  std::string::npos)
            << e.what();
    }
}

TEST_F(UpdateServiceClient, StalledServiceEndsTheRequest) {
    StubResponse stalled{.status = 200, .body = "too late"};
    stalled.delay = std::chrono::seconds(60);
    stub_.set("/verify_access", stalled);
    stub_.set("/replace_container_files", stalled);
    write_file_atomic(path("server.zip"), "previous package", 0644);
    run_.update_service.connection.request_timeout_s = 2;
    run_.update_service.connection.low_speed_time_s = 2;

    // Each ends at its limit, long before the service would answer (generous bound).
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(verify_access(run_), std::runtime_error);
    EXPECT_THROW(replace_container_files(run_, "server", path("server.zip")), std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
    // The earlier package stays whole and no partial download is left behind.
    EXPECT_EQ(read_file(path("server.zip")), "previous package");
    EXPECT_EQ(entries(), std::set<std::string>{"server.zip"});
}

// Answers other than the package are held in memory: up to 16 MiB is taken, one byte
// more ends the request, whatever the status, before it is all buffered.
TEST_F(UpdateServiceClient, AnswersAboveSixteenMebibytesAreRefused) {
    run_.update_service.connection.request_timeout_s = 30;
    const size_t limit = 16u << 20;
    stub_.set("/get_versions", StubResponse{.status = 200, .body = std::string(limit, ' ')});
    EXPECT_EQ(get_versions(run_).body.size(), limit);
    const std::string big(limit + 1, 'x');
    auto expect_refused = [](const std::function<ServiceResponse()>& call) {
        try {
            call();
            ADD_FAILURE() << "an answer above the limit was taken";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("failed: the answer is larger than 16 MiB"), std::string::npos)
                << e.what();
        }
    };
    stub_.set("/get_versions", StubResponse{.status = 200, .body = big});
    expect_refused([&] { return get_versions(run_); });
    stub_.set("/get_versions", StubResponse{.status = 500, .body = big});
    expect_refused([&] { return get_versions(run_); });
    stub_.set("/update_crons", StubResponse{.status = 200, .body = big, .content_type = "text/plain"});
    expect_refused([&] { return update_crons(run_, "update"); });
}

TEST_F(UpdateServiceClient, PackageIsStreamedToTheFileByteExactWhateverTheStatus) {
    for (const int status : {200, 403}) {
        SCOPED_TRACE(status);
        const std::string bytes = random_file("package-source", (3u << 20) + 12345u + static_cast<size_t>(status));
        StubResponse package{.status = status, .body = "", .content_type = "application/zip"};
        package.body_file = path("package-source");
        stub_.set("/replace_container_files", package);
        write_file_atomic(path("server.zip"), "previous package", 0644);

        const ServiceResponse response = replace_container_files(run_, "server", path("server.zip"));
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(response.body, "");
        EXPECT_TRUE(read_file(path("server.zip")) == bytes) << "downloaded package differs";
        EXPECT_EQ(entries(), (std::set<std::string>{"package-source", "server.zip"}));
    }
}

TEST_F(UpdateServiceClient, RequestsOfARunShareOneConnection) {
    stub_.set("/verify_access", StubResponse{.status = 200, .body = "{}"});
    stub_.set("/get_versions", StubResponse{.status = 200, .body = R"({"BET":"b2"})"});
    stub_.set("/update_crons", StubResponse{.status = 200, .body = "#!/bin/bash\n", .content_type = "text/plain"});
    stub_.set("/replace_container_files", StubResponse{.status = 200, .body = "PK\x03\x04 zip bytes"});
    stub_.set("/record_error", StubResponse{.status = 500, .body = "later"});

    EXPECT_EQ(verify_access(run_).status, 200);
    EXPECT_EQ(get_versions(run_).body, R"({"BET":"b2"})");
    for (const char* type : {"update", "release", "health", "backup"}) EXPECT_EQ(update_crons(run_, type).status, 200);
    EXPECT_EQ(replace_container_files(run_, "server", path("server.zip")).status, 200);
    // A status other than 200 does not cost the connection either.
    run_.log.ERROR_LIST = {"line"};
    EXPECT_EQ(record_error(run_, 2).status, 500);
    EXPECT_EQ(get_versions(run_).status, 200);

    EXPECT_EQ(stub_.requests().size(), 9u);
    EXPECT_EQ(stub_.connections(), 1);
}

TEST_F(UpdateServiceClient, ConnectionDroppedByTheServiceIsOpenedAgain) {
    const std::string package = random_file("package-source", 256u << 10);
    StubResponse zip{.status = 200, .body = "", .content_type = "application/zip"};
    zip.body_file = path("package-source");
    stub_.set("/verify_access", StubResponse{.status = 200, .body = "{}"});
    stub_.set("/get_versions", StubResponse{.status = 200, .body = R"({"BET":"b2"})"});
    stub_.set("/get_prerequisites", StubResponse{.status = 200, .body = "#!/bin/bash\n", .content_type = "text/plain"});
    stub_.set("/replace_container_files", zip);

    ASSERT_EQ(verify_access(run_).status, 200);
    struct Case {
        std::string name;
        std::function<void(qvt::Run&)> request_and_check;
        std::string sent_body;
    };
    const std::vector<Case> cases = {
        {"POST with a JSON answer", [](qvt::Run& r) { EXPECT_EQ(get_versions(r).body, R"({"BET":"b2"})"); },
         R"({"number":"4711","apikey":"k3y-do-not-leak"})"},
        {"GET", [](qvt::Run& r) { EXPECT_EQ(get_prerequisites_script(r).body, "#!/bin/bash\n"); }, ""},
        {"package into a file",
         [&](qvt::Run& r) {
             EXPECT_EQ(replace_container_files(r, "server", path("server.zip")).status, 200);
             EXPECT_TRUE(read_file(path("server.zip")) == package) << "downloaded package differs";
         },
         R"({"number":"4711","apikey":"k3y-do-not-leak","target":"server"})"},
    };
    int connections = stub_.connections();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stub_.restart();  // closes the connection the client holds
        const size_t before = stub_.requests().size();
        c.request_and_check(run_);
        // Sent once, whole, over a new connection.
        const auto requests = stub_.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().body, c.sent_body);
        EXPECT_EQ(stub_.connections(), ++connections);
    }
}

TEST_F(UpdateServiceClient, PackageThatCannotBeWrittenIsAFailure) {
    stub_.set("/replace_container_files", StubResponse{.status = 200, .body = "PK"});
    EXPECT_THROW(replace_container_files(run_, "server", path("missing-folder/server.zip")), std::runtime_error);
}

// The disk filling up during the download (here: a file size limit), whether in the
// middle of the package or at its last bytes: the request fails naming the file, and
// the earlier package stays whole.
TEST_F(UpdateServiceClient, PackageWriteFailingPartWayIsAFailure) {
    for (const size_t size : {size_t{3} << 20, size_t{300} << 10}) {
        SCOPED_TRACE(size);
        random_file("package-source", size);
        StubResponse package{.status = 200, .body = "", .content_type = "application/zip"};
        package.body_file = path("package-source");
        stub_.set("/replace_container_files", package);
        write_file_atomic(path("server.zip"), "previous package", 0644);

        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit old_limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        rlimit limit = old_limit;
        limit.rlim_cur = 200 << 10;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        std::string failure;
        try {
            replace_container_files(run_, "server", path("server.zip"));
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        std::signal(SIGXFSZ, old_handler);

        EXPECT_NE(failure.find("failed: cannot write " + path("server.zip") + ": File too large"), std::string::npos)
            << failure;
        EXPECT_EQ(read_file(path("server.zip")), "previous package");
        EXPECT_EQ(entries(), (std::set<std::string>{"package-source", "server.zip"}));
    }
}

}  // namespace
}  // namespace qvt
