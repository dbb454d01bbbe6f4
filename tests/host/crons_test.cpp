#include "host/crons.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/files.h"
#include "support/run_steps.h"
#include "support/sandbox.h"

namespace qvt {
namespace {

using namespace test;

using test::Sandbox;

// The seven jobs for the built-in installation folder, spelled out.
const std::string J1 = "30 23 * * * /root/Desktop/Quorvant-system/linux_updates/update.sh";
const std::string J2 = "@reboot sleep 5m && /root/Desktop/Quorvant-system/linux_updates/update.sh";
const std::string J3 = "0 */2 * * * /root/Desktop/Quorvant-system/linux_updates/health_checks.sh";
const std::string J4 = "*/5 * * * * /root/Desktop/Quorvant-system/linux_updates/check_for_releases.sh";
const std::string J5 = "36 0 * * * /root/Desktop/Quorvant-system/linux_updates/backup.sh";
const std::string J6 =
    "3 23 * * 0 cp /root/Desktop/Quorvant-system/logs.txt /root/Desktop/Quorvant-system/old-logs.txt && : > "
    "/root/Desktop/Quorvant-system/logs.txt";
const std::string J7 = "33 23 * * * docker image rm $(docker image ls -aq)";
const std::string ALL_LINES = J1 + "\n" + J2 + "\n" + J3 + "\n" + J4 + "\n" + J5 + "\n" + J6 + "\n" + J7 + "\n";
const std::string LIC = "alias lic='docker ps --format \"table {{.Names}}\t{{.Image}}\t{{.Status}}\"'";

TEST(Crons, CrontabTextsFromCurrentTable) {
    struct Case {
        const char* name;
        std::string before, after;
    } cases[] = {
        {"empty", "", "\n" + ALL_LINES + "\n"},
        {"after first install", "\n" + ALL_LINES + "\n", "\n" + ALL_LINES},
        {"stable", "\n" + ALL_LINES, "\n" + ALL_LINES},
        {"relative folder rewritten, duplicate kept once",
         "30 23 * * * ~/Desktop/Quorvant-system/linux_updates/update.sh\n" + J1 + "\n",
         J1 + "\n" + J2 + "\n" + J3 + "\n" + J4 + "\n" + J5 + "\n" + J6 + "\n" + J7 + "\n\n"},
        {"commented job counts as present", "#" + J1 + "\n",
         "#" + J1 + "\n" + J2 + "\n" + J3 + "\n" + J4 + "\n" + J5 + "\n" + J6 + "\n" + J7 + "\n\n"},
        {"foreign lines, blank runs halved per added job", "MAILTO=ops\n\n\n\n0 1 * * * /opt/foo\n\n\nbar\n",
         "MAILTO=ops\n0 1 * * * /opt/foo\nbar\n" + ALL_LINES + "\n"},
        {"job differing in spaces counts as absent",
         "30  23 * * * /root/Desktop/Quorvant-system/linux_updates/update.sh\n",
         "30  23 * * * /root/Desktop/Quorvant-system/linux_updates/update.sh\n" + ALL_LINES + "\n"},
        {"duplicates of a later job removed in place", J3 + "\nx\n" + J3 + "\n" + J3,
         J3 + "\nx\n" + J1 + "\n" + J2 + "\n" + J4 + "\n" + J5 + "\n" + J6 + "\n" + J7 + "\n\n"},
        {"CR LF line ends read as LF", "\r\n" + J1 + "\r\n",
         "\n" + J1 + "\n" + J2 + "\n" + J3 + "\n" + J4 + "\n" + J5 + "\n" + J6 + "\n" + J7 + "\n\n"},
    };
    const Settings settings = Settings::defaults();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(maintained_crontab(settings, c.before), c.after);
    }
}

// What a plan lists: exactly the job lines maintain_crons would append, the relative
// spelling of the folder counting as the job.
TEST(Crons, AddedLinesAreTheJobsTheTableLacks) {
    const Settings settings = Settings::defaults();
    struct Case {
        const char* name;
        std::string before;
        std::vector<std::string> added;
    } cases[] = {
        {"empty", "", {J1, J2, J3, J4, J5, J6, J7}},
        {"complete", ALL_LINES, {}},
        {"one by its relative folder, one foreign",
         "30 23 * * * ~/Desktop/Quorvant-system/linux_updates/update.sh\n" + J3 + "\n0 1 * * * /opt/foo\n",
         {J2, J4, J5, J6, J7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> added;
        maintained_crontab(settings, c.before, &added);
        EXPECT_EQ(added, c.added);
    }
}

TEST(Crons, MissingAliasesAreThoseNotInTheStartUpFile) {
    const Settings settings = Settings::defaults();
    const std::string qvtlogs = "alias qvtlogs='cat /root/Desktop/Quorvant-system/logs.txt'";
    EXPECT_EQ(missing_aliases(settings, ""), (std::vector<std::string>{qvtlogs, LIC}));
    EXPECT_EQ(missing_aliases(settings, "# rc\n" + qvtlogs + "\n"), (std::vector<std::string>{LIC}));
    EXPECT_EQ(missing_aliases(settings, LIC + "\n" + qvtlogs), (std::vector<std::string>{}));
}

TEST(Crons, RemoveDuplicateKeepsFirstWholeLineMatch) {
    struct Case {
        std::string text, line, expected;
    } cases[] = {
        {"a\nb\na\n", "a", "a\nb"},
        {"", "a", ""},
        {"\n\n", "a", "\n"},
        {"b\na\n\na\na", "a", "b\na\n"},
        {"A\na\n a\na ", "a", "A\na\n a\na "},
        {"xa\na\nax", "a", "xa\na\nax"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(remove_duplicate(c.text, c.line), c.expected);
    }
}

// A run whose log goes to a file in the sandbox.
struct LoggedRun {
    explicit LoggedRun(const Sandbox& sb) : log_path(sb.root() + "/run.log") {
        run.settings.DOCKER_PATH = sb.install();
        run.settings.DOCKER_PATH_RELATIVE = "~/install";
        run.log.fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
    ~LoggedRun() { ::close(run.log.fd); }
    std::string log() const { return Sandbox::mask_timestamps(read_file(log_path)); }
    std::string log_path;
    qvt::Run run;
};

TEST(Crons, MaintainCronsInstallsThroughCrontabAndStaysStable) {
    Sandbox sb;
    LoggedRun lr(sb);
    const std::string p = sb.install();
    const std::string jobs =
        "30 23 * * * " + p + "/linux_updates/update.sh\n@reboot sleep 5m && " + p +
        "/linux_updates/update.sh\n0 */2 * * * " + p + "/linux_updates/health_checks.sh\n*/5 * * * * " + p +
        "/linux_updates/check_for_releases.sh\n36 0 * * * " + p + "/linux_updates/backup.sh\n3 23 * * 0 cp " + p +
        "/logs.txt " + p + "/old-logs.txt && : > " + p + "/logs.txt\n" + J7 + "\n";

    // No crontab yet: `crontab -l` fails, which reads as the empty table.
    maintain_crons(lr.run);
    const std::string stub = sb.root() + "/stub/crontab.txt";
    EXPECT_EQ(read_file(stub), "\n" + jobs + "\n");
    maintain_crons(lr.run);
    EXPECT_EQ(read_file(stub), "\n" + jobs);
    maintain_crons(lr.run);
    EXPECT_EQ(read_file(stub), "\n" + jobs);

    const auto calls = sb.calls("crontab");
    ASSERT_EQ(calls.size(), 6u);
    for (size_t i = 0; i < calls.size(); i += 2) {
        EXPECT_EQ(calls[i].args, std::vector<std::string>{"-l"});
        EXPECT_EQ(calls[i + 1].args, std::vector<std::string>{"-"});
    }
    EXPECT_EQ(calls[5].stdin_data, "\n" + jobs);
    EXPECT_EQ(lr.log(), "");
    EXPECT_TRUE(lr.run.log.ERROR_LIST.empty());

    // The sandbox's own relative form of the folder is rewritten too.
    write_file_atomic(stub, "0 3 * * * ~/install/linux_updates/backup.sh\n", 0600);
    maintain_crons(lr.run);
    EXPECT_EQ(read_file(stub), "0 3 * * * " + p + "/linux_updates/backup.sh\n" + jobs + "\n");
}

TEST(Crons, MissingCrontabProgramIsLoggedAndTheRunGoesOn) {
    Sandbox sb;
    LoggedRun lr(sb);
    sb.remove_stub("crontab");
    maintain_crons(lr.run);
    EXPECT_EQ(lr.log(),
              "[T] ERROR happened while maintaining crons:  cannot start crontab: No such file or directory\n");
    ASSERT_EQ(lr.run.log.ERROR_LIST.size(), 1u);
    EXPECT_EQ(Sandbox::mask_timestamps(lr.run.log.ERROR_LIST[0]), "[T] ERROR happened while maintaining crons: ");
}

TEST(Crons, UnreadableCrontabIsLeftAloneAndAFailedInstallIsLogged) {
    // A listing that fails for another reason than a missing crontab must not be
    // taken for an empty table: installing over it would wipe foreign jobs.
    Sandbox sb;
    LoggedRun lr(sb);
    sb.add_rule({.program = "crontab", .args_prefix = {"-l"}, .stderr_text = "crontab: Permission denied\n", .exit_code = 1});
    maintain_crons(lr.run);
    EXPECT_EQ(lr.log(),
              "[T] ERROR happened while maintaining crons:  crontab -l ended with exit status 1; the crontab is left "
              "as it is\n");
    EXPECT_EQ(sb.calls("crontab").size(), 1u) << "nothing may be installed";

    Sandbox sb2;
    LoggedRun lr2(sb2);
    sb2.add_rule({.program = "crontab", .args_prefix = {"-"}, .stderr_text = "crontab: bad\n", .exit_code = 1});
    maintain_crons(lr2.run);
    EXPECT_EQ(lr2.log(), "[T] ERROR happened while maintaining crons:  crontab - ended with exit status 1\n");
    ASSERT_EQ(lr2.run.log.ERROR_LIST.size(), 1u);
}

TEST(Crons, AliasesAppendedOnlyWhenAbsent) {
    Sandbox sb;
    LoggedRun lr(sb);
    const std::string qvtlogs = "alias qvtlogs='cat " + sb.install() + "/logs.txt'";
    struct Case {
        const char* name;
        std::string before, after;
    } cases[] = {
        {"both missing", "export A=1\n", "export A=1\n\n" + qvtlogs + "\n\n" + LIC + "\n"},
        {"no final line feed", "export A=1", "export A=1\n" + qvtlogs + "\n\n" + LIC + "\n"},
        {"one inside a longer line", "# " + qvtlogs + " (old)\n", "# " + qvtlogs + " (old)\n\n" + LIC + "\n"},
        {"both present", LIC + qvtlogs, LIC + qvtlogs},
        {"lic with spaces instead of tabs is absent",
         "alias lic='docker ps --format \"table {{.Names}} {{.Image}} {{.Status}}\"'\n" + qvtlogs + "\n",
         "alias lic='docker ps --format \"table {{.Names}} {{.Image}} {{.Status}}\"'\n" + qvtlogs + "\n\n" + LIC +
             "\n"},
    };
    const std::string bashrc = sb.home() + "/.bashrc";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file_atomic(bashrc, c.before, 0640);
        add_aliases(lr.run);
        EXPECT_EQ(read_file(bashrc), c.after);
        add_aliases(lr.run);
        EXPECT_EQ(read_file(bashrc), c.after);
        struct stat st {};
        ASSERT_EQ(::stat(bashrc.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

TEST(Crons, MissingBashrcIsCreatedWithAliases) {
    Sandbox sb;
    LoggedRun lr(sb);
    const std::string bashrc = sb.home() + "/.bashrc";
    const mode_t old_mask = ::umask(077);
    add_aliases(lr.run);
    ::umask(old_mask);
    EXPECT_EQ(read_file(bashrc), "\nalias qvtlogs='cat " + sb.install() + "/logs.txt'\n\n" + LIC + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(bashrc.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(Crons, UnreadableBashrcThrows) {
    Sandbox sb;
    LoggedRun lr(sb);
    std::filesystem::create_directory(sb.home() + "/.bashrc");
    EXPECT_THROW(add_aliases(lr.run), std::runtime_error);
}

}  // namespace
}  // namespace qvt
