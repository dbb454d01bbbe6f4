// A stand-alone stand-in of the update service for the demo and the benchmarks:
//
//   update_service_standin --domain D --state-dir DIR [--package FILE] [--versions FILE]
//
// Generates a test CA and a certificate for "api.D" in DIR (DIR/ca.pem is the CA
// to trust), listens on 127.0.0.1 on a free port, writes the port to DIR/port and
// then creates DIR/ready. Every request is appended as one JSON line to
// DIR/requests.jsonl. Runs until SIGTERM or SIGINT, then removes DIR/ready and
// DIR/port. Clients reach it with
//   curl --cacert DIR/ca.pem --connect-to api.D:443:127.0.0.1:$(cat DIR/port) ...
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "support/update_service_stub.h"

namespace {

using qvt::test::StubRequest;
using qvt::test::StubResponse;

const char* const DEFAULT_VERSIONS =
    R"({"infrastructure_version":"1.0","update_client_version":"2.0","BET":"b2","FET":"f2","DVT":"d2","update_type":"release"})";

struct Options {
    std::string domain;
    std::string state_dir;
    std::string package;
    std::string versions;
};

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "update_service_standin: " << problem << "\n"
              << "usage: update_service_standin --domain D --state-dir DIR [--package FILE] [--versions FILE]\n";
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) usage("missing value after " + flag);
        const std::string value = argv[++i];
        if (flag == "--domain") options.domain = value;
        else if (flag == "--state-dir") options.state_dir = value;
        else if (flag == "--package") options.package = value;
        else if (flag == "--versions") options.versions = value;
        else usage("unknown option " + flag);
    }
    if (options.domain.empty()) usage("--domain is required");
    if (options.state_dir.empty()) usage("--state-dir is required");
    return options;
}

StubResponse text(const std::string& body) {
    return StubResponse{.status = 200, .body = body, .content_type = "text/plain"};
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);

    // Block the stop signals before the server starts its threads, so that they
    // all inherit the mask and only sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        const std::string versions =
            options.versions.empty() ? std::string(DEFAULT_VERSIONS) : qvt::read_file(options.versions);
        if (!options.package.empty() && !std::ifstream(options.package, std::ios::binary).good())
            throw std::runtime_error("cannot read package " + options.package);

        // The log outlives the stub, whose threads write to it until it stops.
        std::filesystem::create_directories(options.state_dir);
        std::mutex log_mutex;
        std::ofstream log(options.state_dir + "/requests.jsonl", std::ios::app);
        if (!log) throw std::runtime_error("cannot open " + options.state_dir + "/requests.jsonl");

        qvt::test::UpdateServiceStub stub(options.domain, options.state_dir);
        stub.set_observer([&](const StubRequest& request) {
            const nlohmann::ordered_json line = {{"method", request.method}, {"path", request.path},
                                         {"host", request.host},     {"content_type", request.content_type},
                                         {"body", request.body}};
            std::lock_guard lock(log_mutex);
            log << line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n' << std::flush;
        });

        stub.set("/verify_access", StubResponse{.status = 200, .body = "{}"});
        stub.set("/get_versions", StubResponse{.status = 200, .body = versions});
        if (options.package.empty()) {
            stub.set("/replace_container_files",
                     StubResponse{.status = 404, .body = "no package", .content_type = "text/plain"});
        } else {
            StubResponse package{.status = 200, .body = "", .content_type = "application/zip"};
            package.body_file = options.package;
            stub.set("/replace_container_files", package);
        }
        stub.set_handler("/update_crons", [](const StubRequest& request) {
            const auto body = nlohmann::json::parse(request.body, nullptr, false);
            std::string type = "unknown";
            if (body.is_object() && body.contains("type") && body["type"].is_string())
                type = body["type"].get<std::string>();
            return text("#!/bin/bash\n# " + type + " script\n");
        });
        stub.set("/get_prerequisites", text("#!/bin/bash\necho prerequisites\n"));
        stub.set("/record_error", StubResponse{.status = 200, .body = "{}"});

        qvt::write_file_atomic(options.state_dir + "/port", std::to_string(stub.port()) + "\n", 0644);
        qvt::write_file_atomic(options.state_dir + "/ready", "", 0644);
        std::cout << "update service stand-in for api." << options.domain << " on 127.0.0.1:" << stub.port()
                  << std::endl;

        int received = 0;
        sigwait(&stop_signals, &received);
        std::cout << "stopping on signal " << received << std::endl;
        std::remove((options.state_dir + "/ready").c_str());
        std::remove((options.state_dir + "/port").c_str());
    } catch (const std::exception& e) {
        std::cerr << "update_service_standin: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
