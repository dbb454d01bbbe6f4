// The settings file in-process: what a line may say, the range of every setting (both
// ends), the checks on the file itself, the shipped text, and that no refusal ever
// repeats a value.
#include "config/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/files.h"
#include "support/log_capture.h"
#include "support/sandbox.h"

namespace qvt::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const std::string PATH = "/etc/perform_installation.conf";
const std::string SECRET = "s3cr3t-4411";
const std::string NOT_A_LINE = "not a setting line NAME=value (NAME: capital letters, digits and _)";

// The reason a text is refused for; empty when it is accepted.
std::string refusal(const std::string& text, std::span<const SettingRow> rows = setting_rows()) {
    try {
        parse_settings_text(text, PATH, Settings::defaults(), rows);
        return "";
    } catch (const SettingsFileRefused& e) {
        // The error line is the reason behind the file's name, nothing else.
        EXPECT_EQ(e.lines().size(), 1u);
        EXPECT_EQ(e.lines().at(0).message, "ERROR: settings file " + PATH + " refused: " + e.reason());
        EXPECT_TRUE(e.lines().at(0).error);
        return e.reason();
    }
}

TEST(SettingsFile, LinesCommentsAndBlanks) {
    const Settings defaults = Settings::defaults();
    const SettingsFromFile read = parse_settings_text(
        "# comment\n\n   \t\n  # indented comment = with an equals sign\nSTACK_TIME_LIMIT=30\n"
        "\t PACKAGE_SIZE_LIMIT =  2097152 \r\nMETRICS_TEXTFILE_DIRECTORY=/srv/node exporter/ textfile\n"
        "IMAGE_PULL_TIME_LIMIT=0007200",
        PATH, defaults);
    EXPECT_TRUE(read.found);
    EXPECT_EQ(read.settings.STACK_TIME_LIMIT, seconds(30));
    EXPECT_EQ(read.settings.PACKAGE_SIZE_LIMIT, 2097152);
    EXPECT_EQ(read.settings.METRICS_TEXTFILE_DIRECTORY, "/srv/node exporter/ textfile");
    EXPECT_EQ(read.settings.IMAGE_PULL_TIME_LIMIT, seconds(7200));
    EXPECT_EQ(read.names, (std::vector<std::string>{"STACK_TIME_LIMIT", "PACKAGE_SIZE_LIMIT",
                                                    "METRICS_TEXTFILE_DIRECTORY", "IMAGE_PULL_TIME_LIMIT"}));
    // What the file does not set keeps the value it was given.
    EXPECT_EQ(read.settings.DOCKER_CALL_TIME_LIMIT, defaults.DOCKER_CALL_TIME_LIMIT);
    EXPECT_EQ(read.settings.CHILD_STOP_GRACE, defaults.CHILD_STOP_GRACE);

    for (const std::string empty : {"", "\n", "# only a comment", "#STACK_TIME_LIMIT=1\n"}) {
        const SettingsFromFile none = parse_settings_text(empty, PATH, defaults);
        EXPECT_TRUE(none.names.empty());
        EXPECT_EQ(none.settings.STACK_TIME_LIMIT, defaults.STACK_TIME_LIMIT);
    }
}

