// The operator's settings file through the real entry: every kind of run that acts on
// the installation reads it before its first step; a file that is refused ends the
// run there (no child started, no request, the installation as it was, the refusal in
// the run log and status.json, never the value); a valid file changes the limits it
// sets, one run per kind of setting.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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
using Clock = std::chrono::steady_clock;

const std::string EXIT_ERROR = "[T] Exitting due to previous errors 💔 ";
// A value no refusal may repeat.
const std::string SECRET = "s3cr3t-7731";

Lines banner() {
    const std::string dash = "[T] " + std::string(59, '-') + " ";
    Lines lines(4, dash);
    lines.push_back("[T] ---------[ Running quorvant Docker Update-System ]--------- ");
    lines.insert(lines.end(), 4, dash);
    return lines;
}

class SettingsFileRun : public ::testing::Test {
protected:
    void SetUp() override {
        set_up_deploy_scenario(sb_, svc_);
        path_ = sb_.overrides()["SETTINGS_FILE"].get<std::string>();
    }

    // The settings file as an operator leaves it: root's, mode 0600 unless told.
    void write_settings(const std::string& text, mode_t mode = 0600) const {
        write_file_atomic(path_, text, 0600);
        ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
    }

    Lines log_lines(const EntryResult& r) const { return Sandbox::lines(Sandbox::mask_timestamps(r.log)); }

    // The run stopped right after `first_lines` with the refusal, and nothing of the
    // installation was touched: no child, no request, the same files but the log and
    // status.json.
    void expect_refused_before_anything(const EntryResult& r, const Lines& first_lines, const std::string& reason,
                                        const std::map<std::string, std::string>& before) {
        EXPECT_EQ(r.status, 1) << r.log;
        Lines expected = banner();
        expected.insert(expected.end(), first_lines.begin(), first_lines.end());
        expected.push_back("[T] ERROR: settings file " + path_ + " refused: " + reason + " ");
        expected.push_back(EXIT_ERROR);
        EXPECT_EQ(log_lines(r), expected);
        EXPECT_EQ(r.log.find(SECRET), std::string::npos) << r.log;
        EXPECT_TRUE(sb_.calls().empty()) << "a child was started: " << sb_.calls().front().program;
        EXPECT_TRUE(svc_.requests().empty()) << "the update service was asked";
        std::map<std::string, std::string> after = file_tree(sb_.install());
        after.erase("logs.txt");
        after.erase("status.json");
        EXPECT_EQ(after, before);
    }

    std::map<std::string, std::string> installation_before() const {
        std::map<std::string, std::string> tree = file_tree(sb_.install());
        tree.erase("logs.txt");
        return tree;
    }

    Sandbox sb_;
    UpdateServiceStub svc_;
    std::string path_;
};

