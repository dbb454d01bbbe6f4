#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace qvt {
namespace {


TEST(Process, ArgumentsReachTheChildUnchangedWithoutAShell) {
    const std::vector<std::string> odd = {"a b", "'q'", "\"dq\"", "$(id)", "`x`", "; rm -rf /", "", "line\nbreak", "ü€"};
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

}  // namespace
}  // namespace qvt
