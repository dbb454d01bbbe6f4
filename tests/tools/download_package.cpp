// Downloads a server package through the update-service client, for the memory
// benchmark and for trying the client against a stand-in by hand:
//
//   download_package --domain D --ca-file CA --connect-to HOST:PORT:ADDR:PORT --output FILE
//
// Prints the HTTP status; exits 0 on status 200, 1 on another status or a failure.
#include <iostream>
#include <string>

#include "run/run_context.h"
#include "update_service/client.h"

namespace {

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "download_package: " << problem << "\n"
              << "usage: download_package --domain D --ca-file CA --connect-to SPEC --output FILE\n";
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    qvt::Run run;
    std::string output;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) usage("missing value after " + flag);
        const std::string value = argv[++i];
        if (flag == "--domain") run.settings.UPDATE_URL = value;
        else if (flag == "--ca-file") run.update_service.connection.ca_file = value;
        else if (flag == "--connect-to") run.update_service.connection.connect_to = value;
        else if (flag == "--output") output = value;
        else usage("unknown option " + flag);
    }
    if (output.empty()) usage("--output is required");
    try {
        const qvt::ServiceResponse response = qvt::replace_container_files(qvt::service_of(run), "server", output);
        std::cout << response.status << "\n";
        return response.status == 200 ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "download_package: " << e.what() << "\n";
        return 1;
    }
}
