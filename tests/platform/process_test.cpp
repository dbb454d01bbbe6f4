#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/files.h"

namespace qvt {
namespace {


TEST(Process, ArgumentsReachTheChildUnchangedWithoutAShell) {
    const std::vector<std::string> odd = {"a b",        "'q'", "\"dq\"",      "$(id)", "`x`",
                                          "; rm -rf /", "",    "line\nbreak", "ü€"};
    std::vector<std::string> argv = {"printf", "%s\\0"};
    argv.insert(argv.end(), odd.begin(), odd.end());
    const ProcessResult r = run_process(argv);
    ASSERT_EQ(r.exit_status, 0);
    std::string expected;
    for (const auto& a : odd) expected += a + std::string(1, '\0');
    EXPECT_EQ(r.out, expected);
}

TEST(Process, StandardInputIsWrittenExactlyAndClosed) {
    ProcessOptions o;
    o.stdin_data = std::string("pass word $x\n\0tail", 18);
    const ProcessResult r = run_process({"cat"}, o);
    EXPECT_EQ(r.out, *o.stdin_data);
    // Without stdin data the child reads end-of-file at once instead of waiting.
    EXPECT_EQ(run_process({"cat"}).out, "");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Each stream far beyond a pipe's buffer, interleaved, plus a large stdin.
    ProcessOptions o;
    o.stdin_data = std::string(1 << 20, 'i');
    const ProcessResult r = run_shell(
        "cat >/dev/null; i=0; while [ $i -lt 2000 ]; do echo oooooooooooooooooooooooooooooooooooooooooooooooooooooooo; "
        "echo eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee >&2; i=$((i+1)); done",
        o);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out.size(), 2000u * 57);
    EXPECT_EQ(r.err.size(), 2000u * 59);
}

TEST(Process, ExitStatusSignalAndStartFailure) {
    EXPECT_EQ(run_shell("exit 3").exit_status, 3);
    const ProcessResult killed = run_shell("kill -9 $$");
    EXPECT_EQ(killed.signal, 9);
    EXPECT_FALSE(killed.ok());
    EXPECT_THROW(run_process({"qvt-no-such-program-anywhere"}), std::runtime_error);
    try {
        run_process({"qvt-no-such-program-anywhere"});
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("qvt-no-such-program-anywhere"), std::string::npos);
    }
}

TEST(Process, WorkingFolderOfTheChildOnlyAndOutputModes) {
    const auto before = std::filesystem::current_path();
    ProcessOptions o;
    o.working_dir = "/tmp";
    EXPECT_EQ(run_process({"pwd"}, o).out, "/tmp\n");
    EXPECT_EQ(std::filesystem::current_path(), before);

    o.working_dir = "/qvt/no/such/folder";
    EXPECT_THROW(run_process({"pwd"}, o), std::runtime_error);

    ProcessOptions drop;
    drop.output = Output::Drop;
    const ProcessResult dropped = run_shell("echo hidden; echo hidden >&2", drop);
    EXPECT_EQ(dropped.out + dropped.err, "");
}

// A process as /proc shows it: "gone" (reaped), "zombie" (ended, not yet reaped) or
// "alive".
std::string process_state(const std::string& pid_text) {
    std::ifstream in("/proc/" + pid_text + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return "gone";
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return "gone";
    return stat[close + 2] == 'Z' ? "zombie" : "alive";
}

std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

class TimeLimited : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/qvt-process-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    ProcessOptions limited(int limit_ms, int grace_ms) const {
        ProcessOptions o;
        o.time_limit = TimeLimit{std::chrono::milliseconds(limit_ms), std::chrono::milliseconds(grace_ms)};
        return o;
    }
    std::string dir_;
};

TEST_F(TimeLimited, AChildThatEndsInTimeIsUnaffectedAndRunsInAGroupOfItsOwn) {
    // Field 5 of /proc/PID/stat is the process group.
    const std::string script = "echo $$; cut -d' ' -f5 /proc/$$/stat; exit 4";
    const ProcessResult limited_run = run_shell(script, limited(60000, 1000));
    EXPECT_FALSE(limited_run.timed_out);
    EXPECT_EQ(limited_run.exit_status, 4);
    const auto lines = [](const std::string& text) {
        const auto nl = text.find('\n');
        return std::make_pair(text.substr(0, nl), text.substr(nl + 1));
    };
    const auto [pid, group] = lines(limited_run.out);
    EXPECT_EQ(group, pid + "\n");

    // Without a limit the child stays in this process's group (a terminal's Ctrl-C
    // reaches it as before).
    const auto [pid2, group2] = lines(run_shell(script).out);
    EXPECT_EQ(group2, std::to_string(::getpgrp()) + "\n");
}

