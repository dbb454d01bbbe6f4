// The entry through the real program path: run log, banner, dispatch, refusal,
// the lock against a second run, and the run log that cannot be opened.
#include "run/entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "support/sandbox.h"

namespace qvt::test {
namespace {

const std::string DASH = std::string(59, '-');

std::vector<std::string> banner() {
    std::vector<std::string> lines(4, "[T] " + DASH + " ");
    lines.push_back("[T] ---------[ Running quorvant Docker Update-System ]--------- ");
    for (int i = 0; i < 4; ++i) lines.push_back("[T] " + DASH + " ");
    return lines;
}

TEST(Entry, BannerLinesAre59Characters) {
    // The program's own banner, as a run writes it: nine lines whose message part is
    // 59 characters, the title in the middle.
    Sandbox sb;
    const EntryResult r = sb.run_entry({"nonsense"});
    const auto lines = Sandbox::lines(Sandbox::mask_timestamps(r.log));
    ASSERT_GE(lines.size(), 9u);
    for (size_t i = 0; i < 9; ++i) {
        SCOPED_TRACE(lines[i]);
        ASSERT_EQ(lines[i].substr(0, 4), "[T] ");
        ASSERT_EQ(lines[i].back(), ' ');
        const std::string message = lines[i].substr(4, lines[i].size() - 5);
        EXPECT_EQ(message.size(), 59u);
        EXPECT_EQ(message, i == 4 ? "---------[ Running quorvant Docker Update-System ]---------" : DASH);
    }
}

TEST(Entry, UnsupportedArgumentsRefusedAfterBannerKeepingEarlierLog) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"upgrade"}, {"Conditional"}, {" conditional"}, {"other", "protected"}, {""}};
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Sandbox sb;
        sb.write("logs.txt", "earlier run\n");
        const EntryResult r = sb.run_entry(args);
        EXPECT_EQ(r.status, 1);
        auto expected = std::vector<std::string>{"earlier run"};
        for (const auto& l : banner()) expected.push_back(l);
        expected.push_back("[T] error running quorvant Docker:  Unsupported behavior 👎");
        expected.push_back("[T] Exitting due to previous errors 💔 ");
        EXPECT_EQ(Sandbox::lines(Sandbox::mask_timestamps(r.log)), expected);
        EXPECT_TRUE(sb.calls().empty()) << "an unsupported run must not call anything";
    }
}

TEST(Entry, MissingInstallationFolderEndsWithStatusOneAndNothingLogged) {
    Sandbox sb;
    sb.overrides()["DOCKER_PATH"] = sb.root() + "/no-such-folder";
    const EntryResult r = sb.run_entry({"conditional"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.stderr_text.find("cannot open the run log"), std::string::npos) << r.stderr_text;
    EXPECT_FALSE(sb.exists("../no-such-folder"));
}

// The process holds the API key and passwords: a crash of any run, even one that
// cannot open its log, must not leave them in a core file.
TEST(Entry, CoreDumpsAreOffFromTheStart) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        qvt::Run run;
        run.settings.DOCKER_PATH = "/nonexistent-qvt-installation";
        const int status = perform_installation(run);
        rlimit core{};
        ::getrlimit(RLIMIT_CORE, &core);
        const bool off = core.rlim_cur == 0 && core.rlim_max == 0 && ::prctl(PR_GET_DUMPABLE) == 0;
        ::_exit(status == 1 && off ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Entry, SecondRunWhileLockIsHeldExitsWithoutTouchingAnything) {
    for (const char* mode : {"conditional", "rollback"}) {
        SCOPED_TRACE(mode);
        Sandbox sb;
        const int fd = ::open(sb.install().c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        const EntryResult r = sb.run_entry({mode});
        ::close(fd);
        EXPECT_EQ(r.status, 1);
        auto expected = banner();
        expected.push_back("[T] another run is already in progress, exiting ");
        expected.push_back("[T] Exitting due to previous errors 💔 ");
        EXPECT_EQ(Sandbox::lines(Sandbox::mask_timestamps(r.log)), expected);
        EXPECT_TRUE(sb.calls().empty());
    }
}

TEST(Entry, LockOfAKilledRunDoesNotBlockTheNextRun) {
    Sandbox sb;
    // A child takes the lock and is killed while holding it.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = ::open(sb.install().c_str(), O_RDONLY | O_DIRECTORY);
        ::flock(fd, LOCK_EX);
        ::pause();
        ::_exit(0);
    }
    // Wait until the child holds the lock; the test means nothing unless it did.
    const int probe = ::open(sb.install().c_str(), O_RDONLY | O_DIRECTORY);
    bool held = false;
    for (int i = 0; i < 500 && !held; ++i) {
        if (::flock(probe, LOCK_EX | LOCK_NB) == 0) {
            ::flock(probe, LOCK_UN);
            ::usleep(10000);
        } else {
            held = true;
        }
    }
    ::close(probe);
    ASSERT_TRUE(held) << "the child never took the lock";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const EntryResult r = sb.run_entry({"nonsense"});
    EXPECT_EQ(Sandbox::lines(Sandbox::mask_timestamps(r.log)).at(9),
              "[T] error running quorvant Docker:  Unsupported behavior 👎");
}

TEST(Entry, WritesNothingOutsideTheRunLog) {
    // Everything the program itself says goes to the run log, none of it to the
    // streams it was started with (cron would mail those).
    Sandbox sb;
    const EntryResult r = sb.run_entry({});
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, "");
}

TEST(Entry, GetArgsComparesOnlyTheFirstArgumentExactly) {
    qvt::Run run;
    run.args = {"conditional", "protected"};
    EXPECT_TRUE(get_args(run, "conditional"));
    EXPECT_FALSE(get_args(run, "protected"));
    run.args = {};
    EXPECT_FALSE(get_args(run, "conditional"));
}

}  // namespace
}  // namespace qvt::test
