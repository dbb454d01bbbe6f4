// The server package download is bounded in time and size besides the low-speed
// rule: a verified service that trickles the package just fast enough, or sends more
// than any package can be, ends the run like a failed download. The stack and the
// server folder stay as they were, nothing of the answer is kept, and the next run
// takes the lock and deploys.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "support/deploy_scenario.h"
#include "support/file_tree.h"
#include "support/sandbox.h"
#include "support/update_service_stub.h"

namespace qvt {
namespace {

using test::Sandbox;
using test::StubResponse;
using test::UpdateServiceStub;
using Clock = std::chrono::steady_clock;

const std::string EXIT_ERROR = "[T] Exitting due to previous errors 💔 ";

struct PackageDownload : ::testing::Test {
    Sandbox sb;
    UpdateServiceStub svc;
    std::map<std::string, std::string> server_before;

    void SetUp() override {
        test::set_up_deploy_scenario(sb, svc);
        server_before = test::file_tree(sb.install() + "/server");
    }

    // The run ended with the failure of the download as its last error line and took
    // nothing down; no part of the answer is left anywhere.
    void expect_failed_download_left_everything(const test::EntryResult& r, const std::string& reason) {
        EXPECT_EQ(r.status, 1) << r.log;
        const auto lines = Sandbox::lines(Sandbox::mask_timestamps(r.log));
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back(), EXIT_ERROR);
        EXPECT_NE(r.log.find("replace_container_files failed: " + reason), std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("Downloaded server.zip successfully"), std::string::npos) << r.log;
        EXPECT_TRUE(sb.calls("sudo").empty()) << "the stack was touched";
        EXPECT_EQ(test::file_tree(sb.install() + "/server"), server_before);
        EXPECT_EQ(sb.read("versions.json"), test::SCENARIO_INSTALLED_VERSIONS);
        for (const auto& [name, content] : test::file_tree(sb.install() + "/temp_server"))
            EXPECT_EQ(name.find("server.zip"), std::string::npos) << name;
    }

    // The next run is not held by the failed one: it takes the lock and deploys.
    void expect_next_run_deploys() {
        svc.set("/replace_container_files",
                {.status = 200, .content_type = "application/zip", .body_file = test::scenario_package_file(sb)});
        sb.clear_calls();
        const auto r = sb.run_entry({"unconditional"});
        EXPECT_EQ(r.status, 0) << r.log;
        EXPECT_EQ(sb.read("server/compose.yaml").find("old compose"), std::string::npos);
    }
};

TEST_F(PackageDownload, TrickleSlowerThanTheOverallLimitEndsTheRunAtTheLimit) {
    // 4 KiB every 100 ms stays far above the low-speed rule (1024 bytes a second)
    // and would need about 100 s for the 4 MiB.
    constexpr auto limit = std::chrono::seconds(3);
    sb.overrides()["PACKAGE_DOWNLOAD_TIME_LIMIT"] = std::chrono::milliseconds(limit).count();
    svc.set("/replace_container_files", {.status = 200,
                                         .body = std::string(4 << 20, 'z'),
                                         .content_type = "application/zip",
                                         .chunked = true,
                                         .slice_bytes = 4096,
                                         .slice_interval = std::chrono::milliseconds(100)});
    const auto started = Clock::now();
    const auto r = sb.run_entry({"unconditional"});
    const auto took = Clock::now() - started;

    expect_failed_download_left_everything(r, "the download did not end within its time limit of 3 s");
    // Generous on purpose (a loaded machine): the point is that the run ends at its
    // limit and not when the service is done trickling.
    EXPECT_LT(took, limit + std::chrono::seconds(30));
    expect_next_run_deploys();
}

TEST_F(PackageDownload, AnswerLargerThanTheSizeLimitEndsTheRun) {
    constexpr long size_limit = 64 * 1024;
    sb.overrides()["PACKAGE_SIZE_LIMIT"] = size_limit;
    const std::string large = sb.root() + "/large.zip";
    write_file_atomic(large, std::string(256 * 1024, 'z'), 0644);
    // Announced (Content-Length) and unannounced (chunked) answers are both cut off.
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with its length");
        sb.clear_calls();
        svc.set("/replace_container_files",
                {.status = 200, .content_type = "application/zip", .body_file = large, .chunked = chunked});
        const auto r = sb.run_entry({"unconditional"});
        expect_failed_download_left_everything(r, "the answer is larger than the size limit of 65536 bytes");
    }
    expect_next_run_deploys();
}

}  // namespace
}  // namespace qvt