TEST(SettingsFile, RefusedLinesNameTheLineAndTheSettingNeverTheValue) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {SECRET, "line 1: " + NOT_A_LINE},
        {"# a\n\nSTACK_TIME_LIMIT " + SECRET, "line 3: " + NOT_A_LINE},
        {"stack_time_limit=" + SECRET, "line 1: " + NOT_A_LINE},
        {"=" + SECRET, "line 1: " + NOT_A_LINE},
        {"1STACK=" + SECRET, "line 1: " + NOT_A_LINE},
        {"STACK TIME=" + SECRET, "line 1: " + NOT_A_LINE},
        {"STACK-TIME=" + SECRET, "line 1: " + NOT_A_LINE},
        {std::string(65, 'A') + "=" + SECRET, "line 1: " + NOT_A_LINE},
        {"export STACK_TIME_LIMIT=60", "line 1: " + NOT_A_LINE},
        {std::string("STACK_TIME_LIMIT\0=60", 20), "line 1: " + NOT_A_LINE},
        {"ALERT_URL=https://" + SECRET + "@hooks.example.com/", "line 1: unknown setting ALERT_URL"},
        {"NOTIFY_URL=http://" + SECRET + "@hooks.example.com/",
         "line 1: NOTIFY_URL must be empty, an https:// URL, or an http:// URL to a loopback address"},
        {"SETTINGS_FILE=/tmp/" + SECRET, "line 1: unknown setting SETTINGS_FILE"},
        {"DOCKER_PATH=/tmp/" + SECRET, "line 1: unknown setting DOCKER_PATH"},
        {"STACK_TIME_LIMIT=" + SECRET, "line 1: STACK_TIME_LIMIT must be whole seconds from 1 to 86400"},
        {"STACK_TIME_LIMIT=60 # one minute", "line 1: STACK_TIME_LIMIT must be whole seconds from 1 to 86400"},
        {"STACK_TIME_LIMIT=\"60\"", "line 1: STACK_TIME_LIMIT must be whole seconds from 1 to 86400"},
        {"STACK_TIME_LIMIT=-5", "line 1: STACK_TIME_LIMIT must be whole seconds from 1 to 86400"},
        {"STACK_TIME_LIMIT=+5", "line 1: STACK_TIME_LIMIT must be whole seconds from 1 to 86400"},
        {"STACK_TIME_LIMIT=5s", "line 1: STACK_TIME_LIMIT must be whole seconds from 1 to 86400"},
        {"STACK_TIME_LIMIT=1e3", "line 1: STACK_TIME_LIMIT must be whole seconds from 1 to 86400"},
        {"STACK_TIME_LIMIT=0x10", "line 1: STACK_TIME_LIMIT must be whole seconds from 1 to 86400"},
        {"STACK_TIME_LIMIT=60.5", "line 1: STACK_TIME_LIMIT must be whole seconds from 1 to 86400"},
        {"STACK_TIME_LIMIT=6 0", "line 1: STACK_TIME_LIMIT must be whole seconds from 1 to 86400"},
        {"STACK_TIME_LIMIT=", "line 1: STACK_TIME_LIMIT must be whole seconds from 1 to 86400"},
        {"STACK_TIME_LIMIT=99999999999999999999999", "line 1: STACK_TIME_LIMIT must be whole seconds from 1 to 86400"},
        {"PACKAGE_SIZE_LIMIT=4GiB",
         "line 1: PACKAGE_SIZE_LIMIT must be a whole number of bytes from 1048576 to "
         "1099511627776"},
        {"METRICS_TEXTFILE_DIRECTORY=",
         "line 1: METRICS_TEXTFILE_DIRECTORY must be an absolute path (UTF-8, no "
         "control characters, at most 4095 bytes)"},
        {"METRICS_TEXTFILE_DIRECTORY=var/" + SECRET,
         "line 1: METRICS_TEXTFILE_DIRECTORY must be an absolute path (UTF-8, no control characters, at most 4095 "
         "bytes)"},
        {"METRICS_TEXTFILE_DIRECTORY=/var/" + SECRET + "\x1b[2J",
         "line 1: METRICS_TEXTFILE_DIRECTORY must be an absolute path (UTF-8, no control characters, at most 4095 "
         "bytes)"},
        {"METRICS_TEXTFILE_DIRECTORY=/var/" + SECRET + "\xff",
         "line 1: METRICS_TEXTFILE_DIRECTORY must be an absolute path (UTF-8, no control characters, at most 4095 "
         "bytes)"},
        {"METRICS_TEXTFILE_DIRECTORY=/" + std::string(4095, 'a'),
         "line 1: METRICS_TEXTFILE_DIRECTORY must be an absolute path (UTF-8, no control characters, at most 4095 "
         "bytes)"},
        {"STACK_TIME_LIMIT=60\nIMAGE_PULL_TIME_LIMIT=60\n\n  STACK_TIME_LIMIT = 60",
         "line 4: STACK_TIME_LIMIT is set again (first on line 1)"},
        // The first refused line is the one named, however many follow.
        {"STACK_TIME_LIMIT=0\nBOGUS=1", "line 1: STACK_TIME_LIMIT must be whole seconds from 1 to 86400"},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text.substr(0, 80));
        EXPECT_EQ(refusal(text), reason);
    }
}

