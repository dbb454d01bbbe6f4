// `perform_installation status` through the real entry in the sandbox: a fresh folder,
// after real runs that succeeded, failed or left a release on hold, unusable files, a
// held lock; and every time nothing written, no call made, no request sent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/deploy_scenario.h"
#include "support/file_tree.h"
#include "support/sandbox.h"
#include "support/update_service_stub.h"

namespace qvt::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// What the deploy scenario installs, as `status` shows it.
const std::string INSTALLED_LINE =
    "Installed versions: infrastructure_version 1.0, update_client_version 2.0, BET 2025.2, FET 2025.1, DVT "
    "2025.2-dev";

long long modified_ns(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

bool has_line_starting(const std::string& text, const std::string& start) {
    return ("\n" + text).find("\n" + start) != std::string::npos;
}

class StatusCommand : public ::testing::Test {
protected:
    void SetUp() override { set_up_deploy_scenario(sb_, stub_); }

    void run_ok(const std::string& mode, int expected_status = 0) {
        const EntryResult r = sb_.run_entry({mode});
        ASSERT_EQ(r.status, expected_status) << r.log;
    }

    // `perform_installation status ARGS...`, which must leave the installation folder
    // as it was (run log included) and make no call and no request. `tree`: also
    // compare every file's content (not with a FIFO in the folder: reading it would
    // block the test).
    EntryResult status(const std::vector<std::string>& args = {}, bool tree = true) {
        std::map<std::string, std::string> before;
        if (tree) before = file_tree(sb_.install());
        const long long folder_time = modified_ns(sb_.install());
        const long long log_time = modified_ns(sb_.install() + "/logs.txt");
        sb_.clear_calls();
        const size_t requests = stub_.requests().size();
        std::vector<std::string> argv = {"status"};
        argv.insert(argv.end(), args.begin(), args.end());
        const EntryResult r = sb_.run_entry(argv);
        if (tree) {
            EXPECT_EQ(file_tree(sb_.install()), before);
        }
        EXPECT_EQ(modified_ns(sb_.install()), folder_time) << "an entry was created, renamed or removed";
        EXPECT_EQ(modified_ns(sb_.install() + "/logs.txt"), log_time) << "the run log was written";
        EXPECT_TRUE(sb_.calls().empty());
        EXPECT_EQ(stub_.requests().size(), requests);
        return r;
    }

    Sandbox sb_;
    UpdateServiceStub stub_;
};

TEST_F(StatusCommand, FreshFolderHasNoStatusToTell) {
    for (const Lines& args : {Lines{}, Lines{"--json"}}) {
        const EntryResult r = status(args);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.stdout_text, "");
        EXPECT_EQ(r.stderr_text, "perform_installation: no status.json in " + sb_.install() +
                                     ": no run has recorded its status yet\n");
        EXPECT_FALSE(sb_.exists("logs.txt"));
    }
    const EntryResult wrong = status({"--verbose"});
    EXPECT_EQ(wrong.status, 3);
    EXPECT_EQ(wrong.stderr_text, "perform_installation: status takes only --json, not --verbose\n");
}