TEST_F(SettingsFileRun, RefusedFileEndsTheRunBeforeAnythingChanges) {
    struct Case {
        const char* what;
        std::string text;
        mode_t mode;
        uid_t owner;  // 0: root
        std::string reason;
    };
    const std::string chmod = "make it 0600: chmod 600 " + path_;
    const std::vector<Case> cases = {
        {"unknown name", "# limits\nIMAGE_PULL_TIME_LIMIT=600\nNOTIFY_TOKEN=" + SECRET + "\n", 0600, 0,
         "line 3: unknown setting NOTIFY_TOKEN"},
        {"malformed line", "\nSTACK_TIME_LIMIT " + SECRET + "\n", 0600, 0,
         "line 2: not a setting line NAME=value (NAME: capital letters, digits and _)"},
        {"a value alone", SECRET + "\n", 0600, 0,
         "line 1: not a setting line NAME=value (NAME: capital letters, digits and _)"},
        {"duration out of range", "CHILD_STOP_GRACE=601\n", 0600, 0,
         "line 1: CHILD_STOP_GRACE must be whole seconds from 1 to 600"},
        {"duration not a number", "DOCKER_CALL_TIME_LIMIT=" + SECRET + "\n", 0600, 0,
         "line 1: DOCKER_CALL_TIME_LIMIT must be whole seconds from 1 to 86400"},
        {"bytes out of range", "PACKAGE_SIZE_LIMIT=1048575\n", 0600, 0,
         "line 1: PACKAGE_SIZE_LIMIT must be a whole number of bytes from 1048576 to 1099511627776"},
        {"relative path", "METRICS_TEXTFILE_DIRECTORY=" + SECRET + "/prom\n", 0600, 0,
         "line 1: METRICS_TEXTFILE_DIRECTORY must be an absolute path (UTF-8, no control characters, at most 4095 "
         "bytes)"},
        {"set twice", "STACK_TIME_LIMIT=60\n\nSTACK_TIME_LIMIT=60\n", 0600, 0,
         "line 3: STACK_TIME_LIMIT is set again (first on line 1)"},
        {"readable by others", "STACK_TIME_LIMIT=60\n", 0604, 0,
         "its mode is 0604, group and others must neither read nor write it; " + chmod},
        {"writable by others", "STACK_TIME_LIMIT=60\n", 0602, 0,
         "its mode is 0602, group and others must neither read nor write it; " + chmod},
        {"readable by the group", "STACK_TIME_LIMIT=60\n", 0640, 0,
         "its mode is 0640, group and others must neither read nor write it; " + chmod},
        {"writable by the group", "STACK_TIME_LIMIT=60\n", 0620, 0,
         "its mode is 0620, group and others must neither read nor write it; " + chmod},
        {"not owned by root", "STACK_TIME_LIMIT=60\n", 0600, 65534,
         "it is not owned by root; make root its owner: chown root " + path_},
    };
    const std::map<std::string, std::string> before = installation_before();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sb_.clear_calls();
        write_settings(c.text, c.mode);
        if (c.owner != 0) {
            ASSERT_EQ(::chown(path_.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        }
        ::unlink((sb_.install() + "/logs.txt").c_str());
        const EntryResult r = sb_.run_entry({"unconditional"});
        expect_refused_before_anything(r, {"[T] Running in [Unconditional] status, will restart regardless "}, c.reason,
                                       before);
        // Monitoring sees the failed run and why, as for any other error exit.
        const json status = json::parse(sb_.read("status.json"));
        const json errors = status.at("runs").at("unconditional").at("errors");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(Sandbox::mask_timestamps(errors[0].get<std::string>()),
                  "[T] ERROR: settings file " + path_ + " refused: " + c.reason);
    }
}

TEST_F(SettingsFileRun, FileThatIsNotARegularFileIsRefused) {
    const std::string regular = "it is not a regular file; put the settings in a regular file at " + path_;
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string reason;
    };
    const std::string target = sb_.root() + "/elsewhere.conf";
    const std::vector<Case> cases = {
        // Opened without blocking: a FIFO nobody writes to must not hold the run.
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }, regular},
        {"folder", [&] { ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0); }, regular},
        // Even to a file that would pass every check itself.
        {"symbolic link",
         [&] {
             write_file_atomic(target, "STACK_TIME_LIMIT=60\n", 0600);
             fs::create_symlink(target, path_);
         },
         "it is a symbolic link; put the settings in a regular file at " + path_},
    };
    const std::map<std::string, std::string> before = installation_before();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(path_, ec);
        ::unlink((sb_.install() + "/logs.txt").c_str());
        c.make();
        const EntryResult r = sb_.run_entry({"unconditional"});
        expect_refused_before_anything(r, {"[T] Running in [Unconditional] status, will restart regardless "}, c.reason,
                                       before);
    }
}