// The webhook URL: https anywhere, http only to this machine; a refusal never
// repeats the URL (it may hold a token).
TEST(SettingsFile, NotifyUrlForms) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"https://hooks.example/T0KEN", true},
        {"https://user:" + SECRET + "@hooks.example:8443/x?y=1", true},
        {"http://127.0.0.1:8080/hook", true},
        {"http://127.9.8.7/hook", true},
        {"http://localhost/hook", true},
        {"http://[::1]:9000/", true},
        {"http://hooks.example/" + SECRET, false},
        {"http://127.0.0.1.evil.example/", false},
        {"http://localhost.evil.example/", false},
        {"http://user@evil.example@127.0.0.1/", false},
        {"http://127.0.0.1@evil.example/", false},
        {"http://256.0.0.1/", false},
        {"ftp://hooks.example/", false},
        {"https://", false},
        {"https://hooks.example/a b", false},
        {"https://hooks.example/\x01", false},
        {"file:///etc/shadow", false},
    };
    for (const auto& [url, accepted] : cases) {
        SCOPED_TRACE(url);
        const std::string reason = refusal("NOTIFY_URL=" + url);
        if (accepted) {
            EXPECT_EQ(reason, "");
            EXPECT_EQ(parse_settings_text("NOTIFY_URL=" + url, PATH, Settings::defaults()).settings.NOTIFY_URL, url);
        } else {
            EXPECT_EQ(reason,
                      "line 1: NOTIFY_URL must be empty, an https:// URL, or an http:// URL to a loopback "
                      "address");
        }
    }
}

