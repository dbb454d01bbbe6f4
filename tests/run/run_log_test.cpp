#include "core/run_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>

#include <csignal>
#include <ctime>

#include "platform/files.h"
#include "run/exits.h"

namespace qvt {
namespace {


// A run whose log goes to a pipe we can read back, at a pinned local time.
class RunLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe(fds_), 0);
        run_.log.fd = fds_[1];
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        run_.log.now = [] { return std::time_t{1765843200 + 5 * 3600 + 7 * 60 + 9}; };  // 2025-12-16 05:07:09 UTC
    }
    void TearDown() override {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    std::string drain() {
        ::close(fds_[1]);
        fds_[1] = ::dup(fds_[0]);  // keep TearDown's close balanced
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
    qvt::Run run_;
    int fds_[2]{};
};

TEST_F(RunLogTest, LineFormsAndErrorListEntries) {
    struct Case {
        std::string message, unchecked, type, line, error_entry;
    } cases[] = {
        {"plain", "", "info", "[2025-12-16 05:07:09] plain \n", ""},
        {"failed", "boom", "error", "[2025-12-16 05:07:09] failed boom\n", "[2025-12-16 05:07:09] failed"},
        {"Unable to log errors: ", "timeout", "error", "[2025-12-16 05:07:09] Unable to log errors:  timeout\n",
         "[2025-12-16 05:07:09] Unable to log errors: "},
        {"can't \"x\"", "it's", "error", "[2025-12-16 05:07:09] can't \"x\" it's\n", "[2025-12-16 05:07:09] cant x"},
        {"ERROR: looks bad", "", "info", "[2025-12-16 05:07:09] ERROR: looks bad \n", ""},
        {"other type", "", "warning", "[2025-12-16 05:07:09] other type \n", ""},
        {"two\nlines ✅ \\", "x\ny", "error", "[2025-12-16 05:07:09] two\nlines ✅ \\ x\ny\n",
         "[2025-12-16 05:07:09] two\nlines ✅ \\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        qvt::Run run;
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        run.log.fd = fds[1];
        run.log.now = run_.log.now;
        log_message(run.log, c.message, c.unchecked, c.type);
        ::close(fds[1]);
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        ::close(fds[0]);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.line);
        if (c.error_entry.empty()) {
            EXPECT_TRUE(run.log.ERROR_LIST.empty());
        } else {
            EXPECT_EQ(run.log.ERROR_LIST, std::vector<std::string>{c.error_entry});
        }
    }
}

TEST(Timestamp, ZeroFilledFieldsAndMidnight) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 0;
    t.tm_min = 3;
    t.tm_sec = 9;
    EXPECT_EQ(format_timestamp(t), "2026-01-05 00:03:09");
    t.tm_year = 999 - 1900;  // the year is not zero-filled
    EXPECT_EQ(format_timestamp(t), "999-01-05 00:03:09");
}

TEST_F(RunLogTest, ExitsLogTheirLineAndThrowTheStatus) {
    log_message(run_.log, "first", "", "error");
    try {
        good_exit(run_);
        FAIL() << "good_exit returned";
    } catch (const RunExit& e) {
        EXPECT_EQ(e.status, 0);
    }
    try {
        bad_exit(run_);
        FAIL() << "bad_exit returned";
    } catch (const RunExit& e) {
        EXPECT_EQ(e.status, 1);
    }
    EXPECT_EQ(drain(),
              "[2025-12-16 05:07:09] first \n"
              "[2025-12-16 05:07:09] Process Completed | 1 exceptions logged \n"
              "[2025-12-16 05:07:09] Exitting due to previous errors 💔 \n");
}

TEST_F(RunLogTest, ExitIsNotCaughtByAStepsCatchOfAnyKind) {
    bool caught_by_step = false;
    EXPECT_THROW(
        {
            try {
                bad_exit(run_);
            } catch (const std::exception&) {
                caught_by_step = true;
            }
        },
        RunExit);
    EXPECT_FALSE(caught_by_step);
}

}  // namespace
}  // namespace qvt

namespace qvt {
namespace {

TEST(RunLog, LineIsInTheFileWhenTheProcessIsKilledRightAfter) {
    char path[] = "/tmp/qvt-log-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        qvt::Run run;
        run.log.fd = fd;
        log_message(run.log, "last words", "", "error");
        ::kill(::getpid(), SIGKILL);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string content = read_file(path);
    ::close(fd);
    ::unlink(path);
    EXPECT_NE(content.find("] last words \n"), std::string::npos);
}

}  // namespace
}  // namespace qvt
