// The metrics file as Debian's node exporter serves it: the exporter's own binary,
// started by the test on a loopback port with its textfile collector at the test's
// folder, scraped over HTTP after a deploy and after a failed run.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "support/real_host.h"
#include "support/sandbox.h"
#include "support/update_service_stub.h"

extern char** environ;

namespace qvt::test {
namespace {

const char* const NODE_EXPORTER = "/usr/bin/prometheus-node-exporter";

// A loopback port nobody listens on right now.
int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free loopback port");
    ::close(fd);
    return ntohs(address.sin_port);
}

// The node exporter with only its textfile collector, stopped (by its pid) with the object.
class NodeExporter {
public:
    explicit NodeExporter(const std::string& textfile_directory) : port_(free_loopback_port()) {
        const std::vector<std::string> args = {NODE_EXPORTER,
                                               "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                               "--collector.disable-defaults",
                                               "--collector.textfile",
                                               "--collector.textfile.directory=" + textfile_directory,
                                               "--log.level=error"};
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, NODE_EXPORTER, nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start the node exporter");
    }
    ~NodeExporter() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    NodeExporter(const NodeExporter&) = delete;
    NodeExporter& operator=(const NodeExporter&) = delete;

    // The /metrics page; waits (up to 30 s) for the exporter to answer at all.
    std::string scrape() const {
        httplib::Client client("127.0.0.1", port_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (const auto answer = client.Get("/metrics"); answer && answer->status == 200) return answer->body;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        throw std::runtime_error("the node exporter did not answer");
    }

private:
    int port_;
    pid_t pid_ = -1;
};

bool has_line(const std::string& page, const std::string& line) {
    for (const auto& l : Sandbox::lines(page))
        if (l == line) return true;
    return false;
}

class RealHostMetrics : public RealHostUpdateTest {
protected:
    void SetUp() override {
        if (::access(NODE_EXPORTER, X_OK) != 0)
            GTEST_SKIP() << "prometheus-node-exporter is not installed (see scripts/setup)";
        RealHostUpdateTest::SetUp();
        if (HasFatalFailure()) return;
        textfile_ = installation_->overrides()["METRICS_TEXTFILE_DIRECTORY"].get<std::string>();
        std::filesystem::create_directories(textfile_);
        exporter_ = std::make_unique<NodeExporter>(textfile_);
    }

    void TearDown() override {
        exporter_.reset();
        RealHostUpdateTest::TearDown();
    }

    std::string textfile_;
    std::unique_ptr<NodeExporter> exporter_;
};

TEST_F(RealHostMetrics, ServedAfterADeployAndAfterAFailedRun) {
    const EntryResult deploy = installation_->run_entry({"unconditional"});
    ASSERT_EQ(deploy.status, 0) << deploy.log << deploy.stderr_text;
    std::string page = exporter_->scrape();
    const std::string bet = host_.versions["BET"], fet = host_.versions["FET"], dvt = host_.versions["DVT"];
    const Json offered = offered_versions(host_);
    for (const std::string& line : std::vector<std::string>{
             "node_textfile_scrape_error 0", "perform_installation_last_run_exit_status{run=\"unconditional\"} 0",
             "perform_installation_last_run_errors{run=\"unconditional\"} 0", "perform_installation_update_pending 0",
             "perform_installation_hold_active 0",
             "perform_installation_release_info{bet=\"" + bet + "\",dvt=\"" + dvt + "\",fet=\"" + fet +
                 "\",infrastructure_version=\"" + text_form(offered["infrastructure_version"]) +
                 "\",update_client_version=\"" + text_form(offered["update_client_version"]) + "\",update_type=\"" +
                 text_form(offered["update_type"]) + "\"} 1"})
        EXPECT_TRUE(has_line(page, line)) << line << "\n" << page;
    for (const char* name :
         {"perform_installation_last_run_timestamp_seconds{run=\"unconditional\"} ",
          "perform_installation_last_success_timestamp_seconds{run=\"unconditional\"} ",
          "perform_installation_last_deploy_timestamp_seconds ", "perform_installation_stack_down_seconds "})
        EXPECT_NE(page.find(std::string("\n") + name), std::string::npos) << name << "\n" << page;

    stub_->set("/get_versions", {.status = 500, .body = "unavailable"});
    const EntryResult failed = installation_->run_entry({"conditional"});
    ASSERT_EQ(failed.status, 1) << failed.log;
    page = exporter_->scrape();
    for (const std::string line :
         {"node_textfile_scrape_error 0", "perform_installation_last_run_exit_status{run=\"conditional\"} 1",
          "perform_installation_last_success_timestamp_seconds{run=\"conditional\"} 0",
          "perform_installation_last_run_exit_status{run=\"unconditional\"} 0"})
        EXPECT_TRUE(has_line(page, line)) << line << "\n" << page;
}

}  // namespace
}  // namespace qvt::test
