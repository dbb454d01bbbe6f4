// The manual page as built: clean for the manual-page tools, and in step with the
// program it describes (its cron jobs, version and deployment constants).
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "config/registry_credentials.h"
#include "config/settings_file.h"
#include "core/settings.h"
#include "host/crons.h"
#include "platform/process.h"
#include "run/cli_info.h"
#include "version.h"

namespace qvt::test {
namespace {

const std::string PAGE = QVT_MAN_PAGE_ROFF;

// The page as plain text, one long line per paragraph, bold and underline removed.
std::string rendered() {
    const ProcessResult r = run_process({"mandoc", "-T", "ascii", "-O", "width=250", PAGE});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::string text;
    for (size_t i = 0; i < r.out.size(); ++i) {
        // Overstrike: "X\bX" is bold, "_\bX" underlined; keep the last character.
        if (i + 2 < r.out.size() && r.out[i + 1] == '\b') continue;
        if (r.out[i] == '\b') continue;
        text += r.out[i];
    }
    return text;
}

std::vector<std::string> lines_between(const std::string& text, const std::string& from, const std::string& to) {
    std::vector<std::string> out;
    std::istringstream in(text);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line == from)
            inside = true;
        else if (line == to)
            break;
        else if (inside)
            out.push_back(line);
    }
    return out;
}

TEST(ManPage, CleanForManMandocAndLexgrog) {
    const ProcessResult man = run_process({"man", "--warnings", "-l", PAGE});
    EXPECT_EQ(man.exit_status, 0);
    EXPECT_EQ(man.err, "");

    // scdoc writes a paragraph macro after every heading and before every list
    // item; mandoc notes each as redundant. Anything else it says is a fault.
    const ProcessResult lint = run_process({"mandoc", "-T", "lint", "-W", "warning", PAGE});
    std::istringstream messages(lint.out + lint.err);
    for (std::string line; std::getline(messages, line);)
        if (line.find("skipping paragraph macro") == std::string::npos) ADD_FAILURE() << line;

    const ProcessResult whatis = run_process({"lexgrog", PAGE});
    EXPECT_EQ(whatis.exit_status, 0);
    EXPECT_EQ(whatis.out, PAGE + ": \"perform_installation - keep an on-premise quorvant installation up to date\"\n");
}

TEST(ManPage, CronJobsAreTheOnesTheProgramMaintains) {
    // The jobs are the literal lines, indented deeper than the prose around them.
    const std::vector<std::string> section = lines_between(rendered(), "CRON JOBS", "EXIT STATUS");
    size_t prose_indent = std::string::npos;
    for (const std::string& line : section) prose_indent = std::min(prose_indent, line.find_first_not_of(' '));
    std::vector<std::string> shown;
    for (const std::string& line : section) {
        const size_t start = line.find_first_not_of(' ');
        if (start != std::string::npos && start > prose_indent) shown.push_back(line.substr(start));
    }
    std::vector<std::string> expected;
    for (const CronJob& job : cron_jobs(Settings::defaults())) expected.push_back(job.cronjob);
    EXPECT_EQ(shown, expected);
}

TEST(ManPage, SynopsisHasEveryUsageLineOfHelp) {
    std::vector<std::string> synopsis;
    for (const std::string& line : lines_between(rendered(), "SYNOPSIS", "DESCRIPTION")) {
        const size_t start = line.find_first_not_of(' ');
        if (start != std::string::npos) synopsis.push_back(line.substr(start));
    }
    std::vector<std::string> usage;
    std::istringstream help(help_text());
    for (std::string line; std::getline(help, line) && !line.empty();)
        usage.push_back(line.substr(line.find("perform_installation")));
    EXPECT_EQ(synopsis, usage);
}

TEST(ManPage, NamesThisBuildsVersionFolderAndConstants) {
    const std::string text = rendered();
    const Settings s = Settings::defaults();
    for (const std::string& value : {std::string("perform_installation ") + VERSION, s.DOCKER_PATH, s.CLOUD_DOMAIN,
                                     s.AZURE_REGISTRY, s.GITLAB_REGISTRY, s.ACME_EMAIL, s.ALLOWED_API_URLS.at(0),
                                     s.ALLOWED_API_URLS.at(1), std::string(REGISTRY_CREDENTIALS_FILE)})
        EXPECT_NE(text.find(value), std::string::npos) << value;
}

// Every setting of the table, in its order, with what it accepts and its built-in
// value as the program has them; nothing else is listed as a setting.
TEST(ManPage, SettingsAreTheOnesTheFileAccepts) {
    const std::vector<std::string> section = lines_between(rendered(), "SETTINGS", "DEPLOYMENT CONSTANTS");
    std::vector<std::string> terms, expected_terms;
    std::vector<std::string> descriptions, expected_descriptions;
    for (size_t i = 0; i < section.size(); ++i) {
        const std::string line = section[i].substr(std::min(section[i].size(), section[i].find_first_not_of(' ')));
        const size_t equals = line.find('=');
        if (equals == std::string::npos || line.find(' ') < equals || line.empty() || line[0] < 'A' || line[0] > 'Z')
            continue;
        terms.push_back(line.substr(0, equals));
        if (i + 1 < section.size()) descriptions.push_back(section[i + 1]);
    }
    const Settings defaults = Settings::defaults();
    for (const SettingRow& row : setting_rows()) {
        expected_terms.push_back(row.name);
        const std::string value = value_text(row, defaults);
        expected_descriptions.push_back(accepted_values(row) + ", built-in " + (value.empty() ? "empty" : value));
    }
    EXPECT_EQ(terms, expected_terms);
    ASSERT_EQ(descriptions.size(), expected_descriptions.size());
    for (size_t i = 0; i < descriptions.size(); ++i)
        EXPECT_NE(descriptions[i].find(expected_descriptions[i]), std::string::npos) << descriptions[i];
}

}  // namespace
}  // namespace qvt::test