// Each kind of run that acts on the installation reads the file before its first step
// (a rollback would settle a killed swap, a protected run would read config.json);
// plan reads it too and says why on its error output. --version names it.
TEST_F(SettingsFileRun, EveryKindOfRunReadsItFirst) {
    write_settings("HOST_TOOL_TIME_LIMIT=600\nGRACE=10\n");
    const std::string reason = "line 2: unknown setting GRACE";
    const std::map<std::string, std::string> before = installation_before();
    const std::vector<std::pair<std::string, Lines>> runs = {
        {"conditional", {"[T] Running in [conditional] status "}},
        {"unconditional", {"[T] Running in [Unconditional] status, will restart regardless "}},
        {"protected", {}},
        {"rollback", {"[T] Running in [rollback] status, returning to the previous release "}},
    };
    for (const auto& [mode, first_lines] : runs) {
        SCOPED_TRACE(mode);
        ::unlink((sb_.install() + "/logs.txt").c_str());
        const EntryResult r = sb_.run_entry({mode});
        expect_refused_before_anything(r, first_lines, reason, before);
    }

    ::unlink((sb_.install() + "/logs.txt").c_str());
    ::unlink((sb_.install() + "/status.json").c_str());
    const EntryResult plan = sb_.run_entry({"plan"});
    EXPECT_EQ(plan.status, 1);
    EXPECT_EQ(plan.stdout_text, "");
    EXPECT_EQ(Sandbox::lines(Sandbox::mask_timestamps(plan.stderr_text)),
              Lines{"[T] ERROR: settings file " + path_ + " refused: " + reason + " "});
    EXPECT_TRUE(sb_.calls().empty());
    EXPECT_TRUE(svc_.requests().empty());
    EXPECT_EQ(file_tree(sb_.install()), before);

    const EntryResult version = sb_.run_entry({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(
        version.stdout_text.find("\nsettings file: " + path_ + " (refused, runs end with an error: " + reason + ")\n"),
        std::string::npos)
        << version.stdout_text;
}

TEST_F(SettingsFileRun, VersionSaysWhetherTheFileWasFound) {
    const EntryResult missing = sb_.run_entry({"--version"});
    EXPECT_NE(missing.stdout_text.find("\nsettings file: " + path_ + " (not found, built-in values in use)\n"),
              std::string::npos)
        << missing.stdout_text;
    write_settings("# nothing changed\n");
    const EntryResult found = sb_.run_entry({"--version"});
    EXPECT_NE(found.stdout_text.find("\nsettings file: " + path_ + " (found, in use)\n"), std::string::npos)
        << found.stdout_text;
    EXPECT_FALSE(sb_.exists("logs.txt"));
}

// Durations: the file's limit, not the one the run was started with, stops a hung pull.
TEST_F(SettingsFileRun, DurationFromTheFileLimitsTheChild) {
    // What the run would use without the file: long enough to tell the two apart.
    sb_.overrides()["IMAGE_PULL_TIME_LIMIT"] = 300 * 1000;
    sb_.add_rule(StubRule{.program = "docker", .args_prefix = {"pull"}, .sleep_ms = 3600 * 1000});
    write_settings("# a slow registry is no excuse for a hung pull\nIMAGE_PULL_TIME_LIMIT = 2\nCHILD_STOP_GRACE=1\n");
    const auto started = Clock::now();
    const EntryResult r = sb_.run_entry({"unconditional"});
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(120));
    EXPECT_EQ(r.status, 1) << r.log;
    const Lines lines = log_lines(r);
    ASSERT_GT(lines.size(), 10u);
    EXPECT_EQ(lines[10], "[T] settings file " + path_ + " sets IMAGE_PULL_TIME_LIMIT, CHILD_STOP_GRACE ");
    EXPECT_NE(r.log.find("did not end within its time limit of 2 s and was stopped"), std::string::npos) << r.log;
    EXPECT_TRUE(sb_.calls("sudo").empty()) << "the stack was touched";
}

// Bytes: the file's size limit cuts the package download off.
TEST_F(SettingsFileRun, SizeFromTheFileLimitsTheDownload) {
    const std::string large = sb_.root() + "/large.zip";
    write_file_atomic(large, std::string(2 << 20, 'z'), 0644);
    svc_.set("/replace_container_files", {.status = 200, .content_type = "application/zip", .body_file = large});
    write_settings("PACKAGE_SIZE_LIMIT=1048576\n");
    const EntryResult r = sb_.run_entry({"unconditional"});
    EXPECT_EQ(r.status, 1) << r.log;
    EXPECT_NE(r.log.find("the answer is larger than the size limit of 1048576 bytes"), std::string::npos) << r.log;
    EXPECT_TRUE(sb_.calls("sudo").empty()) << "the stack was touched";
    EXPECT_EQ(sb_.read("versions.json"), SCENARIO_INSTALLED_VERSIONS);
}

// Paths: the metrics file goes to the folder the file names.
TEST_F(SettingsFileRun, PathFromTheFileMovesTheMetricsFile) {
    const std::string started_with = sb_.overrides()["METRICS_TEXTFILE_DIRECTORY"].get<std::string>();
    const std::string from_file = sb_.root() + "/node exporter";
    fs::create_directories(started_with);
    fs::create_directories(from_file);
    write_settings("METRICS_TEXTFILE_DIRECTORY=" + from_file + "\n");
    // A rollback with no kept release: an error exit that reports, without Docker.
    const EntryResult r = sb_.run_entry({"rollback"});
    EXPECT_EQ(r.status, 1) << r.log;
    EXPECT_NE(r.log.find("no previous release is kept"), std::string::npos) << r.log;
    EXPECT_TRUE(path_exists(from_file + "/perform_installation.prom"));
    EXPECT_FALSE(path_exists(started_with + "/perform_installation.prom"));
}

}  // namespace
}  // namespace qvt::test
