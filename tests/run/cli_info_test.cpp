// --version and --help: answered on standard output without a run, and only when
// they are the only argument; every other argument list keeps the refusal path.
#include "run/cli_info.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "core/settings.h"
#include "support/file_tree.h"
#include "support/sandbox.h"
#include "version.h"

namespace qvt::test {
namespace {

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

std::string contents(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buffer[512];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    return text;
}

// A settings file that is not there: --version reads it and says so.
const std::string NO_SETTINGS_FILE = "/nonexistent-qvt-folder/perform_installation.conf";

TEST(CliInfo, AnswersOnlyASoleVersionOrHelpArgument) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> answer;  // nothing: the caller goes on with a run
    };
    const std::vector<Case> cases = {
        {{"--version"}, version_text(NO_SETTINGS_FILE)},
        {{"--help"}, help_text()},
        {{"--version", "extra"}, std::nullopt},
        {{"--help", "conditional"}, std::nullopt},
        {{"conditional", "--version"}, std::nullopt},
        {{"--help", "--version"}, std::nullopt},
        {{"--VERSION"}, std::nullopt},
        {{"-V"}, std::nullopt},
        {{"-h"}, std::nullopt},
        {{" --help"}, std::nullopt},
        {{"conditional"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        FilePtr out(std::tmpfile(), std::fclose), err(std::tmpfile(), std::fclose);
        ASSERT_TRUE(out && err);
        const std::optional<int> status = answer_info_request(c.args, NO_SETTINGS_FILE, out.get(), err.get());
        EXPECT_EQ(contents(err.get()), "");
        if (c.answer) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(contents(out.get()), *c.answer);
        } else {
            EXPECT_EQ(status, std::nullopt);
            EXPECT_EQ(contents(out.get()), "");
        }
    }
}

TEST(CliInfo, VersionNamesTheBuildAndTheConstantsTheRunUses) {
    const Settings s = Settings::defaults();
    const std::string text = version_text(NO_SETTINGS_FILE);
    EXPECT_EQ(text.substr(0, text.find('\n')), std::string("perform_installation ") + VERSION);
    for (const std::string& line : {"installation folder: " + s.DOCKER_PATH,
                                    "settings file: " + NO_SETTINGS_FILE + " (not found, built-in values in use)",
                                    "  CLOUD_DOMAIN=" + s.CLOUD_DOMAIN, "  AZURE_REGISTRY=" + s.AZURE_REGISTRY,
                                    "  GITLAB_REGISTRY=" + s.GITLAB_REGISTRY, "  ACME_EMAIL=" + s.ACME_EMAIL,
                                    "  ALLOWED_API_URL_PRODUCTION=" + s.ALLOWED_API_URLS.at(0),
                                    "  ALLOWED_API_URL_BETA=" + s.ALLOWED_API_URLS.at(1)}) {
        EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line;
    }
}

TEST(CliInfo, HelpNamesEveryRunModeAndTheManualPage) {
    const std::string text = help_text();
    for (const char* word : {"conditional", "unconditional", "protected", "rollback", "plan", "status", "--version",
                             "perform_installation(8)"})
        EXPECT_NE(text.find(word), std::string::npos) << word;
}

TEST(CliInfo, AnswerThatCannotBeWrittenEndsWithStatusOne) {
    // /dev/full fails every write with ENOSPC, as a full disk would.
    FilePtr out(std::fopen("/dev/full", "w"), std::fclose), err(std::tmpfile(), std::fclose);
    ASSERT_TRUE(out && err);
    EXPECT_EQ(answer_info_request({"--version"}, NO_SETTINGS_FILE, out.get(), err.get()), 1);
    EXPECT_EQ(contents(err.get()), "perform_installation: cannot write to standard output: No space left on device\n");
}

// Through the real entry in a child process.

TEST(CliInfoEntry, AnswersWithoutTouchingTheInstallationFolder) {
    for (const std::string arg : {"--version", "--help"}) {
        SCOPED_TRACE(arg);
        Sandbox sb;
        sb.write("config.json", "{}\n");
        const auto before = file_tree(sb.install());
        const EntryResult r = sb.run_entry({arg});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.stdout_text, arg == "--version" ? version_text(sb.overrides()["SETTINGS_FILE"]) : help_text());
        EXPECT_EQ(r.stderr_text, "");
        EXPECT_FALSE(sb.exists("logs.txt"));
        EXPECT_EQ(file_tree(sb.install()), before);
        EXPECT_TRUE(sb.calls().empty());
    }
}

TEST(CliInfoEntry, AnswersEvenWithoutAnInstallationFolder) {
    Sandbox sb;
    sb.overrides()["DOCKER_PATH"] = sb.root() + "/no-such-folder";
    const EntryResult r = sb.run_entry({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.stdout_text, version_text(sb.overrides()["SETTINGS_FILE"]));
    EXPECT_FALSE(sb.exists("../no-such-folder"));
}

TEST(CliInfoEntry, VersionOrHelpWithAnotherArgumentTakesTheUnsupportedPath) {
    const std::string dash = "[T] " + std::string(59, '-') + " ";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--version", "extra"}, {"--help", "conditional"}, {"--help", "--version"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Sandbox sb;
        const EntryResult r = sb.run_entry(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.stdout_text, "");
        std::vector<std::string> expected(4, dash);
        expected.push_back("[T] ---------[ Running quorvant Docker Update-System ]--------- ");
        expected.insert(expected.end(), 4, dash);
        expected.push_back("[T] error running quorvant Docker:  Unsupported behavior 👎");
        expected.push_back("[T] Exitting due to previous errors 💔 ");
        EXPECT_EQ(Sandbox::lines(Sandbox::mask_timestamps(r.log)), expected);
        EXPECT_TRUE(sb.calls().empty());
    }
}

TEST(CliInfoEntry, VersionAfterARunModeDoesNotStopTheRun) {
    // Further arguments are ignored: this is a conditional run, which here stops at
    // the missing versions.json.
    Sandbox sb;
    const EntryResult r = sb.run_entry({"conditional", "--version"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_NE(r.log.find("Running in [conditional] status"), std::string::npos) << r.log;
}

}  // namespace
}  // namespace qvt::test