// Both ends of every range are accepted and one step beyond them is refused.
TEST(SettingsFile, RangeOfEverySetting) {
    struct Range {
        const char* name;
        std::int64_t min, max;
    };
    const std::vector<Range> ranges = {
        {"IMAGE_PULL_TIME_LIMIT", 1, 86400},
        {"STACK_TIME_LIMIT", 1, 86400},
        {"CONTAINER_EXEC_TIME_LIMIT", 1, 86400},
        {"DOCKER_CALL_TIME_LIMIT", 1, 86400},
        {"HOST_TOOL_TIME_LIMIT", 1, 86400},
        {"CHILD_STOP_GRACE", 1, 600},
        {"PACKAGE_DOWNLOAD_TIME_LIMIT", 1, 86400},
        {"PACKAGE_SIZE_LIMIT", 1048576, 1099511627776},
        {"HEALTH_GATE_TIMEOUT", 1, 86400},
        {"HEALTH_GATE_SETTLE", 1, 3600},
        {"PRE_UPDATE_BACKUP_KEEP", 1, 100},
        {"NOTIFY_TIME_LIMIT", 1, 600},
        {"NOTIFY_REPEAT", 0, 2592000},
        {"HOOK_TIME_LIMIT", 1, 86400},
    };
    for (const Range& r : ranges) {
        SCOPED_TRACE(r.name);
        const std::string name = r.name;
        for (const std::int64_t ok : {r.min, r.max}) {
            const SettingsFromFile read =
                parse_settings_text(name + "=" + std::to_string(ok), PATH, Settings::defaults());
            EXPECT_EQ(read.names, std::vector<std::string>{name});
            for (const SettingRow& row : setting_rows())
                if (row.name == name) {
                    EXPECT_EQ(value_text(row, read.settings), std::to_string(ok));
                }
        }
        for (const std::int64_t bad : {r.min - 1, r.max + 1})
            EXPECT_NE(refusal(name + "=" + std::to_string(bad)).find("line 1: " + name + " must be "),
                      std::string::npos);
    }
    EXPECT_EQ(refusal("METRICS_TEXTFILE_DIRECTORY=/" + std::string(4094, 'a')), "");
    EXPECT_EQ(refusal("METRICS_TEXTFILE_DIRECTORY=/var/lib/prométheus"), "");
    // A program: empty (none) or an absolute path, as a path is.
    for (const char* value : {"", "/usr/local/sbin/notify-mail"}) {
        EXPECT_EQ(refusal(std::string("NOTIFY_COMMAND=") + value), "") << value;
        EXPECT_EQ(parse_settings_text(std::string("NOTIFY_COMMAND=") + value, PATH, Settings::defaults())
                      .settings.NOTIFY_COMMAND,
                  value);
    }
    for (const std::string& value : std::vector<std::string>{"notify-mail", "/usr/bin/notify\x1b[2J", "/" + std::string(4095, 'a')})
        EXPECT_EQ(refusal("NOTIFY_COMMAND=" + value),
                  "line 1: NOTIFY_COMMAND must be empty, or an absolute path (UTF-8, no control characters, at most "
                  "4095 bytes)");
    // The gate's words, and nothing else.
    for (const char* word : {"off", "report", "rollback"})
        EXPECT_EQ(refusal(std::string("HEALTH_GATE=") + word), "") << word;
    for (const char* word : {"off", "on"}) EXPECT_EQ(refusal(std::string("PRE_UPDATE_BACKUP=") + word), "") << word;
    EXPECT_NE(refusal("PRE_UPDATE_BACKUP=yes").find("line 1: PRE_UPDATE_BACKUP must be one of off, on"),
              std::string::npos);
    EXPECT_NE(refusal("HEALTH_GATE=Rollback").find("line 1: HEALTH_GATE must be one of off, report, rollback"),
              std::string::npos);
    // Every setting of the table is covered above or is a path.
    for (const SettingRow& row : setting_rows()) {
        bool listed = row.kind == SettingKind::path || row.kind == SettingKind::url ||
                      row.kind == SettingKind::program ||
                      std::string(row.name) == "HEALTH_GATE" || std::string(row.name) == "PRE_UPDATE_BACKUP";
        for (const Range& r : ranges) listed = listed || std::string(r.name) == row.name;
        EXPECT_TRUE(listed) << row.name << " has no range test";
    }
}

// The kind later settings take their words from (a mode such as off/report/rollback):
// the word's index reaches the member, any other text is refused with the words.
std::size_t g_chosen = 99;
const char* const GATE_WORDS[] = {"off", "report", "rollback"};
const SettingRow CHOICE_ROWS[] = {
    {"TEST_GATE", SettingKind::choice,
     ChoiceMember{[](Settings&, std::size_t i) { g_chosen = i; }, [](const Settings&) { return g_chosen; }}, 0, 0,
     GATE_WORDS, "a test choice"},
};

TEST(SettingsFile, ChoiceKind) {
    for (std::size_t i = 0; i < 3; ++i) {
        g_chosen = 99;
        parse_settings_text(std::string("TEST_GATE=") + GATE_WORDS[i], PATH, Settings::defaults(), CHOICE_ROWS);
        EXPECT_EQ(g_chosen, i);
        EXPECT_EQ(value_text(CHOICE_ROWS[0], Settings::defaults()), GATE_WORDS[i]);
    }
    for (const std::string bad : {"Report", "", "on", "rollback2", "1"})
        EXPECT_EQ(refusal("TEST_GATE=" + bad, CHOICE_ROWS), "line 1: TEST_GATE must be one of off, report, rollback");
}

// ---- The file itself ---------------------------------------------------------------

class SettingsFileOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        settings_.SETTINGS_FILE = sb_.root() + "/perform_installation.conf";
        settings_.STACK_TIME_LIMIT = seconds(77);
    }
    void write(const std::string& text, mode_t mode = 0600) const {
        write_file_atomic(settings_.SETTINGS_FILE, text, 0600);
        ASSERT_EQ(::chmod(settings_.SETTINGS_FILE.c_str(), mode), 0);
    }
    // The reason the file is refused for, and that nothing was applied; empty when it
    // is read.
    std::string refused() {
        LoggedRun lr(sb_);
        lr.run.settings = settings_;
        try {
            apply_settings_file(lr.run.settings, lr.run.log);
            return "";
        } catch (const SettingsFileRefused& e) {
            EXPECT_EQ(lr.run.settings.STACK_TIME_LIMIT, seconds(77)) << "a refused file changed a setting";
            EXPECT_EQ(lr.text(), "");
            return e.reason();
        }
    }

    Sandbox sb_;
    Settings settings_ = Settings::defaults();
};

TEST_F(SettingsFileOnDisk, MissingFileKeepsTheBuiltInValues) {
    EXPECT_FALSE(read_settings_file(settings_).found);
    settings_.SETTINGS_FILE = sb_.root() + "/no-such-folder/perform_installation.conf";
    const SettingsFromFile read = read_settings_file(settings_);
    EXPECT_FALSE(read.found);
    EXPECT_EQ(read.settings.STACK_TIME_LIMIT, seconds(77));
}

TEST_F(SettingsFileOnDisk, OnlyARootFileThatGroupAndOthersCannotUseIsRead) {
    const std::string path = settings_.SETTINGS_FILE;
    const std::string chmod = ", group and others must neither read nor write it; make it 0600: chmod 600 " + path;
    const struct {
        mode_t mode;
        uid_t owner;
        std::string reason;  // empty: read
    } cases[] = {
        {0600, 0, ""},
        {0400, 0, ""},
        {0200, 0, ""},
        {0000, 0, ""},
        {0644, 0, "its mode is 0644" + chmod},
        {0640, 0, "its mode is 0640" + chmod},
        {0620, 0, "its mode is 0620" + chmod},
        {0610, 0, "its mode is 0610" + chmod},
        {0604, 0, "its mode is 0604" + chmod},
        {0602, 0, "its mode is 0602" + chmod},
        {0601, 0, "its mode is 0601" + chmod},
        {0700, 0, "its mode is 0700" + chmod},
        {04600, 0, "its mode is 4600" + chmod},
        {0666, 0, "its mode is 0666" + chmod},
        {0600, 65534, "it is not owned by root; make root its owner: chown root " + path},
        {0400, 1000, "it is not owned by root; make root its owner: chown root " + path},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " owner " + std::to_string(c.owner));
        write("STACK_TIME_LIMIT=60\n", c.mode);
        if (c.owner != 0) {
            ASSERT_EQ(::chown(path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        }
        EXPECT_EQ(refused(), c.reason);
        if (c.reason.empty()) {
            EXPECT_EQ(read_settings_file(settings_).settings.STACK_TIME_LIMIT, seconds(60));
        }
    }
}

TEST_F(SettingsFileOnDisk, NotARegularFileOrTooLargeIsRefused) {
    const std::string path = settings_.SETTINGS_FILE;
    const std::string regular = "put the settings in a regular file at " + path;
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(refused(), "it is not a regular file; " + regular);
    ::unlink(path.c_str());
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(refused(), "it is not a regular file; " + regular);
    ::rmdir(path.c_str());
    // A link is refused even when it is root's and points at a file that passes.
    const std::string target = sb_.root() + "/target.conf";
    write_file_atomic(target, "STACK_TIME_LIMIT=60\n", 0600);
    fs::create_symlink(target, path);
    EXPECT_EQ(refused(), "it is a symbolic link; " + regular);
    ::unlink(path.c_str());
    fs::create_symlink(sb_.root() + "/dangling", path);
    EXPECT_EQ(refused(), "it is a symbolic link; " + regular);
    ::unlink(path.c_str());

    // Up to the limit of comment lines is read, one byte more is refused.
    std::string text = "STACK_TIME_LIMIT=60\n";
    text += std::string(SETTINGS_FILE_MAX_BYTES - text.size() - 1, '#') + "\n";
    ASSERT_EQ(text.size(), SETTINGS_FILE_MAX_BYTES);
    write(text);
    EXPECT_EQ(refused(), "");
    write(text + "#");
    EXPECT_EQ(refused(), "it is larger than 65536 bytes");
}

TEST_F(SettingsFileOnDisk, AppliedFileNamesWhatItSetsInTheRunLog) {
    const struct {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"# all at their built-in values\n", {}},
        {"STACK_TIME_LIMIT=60\nMETRICS_TEXTFILE_DIRECTORY=/srv/" + SECRET + "\n",
         {"[T] settings file " + settings_.SETTINGS_FILE + " sets STACK_TIME_LIMIT, METRICS_TEXTFILE_DIRECTORY "}},
    };
    for (const auto& c : cases) {
        write(c.text);
        LoggedRun lr(sb_);
        lr.run.settings = settings_;
        apply_settings_file(lr.run.settings, lr.run.log);
        EXPECT_EQ(lr.lines(), c.lines);
        EXPECT_EQ(lr.text().find(SECRET), std::string::npos);
        EXPECT_EQ(lr.run.settings.STACK_TIME_LIMIT, c.lines.empty() ? seconds(77) : seconds(60));
    }
}