TEST_F(StatusCommand, AfterASuccessThenAfterAFailedRun) {
    run_ok("unconditional");
    EntryResult r = status();
    EXPECT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_EQ(r.stderr_text, "");
    const std::string& text = r.stdout_text;
    EXPECT_EQ(text.substr(0, text.find('\n')), "The last run of every kind succeeded.");
    EXPECT_TRUE(has_line_starting(text, "  unconditional:    ended ")) << text;
    EXPECT_NE(text.find(": succeeded\n"), std::string::npos) << text;
    EXPECT_TRUE(has_line(text, INSTALLED_LINE)) << text;
    EXPECT_TRUE(has_line(text, "Update pending:     no")) << text;
    EXPECT_TRUE(has_line(text, "Hold:               no")) << text;
    EXPECT_TRUE(has_line_starting(text, "Last deploy:        unconditional run, stack up again ")) << text;
    EXPECT_TRUE(has_line(text, "Last health gate:   none recorded")) << text;

    r = status({"--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.stdout_text, sb_.read("status.json"));

    // The update service fails the next conditional run: exit status 1, without an
    // error line.
    stub_.set("/get_versions", {.status = 500, .body = "down"});
    run_ok("conditional", 1);
    r = status();
    EXPECT_EQ(r.status, 1) << r.stderr_text;
    EXPECT_EQ(r.stderr_text, "");
    EXPECT_EQ(r.stdout_text.substr(0, r.stdout_text.find('\n')), "The last conditional run did not succeed.");
    EXPECT_NE(r.stdout_text.find(": did not succeed (exit status 1, 0 error lines)\n" + std::string(20, ' ') +
                                 "no success recorded\n"),
              std::string::npos)
        << r.stdout_text;

    // A failed pull fails the next unconditional run, with an error line, after its
    // success before.
    stub_.set("/get_versions", {.status = 200, .body = SCENARIO_NEW_VERSIONS});
    sb_.add_rule({.program = "docker", .args_prefix = {"pull"}, .exit_code = 1});
    run_ok("unconditional", 1);
    const json file = json::parse(sb_.read("status.json"));
    const std::vector<std::string> errors = file["runs"]["unconditional"]["errors"];
    ASSERT_FALSE(errors.empty());
    r = status();
    EXPECT_EQ(r.status, 1) << r.stderr_text;
    EXPECT_EQ(r.stdout_text.substr(0, r.stdout_text.find('\n')),
              "The last conditional and unconditional runs did not succeed.");
    EXPECT_TRUE(has_line_starting(r.stdout_text, std::string(20, ' ') + "last success ")) << r.stdout_text;
    for (const std::string& line : errors)
        EXPECT_TRUE(has_line(r.stdout_text, std::string(20, ' ') + line)) << line << "\n" << r.stdout_text;

    r = status({"--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.stdout_text, sb_.read("status.json"));
}

TEST_F(StatusCommand, ReleaseHeldAfterARollbackIsShownAndIsNoFailure) {
    run_ok("unconditional");
    const std::string next = R"({"infrastructure_version": "1.0", "update_client_version": "2.0", "BET": "2025.3", )"
                             R"("FET": "2025.1", "DVT": "2025.2-dev"})";
    stub_.set("/get_versions", {.status = 200, .body = next});
    run_ok("unconditional");
    run_ok("rollback");
    run_ok("conditional");  // offered the release rolled back from: held, skipped
    ASSERT_TRUE(sb_.exists(".release_hold.json"));

    const EntryResult r = status();
    EXPECT_EQ(r.status, 0) << r.stderr_text;
    const std::string& text = r.stdout_text;
    EXPECT_EQ(text.substr(0, text.find('\n')), "The last run of every kind succeeded.");
    EXPECT_TRUE(has_line(text,
                         "Hold:               yes, conditional runs skip the release a rollback left until another is "
                         "offered"))
        << text;
    EXPECT_TRUE(has_line(text, "Update pending:     no")) << text;
    EXPECT_TRUE(has_line(text, INSTALLED_LINE)) << text;
    EXPECT_TRUE(has_line(text,
                         "Offered versions:   infrastructure_version 1.0, update_client_version 2.0, BET 2025.3, FET "
                         "2025.1, DVT 2025.2-dev"))
        << text;
    EXPECT_TRUE(has_line_starting(text, "  rollback:         ended ")) << text;
    EXPECT_TRUE(has_line_starting(text, "Last deploy:        rollback run, stack up again ")) << text;
}

TEST_F(StatusCommand, UnusableStatusFileGivesStatusThreeWithTheReason) {
    run_ok("unconditional");
    const std::string valid = sb_.read("status.json");
    std::string wrong_type = valid;
    wrong_type.replace(wrong_type.find("\"exit_status\": 0"), 16, "\"exit_status\": \"SECRET\"");
    const std::string reason = "perform_installation: the status cannot be told: ";
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string stderr_text;
        bool fifo = false;
    };
    const std::vector<Case> cases = {
        {"not JSON", [&] { sb_.write("status.json", "{\"runs\": SECRET"); }, reason + "status.json is not JSON\n"},
        {"wrong type", [&] { sb_.write("status.json", wrong_type); },
         reason + "status.json: .runs.unconditional.exit_status is not an exit status\n"},
        {"too large", [&] { sb_.write("status.json", "\"" + std::string(2 * 1024 * 1024, 'S') + "\""); },
         reason + "status.json is larger than 1048576 bytes\n"},
        {"a folder", [&] { fs::create_directories(sb_.install() + "/status.json"); },
         reason + "status.json is not a regular file\n"},
        {"a FIFO, which must not block",
         [&] { ASSERT_EQ(::mkfifo((sb_.install() + "/status.json").c_str(), 0600), 0); },
         reason + "status.json is not a regular file\n", true},
        {"a link",
         [&] {
             sb_.write("elsewhere.json", valid);
             fs::create_symlink(sb_.install() + "/elsewhere.json", sb_.install() + "/status.json");
         },
         reason + "status.json is a symbolic link\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(sb_.install() + "/status.json");
        c.plant();
        for (const Lines& args : {Lines{}, Lines{"--json"}}) {
            const EntryResult r = status(args, !c.fifo);
            EXPECT_EQ(r.status, 3);
            EXPECT_EQ(r.stdout_text, "");
            EXPECT_EQ(r.stderr_text, c.stderr_text);
        }
    }
}

TEST_F(StatusCommand, TakesNoLockSoItAnswersWhileARunHoldsIt) {
    run_ok("unconditional");
    FolderLock held;
    ASSERT_TRUE(held.try_lock(sb_.install()));
    const EntryResult r = status();
    EXPECT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_EQ(r.stdout_text.substr(0, r.stdout_text.find('\n')), "The last run of every kind succeeded.");
    // A run started now is refused by the lock; status is not.
    const EntryResult refused = sb_.run_entry({"conditional"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.log.find("another run is already in progress, exiting"), std::string::npos);
}

}  // namespace
}  // namespace qvt::test