TEST_F(TimeLimited, ASleepingChildIsStoppedAtItsLimitAndReaped) {
    const std::string pid_file = dir_ + "/pid";
    const auto start = std::chrono::steady_clock::now();
    // Seconds of room for the shell to write its pid and line before it is stopped.
    const ProcessResult r = run_shell("echo $$ > '" + pid_file + "'; echo partial; exec sleep 60", limited(3000, 5000));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.out, "partial\n");  // what it wrote before it was stopped is kept
    EXPECT_LT(took, std::chrono::seconds(30));  // stopped at its limit, not after the sleep
    const std::string pid = first_line(pid_file);
    ASSERT_FALSE(pid.empty());
    EXPECT_EQ(process_state(pid), "gone");
    EXPECT_EQ(exit_text("sleep 60", r), "sleep 60 did not end within its time limit of 3 s and was stopped");
}

TEST_F(TimeLimited, AChildIgnoringSigtermIsKilledAfterTheGrace) {
    const std::string pid_file = dir_ + "/pid";
    const auto start = std::chrono::steady_clock::now();
    // Seconds of room for the shell to set its trap before SIGTERM comes.
    ProcessOptions o = limited(2000, 1500);
    o.output = Output::Drop;
    const ProcessResult r = run_shell("trap '' TERM; echo $$ > '" + pid_file + "'; while :; do sleep 0.05; done", o);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_GE(took, std::chrono::milliseconds(3500));  // the grace was granted
    EXPECT_LT(took, std::chrono::seconds(30));
    const std::string pid = first_line(pid_file);
    ASSERT_FALSE(pid.empty());
    EXPECT_EQ(process_state(pid), "gone");
}

TEST_F(TimeLimited, EveryProcessOfTheGroupIsStopped) {
    // Helpers the child started: one that ignores SIGTERM (killed once the child has
    // ended), and one that holds the output pipe after the child itself ended, which
    // would otherwise keep the call waiting for end-of-file forever.
    struct Case {
        const char* name;
        std::string script;
        bool child_ends_early;
    };
    const std::string helper_pid = dir_ + "/helper";
    const std::vector<Case> cases = {
        {"helper ignores SIGTERM", "(trap '' TERM; exec sleep 30) & echo $! > '" + helper_pid + "'; wait", false},
        {"helper holds the output", "sleep 30 & echo $! > '" + helper_pid + "'; exit 0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(helper_pid);
        const auto start = std::chrono::steady_clock::now();
        // Seconds of room for the helper to start and set its trap.
        const ProcessResult r = run_shell(c.script, limited(2000, 3000));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_TRUE(r.timed_out);
        if (c.child_ends_early) {
            EXPECT_EQ(r.exit_status, 0);
        }
        // Orphaned helpers belong to init once killed; it may not have reaped them yet.
        const std::string pid = first_line(helper_pid);
        ASSERT_FALSE(pid.empty());
        for (int i = 0; i < 1000 && process_state(pid) == "alive"; ++i) ::usleep(10000);
        EXPECT_NE(process_state(pid), "alive");
    }
}

TEST_F(TimeLimited, FailureTextsNameTheCommandAndWhatHappened) {
    ProcessResult exited;
    exited.exit_status = 2;
    EXPECT_EQ(exit_text("cp -r a b", exited), "cp -r a b ended with exit status 2");
    ProcessResult killed;
    killed.signal = 9;
    EXPECT_EQ(exit_text("docker pull x", killed), "docker pull x was ended by signal 9");
    ProcessResult late;
    late.timed_out = true;
    late.signal = SIGTERM;
    late.time_limit = std::chrono::minutes(60);
    EXPECT_EQ(exit_text("docker pull x", late),
              "docker pull x did not end within its time limit of 3600 s and was stopped");
}

}  // namespace
}  // namespace qvt
