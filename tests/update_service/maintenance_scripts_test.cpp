#include "update_service/maintenance_scripts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "support/log_capture.h"
#include "support/run_steps.h"
#include "support/overrides.h"
#include "support/sandbox.h"
#include "support/update_service_stub.h"

namespace qvt {
namespace {

using namespace test;

using test::LoggedRun;
using test::Sandbox;
using test::StubRequest;
using test::StubResponse;
using test::UpdateServiceStub;

struct MaintenanceScripts : ::testing::Test {
    Sandbox sb;
    UpdateServiceStub svc;
    LoggedRun logged{sb};
    qvt::Run& run = logged.run;
    std::string cwd_before;

    void SetUp() override {
        test::apply_overrides(run, svc.overrides());
        run.settings.ALLOWED_API_URLS = {svc.domain(), "beta." + svc.domain()};
        run.settings.CUSTOMER_NUMBER = 77;
        run.settings.APIKEY = "key";
        run.update_service.connection.request_timeout_s = 10;
        sb.mkdir("linux_updates");
        char buf[4096];
        cwd_before = ::getcwd(buf, sizeof buf);
    }
    void TearDown() override {
        char buf[4096];
        EXPECT_EQ(cwd_before, ::getcwd(buf, sizeof buf)) << "the working folder must be restored";
    }
    mode_t mode_of(const std::string& relative) {
        struct stat st {};
        EXPECT_EQ(::stat((sb.install() + "/" + relative).c_str(), &st), 0) << relative;
        return st.st_mode & 07777;
    }
};

TEST_F(MaintenanceScripts, ReplacesEachHandedOutScriptAndKeepsARefusedOne) {
    sb.write("linux_updates/check_for_releases.sh", "old release script\n", 0700);
    sb.write("linux_updates/update.sh", "old update script\n", 0700);
    svc.set_handler("/update_crons", [](const StubRequest& request) {
        const auto type = nlohmann::json::parse(request.body).at("type").get<std::string>();
        if (type == "release") return StubResponse{404, "no"};
        return StubResponse{200, "#!/bin/bash\n# " + type + " ✅\n", "text/plain"};
    });
    replace_scripts(run);

    EXPECT_EQ(logged.lines(),
              (std::vector<std::string>{"[T] ERROR: Unable to sync check_for_releases.sh [Non-200 Status Code] "}));
    EXPECT_TRUE(run.log.ERROR_LIST.empty());
    EXPECT_EQ(sb.read("linux_updates/update.sh"), "#!/bin/bash\n# update ✅\n");
    EXPECT_EQ(sb.read("linux_updates/health_checks.sh"), "#!/bin/bash\n# health ✅\n");
    EXPECT_EQ(sb.read("linux_updates/backup.sh"), "#!/bin/bash\n# backup ✅\n");
    EXPECT_EQ(sb.read("linux_updates/check_for_releases.sh"), "old release script\n");
    EXPECT_EQ(mode_of("linux_updates/update.sh"), 0755u);
    EXPECT_EQ(mode_of("linux_updates/backup.sh"), 0755u);

    std::vector<nlohmann::json> bodies;
    for (const auto& r : svc.requests("/update_crons")) {
        EXPECT_EQ(r.method, "POST");
        bodies.push_back(nlohmann::json::parse(r.body));
    }
    const auto body = [](const char* type) {
        return nlohmann::json{{"number", "77"}, {"apikey", "key"}, {"type", type}};
    };
    EXPECT_EQ(bodies, (std::vector<nlohmann::json>{body("update"), body("release"), body("health"), body("backup")}));
}

TEST_F(MaintenanceScripts, UnreachableServiceLogsEveryScriptInOrder) {
    sb.write("linux_updates/backup.sh", "old backup\n", 0755);
    run.update_service.connection.connect_to = "api." + svc.domain() + ":443:127.0.0.1:1";  // nothing listens there
    replace_scripts(run);
    const auto lines = logged.lines();
    ASSERT_EQ(lines.size(), 4u);
    const char* files[] = {"update.sh", "check_for_releases.sh", "health_checks.sh", "backup.sh"};
    for (size_t i = 0; i < 4; ++i) {
        const std::string prefix = std::string("[T] Error occurred while syncing ") + files[i] + ": ";
        EXPECT_EQ(lines[i].substr(0, prefix.size()), prefix);
        EXPECT_GT(lines[i].size(), prefix.size() + 1) << "the failure text follows";
    }
    EXPECT_TRUE(run.log.ERROR_LIST.empty());
    EXPECT_EQ(sb.read("linux_updates/backup.sh"), "old backup\n");
    EXPECT_FALSE(sb.exists("linux_updates/update.sh"));
}

TEST_F(MaintenanceScripts, MissingFolderIsAFailure) {
    std::filesystem::remove(sb.install() + "/linux_updates");
    EXPECT_THROW(replace_scripts(run), std::runtime_error);
    EXPECT_THROW(get_prerequisites(run), std::runtime_error);
    EXPECT_TRUE(svc.requests().empty());
    EXPECT_TRUE(logged.lines().empty());
}

TEST_F(MaintenanceScripts, PrerequisitesScriptRunsInItsFolder) {
    svc.set("/get_prerequisites", {200, "echo \"ran in $(pwd) as $0\" > ran.txt\nexit 3\n", "text/plain"});
    get_prerequisites(run);
    EXPECT_EQ(logged.lines(), (std::vector<std::string>{"[T] Installed update prerequisites: ✅ "}));
    EXPECT_EQ(sb.read("linux_updates/ran.txt"), "ran in " + sb.install() + "/linux_updates as get_prerequisites.sh\n");
    EXPECT_EQ(sb.read("linux_updates/get_prerequisites.sh"), "echo \"ran in $(pwd) as $0\" > ran.txt\nexit 3\n");
    EXPECT_EQ(mode_of("linux_updates/get_prerequisites.sh"), 0755u);
    ASSERT_EQ(svc.requests().size(), 1u);
    EXPECT_EQ(svc.requests()[0].method, "GET");
    EXPECT_EQ(svc.requests()[0].path, "/get_prerequisites");
    EXPECT_EQ(svc.requests()[0].body, "");
}

TEST_F(MaintenanceScripts, RefusedPrerequisitesWriteAndRunNothing) {
    sb.write("linux_updates/get_prerequisites.sh", "touch ran.txt\n", 0755);
    svc.set("/get_prerequisites", {403, "touch ran.txt\n", "text/plain"});
    get_prerequisites(run);
    EXPECT_EQ(logged.lines(), (std::vector<std::string>{"[T] Installed update prerequisites: ✅ "}));
    EXPECT_FALSE(sb.exists("linux_updates/ran.txt"));
    EXPECT_EQ(sb.read("linux_updates/get_prerequisites.sh"), "touch ran.txt\n");
}

TEST_F(MaintenanceScripts, FailedPrerequisitesLeaveAnErrorLineThenTheClosingLine) {
    run.update_service.connection.connect_to = "api." + svc.domain() + ":443:127.0.0.1:1";
    get_prerequisites(run);
    const auto lines = logged.lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string prefix = "[T] error getting prerequisites  ❌: ";
    EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
    EXPECT_EQ(lines[1], "[T] Installed update prerequisites: ✅ ");
    ASSERT_EQ(run.log.ERROR_LIST.size(), 1u);
    EXPECT_EQ(Sandbox::mask_timestamps(run.log.ERROR_LIST[0]), "[T] error getting prerequisites ");
}

TEST_F(MaintenanceScripts, ScriptsAreExecutableEvenWhenChmodFails) {
    // Written 0644 by an older version; a chmod that fails (or a kill right after the
    // write) must not leave cron a script it cannot run.
    sb.write("linux_updates/update.sh", "old update script\n", 0644);
    const std::string chmod = sb.bin() + "/chmod";
    std::filesystem::remove(chmod);
    write_file_atomic(chmod, "#!/bin/sh\necho \"$*\" >> \"$QVT_STUB_DIR/chmod-calls\"\nexit 1\n", 0755);
    svc.set_handler("/update_crons", [](const StubRequest& request) {
        return StubResponse{200,
                            "#!/bin/sh\n# " + nlohmann::json::parse(request.body).at("type").get<std::string>() + "\n",
                            "text/plain"};
    });
    replace_scripts(run);
    EXPECT_TRUE(logged.lines().empty());
    for (const char* file : {"update.sh", "check_for_releases.sh", "health_checks.sh", "backup.sh"}) {
        EXPECT_EQ(mode_of(std::string("linux_updates/") + file), 0755u) << file;
    }
    EXPECT_EQ(sb.read("linux_updates/update.sh"), "#!/bin/sh\n# update\n");
    // The command itself still ran for each script.
    EXPECT_EQ(read_file(sb.root() + "/stub/chmod-calls"),
              "+x update.sh\n+x check_for_releases.sh\n+x health_checks.sh\n+x backup.sh\n");
}

TEST_F(MaintenanceScripts, PrerequisitesScriptHasNoTimeLimit) {
    // Far beyond the host tools' limit, which its chmod gets.
    run.settings.HOST_TOOL_TIME_LIMIT = std::chrono::milliseconds(50);
    run.settings.CHILD_STOP_GRACE = std::chrono::milliseconds(50);
    svc.set("/get_prerequisites", {200, "sleep 1\ntouch ran.txt\n", "text/plain"});
    get_prerequisites(run);
    EXPECT_TRUE(sb.exists("linux_updates/ran.txt"));
    EXPECT_EQ(logged.lines(), (std::vector<std::string>{"[T] Installed update prerequisites: ✅ "}));
}

TEST(MaintenanceScriptsSafety, PrerequisitesFromADomainOutsideTheAllowListNeverRun) {
    // A service that answers for the unusable default domain "1" (it cannot in
    // production: "api.1" does not resolve) still does not get its script run.
    Sandbox sb;
    UpdateServiceStub svc("1");
    LoggedRun logged(sb);
    WorkingFolderGuard back;
    test::apply_overrides(logged.run, svc.overrides());
    logged.run.settings.ALLOWED_API_URLS = {"updates.example.com", "beta.updates.example.com"};
    sb.mkdir("linux_updates");
    svc.set("/get_prerequisites", {200, "touch ran.txt\n", "text/plain"});
    get_prerequisites(logged.run);
    EXPECT_EQ(svc.requests().size(), 1u);
    EXPECT_FALSE(sb.exists("linux_updates/ran.txt"));
    EXPECT_FALSE(sb.exists("linux_updates/get_prerequisites.sh"));
    EXPECT_EQ(logged.lines(), (std::vector<std::string>{
                                  "[T] error getting prerequisites  ❌: refusing to run a prerequisites script from "
                                  "a domain outside the allow-list",
                                  "[T] Installed update prerequisites: ✅ "}));
}

}  // namespace
}  // namespace qvt
