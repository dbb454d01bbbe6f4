// The trust rule of programs run as root: each way a path breaks it is refused,
// naming what breaks it, and the descriptor checked is the program that runs.
#include "platform/trusted_program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/files.h"
#include "platform/process.h"
#include "support/trusted_folder.h"

namespace qvt::test {
namespace {

namespace fs = std::filesystem;

const std::string SCRIPT = "#!/bin/sh\necho checked\n";

// The refusal's text, or "" when the program opened.
std::string refusal(const std::string& path) {
    try {
        return open_trusted_program(path) ? "" : "missing";
    } catch (const UntrustedProgram& e) {
        return e.what();
    }
}

TEST(TrustedProgram, EachBreachOfTheRuleIsRefusedNamingIt) {
    struct Case {
        const char* name;
        std::function<std::string(const TrustedFolder&)> arrange;  // returns the path to check
        std::string refused;  // "" trusted; "missing"; else a part of the reason
    };
    const std::vector<Case> cases = {
        {"trusted", [](const TrustedFolder& t) { return t.write_program("bin/tool", SCRIPT); }, ""},
        {"missing file", [](const TrustedFolder& t) { return t.path() + "/bin/none"; }, "missing"},
        {"missing folder", [](const TrustedFolder& t) { return t.path() + "/none/tool"; }, "missing"},
        {"file writable by others",
         [](const TrustedFolder& t) { return t.write_program("bin/tool", SCRIPT, 0757); },
         "it is writable by group or others (mode 0757)"},
        {"file writable by group",
         [](const TrustedFolder& t) { return t.write_program("bin/tool", SCRIPT, 0775); },
         "it is writable by group or others (mode 0775)"},
        {"folder above writable by others",
         [](const TrustedFolder& t) {
             const std::string path = t.write_program("bin/tool", SCRIPT);
             ::chmod((t.path() + "/bin").c_str(), 0777);
             return path;
         },
         "/bin above it is writable by group or others (mode 0777)"},
        {"sticky folder above writable by others",
         [](const TrustedFolder& t) {
             const std::string path = t.write_program("bin/tool", SCRIPT);
             ::chmod((t.path() + "/bin").c_str(), 01777);
             return path;
         },
         "/bin above it is writable by group or others (mode 1777)"},
        {"below /tmp", [](const TrustedFolder&) { return std::string("/tmp/qvt-no-such-tool"); },
         "the folder /tmp above it is writable by group or others (mode 1777)"},
        {"file not root's",
         [](const TrustedFolder& t) {
             const std::string path = t.write_program("bin/tool", SCRIPT);
             EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
             return path;
         },
         "it is not owned by root"},
        {"folder not root's",
         [](const TrustedFolder& t) {
             const std::string path = t.write_program("bin/tool", SCRIPT);
             EXPECT_EQ(::chown((t.path() + "/bin").c_str(), 65534, 0), 0);
             return path;
         },
         "/bin above it is not owned by root"},
        {"file a link",
         [](const TrustedFolder& t) {
             t.write_program("bin/real", SCRIPT);
             fs::create_symlink(t.path() + "/bin/real", t.path() + "/bin/tool");
             return t.path() + "/bin/tool";
         },
         "it is a symbolic link"},
        {"folder a link",
         [](const TrustedFolder& t) {
             t.write_program("real/tool", SCRIPT);
             fs::create_directory_symlink(t.path() + "/real", t.path() + "/bin");
             return t.path() + "/bin/tool";
         },
         "/bin above it is a symbolic link"},
        {"not executable", [](const TrustedFolder& t) { return t.write_program("bin/tool", SCRIPT, 0644); },
         "it is not executable (mode 0644)"},
        {"a folder", [](const TrustedFolder& t) { return t.write_program("bin/tool/x", SCRIPT), t.path() + "/bin/tool"; },
         "it is not a regular file"},
        {"relative", [](const TrustedFolder&) { return std::string("bin/tool"); }, "it is not an absolute path"},
        {"dot dot",
         [](const TrustedFolder& t) { return t.write_program("bin/tool", SCRIPT), t.path() + "/bin/../bin/tool"; },
         "it holds a . or .. component"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TrustedFolder folder;
        const std::string path = c.arrange(folder);
        const std::string got = refusal(path);
        if (c.refused.empty() || c.refused == "missing")
            EXPECT_EQ(got, c.refused);
        else
            EXPECT_NE(got.find(c.refused), std::string::npos) << got;
    }
}

// The file that runs is the one checked, whatever stands at its path by then.
TEST(TrustedProgram, TheCheckedDescriptorIsWhatRuns) {
    const TrustedFolder folder;
    const std::string path = folder.write_program("bin/tool", SCRIPT);
    std::optional<TrustedProgram> program = open_trusted_program(path);
    ASSERT_TRUE(program);
    folder.write_program("bin/tool", "#!/bin/sh\necho exchanged\n");

    ProcessOptions options;
    options.program_fd = program->fd();
    const ProcessResult result = run_process({path}, options);
    EXPECT_TRUE(result.ok()) << result.err;
    EXPECT_EQ(result.out, "checked\n");
}

// A binary run from its descriptor gets the environment added on top of this
// process's, and its input (what it holds: the sandbox tests of the hooks).
TEST(TrustedProgram, ABinaryRunFromItsDescriptorGetsItsEnvironmentAndInput) {
    const TrustedFolder folder;
    const std::string path = folder.write_program("bin/sh", read_file("/bin/sh"));
    std::optional<TrustedProgram> program = open_trusted_program(path);
    ASSERT_TRUE(program);
    ProcessOptions options;
    options.program_fd = program->fd();
    options.stdin_data = "input\n";
    options.environment = {"QVT_FACT=one", "HOME=/replaced"};
    const ProcessResult result = run_process({path, "-c", "read line; echo \"$line $QVT_FACT $HOME\""}, options);
    EXPECT_TRUE(result.ok()) << result.err;
    EXPECT_EQ(result.out, "input one /replaced\n");
}

TEST(TrustedProgram, AProgramThatCannotStartIsAFailureOfTheCall) {
    const TrustedFolder folder;
    const std::string path = folder.write_program("bin/tool", "#!/nonexistent/interpreter\n");
    std::optional<TrustedProgram> program = open_trusted_program(path);
    ASSERT_TRUE(program);
    ProcessOptions options;
    options.program_fd = program->fd();
    EXPECT_THROW(run_process({path}, options), std::runtime_error);
}

}  // namespace
}  // namespace qvt::test