// ---- The file the package ships ------------------------------------------------------

TEST(SettingsFile, ShippedTextListsEverySettingAtItsBuiltInValue) {
    const Settings defaults = Settings::defaults();
    const std::string text = settings_file_text(defaults);
    // As shipped it changes nothing.
    EXPECT_TRUE(parse_settings_text(text, PATH, defaults).names.empty());

    // With every setting uncommented it gives the built-in values back, over settings
    // that differ in each of them.
    Settings other = defaults;
    for (const SettingRow& row : setting_rows()) {
        const std::string bound =
            std::to_string(row.min) == value_text(row, defaults) ? std::to_string(row.max) : std::to_string(row.min);
        std::string different = row.kind == SettingKind::path      ? "/elsewhere"
                                : row.kind == SettingKind::url     ? "https://hooks.example/x"
                                : row.kind == SettingKind::program ? "/usr/local/sbin/notify"
                                                                   : bound;
        // A choice: a word other than the built-in one.
        if (row.kind == SettingKind::choice) different = row.words[value_text(row, defaults) == row.words[0] ? 1 : 0];
        ASSERT_NE(different, value_text(row, defaults)) << row.name;
        other = parse_settings_text(row.name + std::string("=") + different, PATH, other).settings;
    }
    std::string uncommented;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        EXPECT_LE(line.size(), 80u) << line;
        for (const SettingRow& row : setting_rows())
            if (line.rfind(std::string("#") + row.name + "=", 0) == 0) line.erase(0, 1);
        uncommented += line + "\n";
    }
    const SettingsFromFile read = parse_settings_text(uncommented, PATH, other);
    std::vector<std::string> all;
    for (const SettingRow& row : setting_rows()) {
        all.push_back(row.name);
        EXPECT_EQ(value_text(row, read.settings), value_text(row, defaults)) << row.name;
    }
    EXPECT_EQ(read.names, all);
}

// The README's settings table names every setting with what it accepts and its
// built-in value, as the program has them.
TEST(SettingsFile, ReadmeTableMatchesTheTable) {
    std::ifstream in(std::string(QVT_TEST_SOURCE_DIR) + "/../README.md");
    std::stringstream readme;
    readme << in.rdbuf();
    const Settings defaults = Settings::defaults();
    for (const SettingRow& row : setting_rows()) {
        const std::string cells =
            "| `" + std::string(row.name) + "` | " + accepted_values(row) + " | `" + value_text(row, defaults) + "` |";
        EXPECT_NE(readme.str().find(cells), std::string::npos) << cells;
    }
}

}  // namespace
}  // namespace qvt::test
