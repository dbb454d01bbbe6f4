// What `perform_installation status` prints, from documents of every shape: whole texts
// compared, times in UTC at a pinned moment.
#include "status/status_text.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace qvt {
namespace {

// 2025-12-15 12:00:00 UTC.
constexpr std::int64_t NOW = 1765800000;

class StatusText : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        if (saved_tz_)
            ::setenv("TZ", saved_tz_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

    std::optional<std::string> saved_tz_;
};

StatusDocument deployed() {
    StatusDocument s;
    s.runs["unconditional"] = RunRecord{NOW - 3700, NOW - 3640, 60.004, 0, {}, NOW - 3640};
    s.installed_versions = Json::parse(
        R"({"infrastructure_version": "1.0", "update_client_version": 2.5, "BET": "b2", "FET": "f1",
            "DVT": "d1", "update_type": null})");
    s.offered_versions = s.installed_versions;
    s.last_deploy = DeployRecord{"unconditional", NOW - 3650, 7.254, std::nullopt};
    return s;
}

TEST_F(StatusText, ADeployThatWentWell) {
    EXPECT_EQ(status_text(deployed(), NOW),
              "The last run of every kind succeeded.\n"
              "\n"
              "Last runs:\n"
              "  unconditional:    ended 2025-12-15 10:59:20 (1 h 0 min ago), took 60.00 s: succeeded\n"
              "\n"
              "Installed versions: infrastructure_version 1.0, update_client_version 2.5, BET b2, FET f1, DVT d1, "
              "update_type null\n"
              "Offered versions:   infrastructure_version 1.0, update_client_version 2.5, BET b2, FET f1, DVT d1, "
              "update_type null\n"
              "Update pending:     no\n"
              "Hold:               no\n"
              "Last deploy:        unconditional run, stack up again 2025-12-15 10:59:10 (1 h 0 min ago), down for "
              "7.25 s\n"
              "Last health gate:   none recorded\n");
}

TEST_F(StatusText, FailedRunsWithTheirErrorLinesAHoldAndAnAutomaticRollback) {
    StatusDocument s = deployed();
    s.runs["conditional"] = RunRecord{NOW - 200,
                                      NOW - 90,
                                      110.5,
                                      1,
                                      {"[2025-12-15 11:58:20] ERROR: health gate failed: backend exited with code 1",
                                       "[2025-12-15 11:58:30] rolled back\x1b[2J to the kept release"},
                                      NOW - 2 * 86400 - 3 * 3600};
    s.runs["protected"] =
        RunRecord{NOW - 30, NOW - 5, 25, 0, {"[2025-12-15 11:59:40] Unable to run docker compose up"}, std::nullopt};
    s.offered_versions["BET"] = "b3";
    s.update_pending = false;
    s.hold_active = true;
    s.last_deploy = DeployRecord{"conditional", NOW - 100, 3.5, std::nullopt};
    s.last_gate = GateRecord{"rolled_back", NOW - 95, "conditional", 42.25, {"backend", "frontend"}};
    EXPECT_EQ(status_text(s, NOW),
              "The last conditional and protected runs did not succeed.\n"
              "\n"
              "Last runs:\n"
              "  conditional:      ended 2025-12-15 11:58:30 (1 min ago), took 110.50 s: did not succeed (exit "
              "status 1, 2 error lines)\n"
              "                    last success 2025-12-13 09:00:00 (2 d 3 h ago)\n"
              "                    [2025-12-15 11:58:20] ERROR: health gate failed: backend exited with code 1\n"
              "                    [2025-12-15 11:58:30] rolled back [2J to the kept release\n"
              "  protected:        ended 2025-12-15 11:59:55 (5 s ago), took 25.00 s: did not succeed (exit status 0, "
              "1 error line)\n"
              "                    no success recorded\n"
              "                    [2025-12-15 11:59:40] Unable to run docker compose up\n"
              "  unconditional:    ended 2025-12-15 10:59:20 (1 h 0 min ago), took 60.00 s: succeeded\n"
              "\n"
              "Installed versions: infrastructure_version 1.0, update_client_version 2.5, BET b2, FET f1, DVT d1, "
              "update_type null\n"
              "Offered versions:   infrastructure_version 1.0, update_client_version 2.5, BET b3, FET f1, DVT d1, "
              "update_type null\n"
              "Update pending:     no\n"
              "Hold:               yes, conditional runs skip the release a rollback left until another is offered\n"
              "Last deploy:        conditional run, stack up again 2025-12-15 11:58:20 (1 min ago), down for 3.50 s\n"
              "Last health gate:   failed, the kept release was put back (conditional run, ended 2025-12-15 11:58:25 "
              "(1 min ago), took 42.25 s); failing: backend, frontend\n");
}

TEST_F(StatusText, EachGateResultAndWhatIsNotKnownYet) {
    StatusDocument s;
    s.runs["rollback"] = RunRecord{NOW - 10, NOW - 1, 9, 0, {}, NOW - 1};
    s.update_pending = true;
    const std::string common =
        "The last run of every kind succeeded.\n"
        "\n"
        "Last runs:\n"
        "  rollback:         ended 2025-12-15 11:59:59 (1 s ago), took 9.00 s: succeeded\n"
        "\n"
        "Installed versions: not known\n"
        "Offered versions:   not known\n"
        "Update pending:     yes, the offered versions are not installed\n"
        "Hold:               no\n"
        "Last deploy:        none recorded\n"
        "Last health gate:   ";
    const std::vector<std::pair<std::optional<GateRecord>, std::string>> gates = {
        {std::nullopt, "none recorded"},
        {GateRecord{"passed", NOW - 2, "rollback", 31, {}},
         "passed (rollback run, ended 2025-12-15 11:59:58 (2 s ago), took 31.00 s)"},
        {GateRecord{"failed", NOW - 2, "rollback", 300, {"proxy"}},
         "failed (rollback run, ended 2025-12-15 11:59:58 (2 s ago), took 300.00 s); failing: proxy"},
        {GateRecord{"rollback_failed", NOW - 2, "unconditional", 60, {"backend"}},
         "failed, and putting the kept release back did not give a healthy one (unconditional run, ended "
         "2025-12-15 11:59:58 (2 s ago), took 60.00 s); failing: backend"},
    };
    for (const auto& [gate, line] : gates) {
        s.last_gate = gate;
        EXPECT_EQ(status_text(s, NOW), common + line + "\n");
    }
    EXPECT_EQ(status_text(StatusDocument{}, NOW).substr(0, 25), "No run is recorded yet.\n\n");
}

// A line for the last pre-update backup only where one was made (the texts above
// have none), its folder shown without control characters.
TEST_F(StatusText, TheLastBackupWhereThereIsOne) {
    StatusDocument s = deployed();
    s.last_backup = BackupRecord{NOW - 3700, 123456, "/mnt/db\x1b[2J/backup/pre-update/20251215T105820Z"};
    EXPECT_EQ(status_text(s, NOW), status_text(deployed(), NOW) +
                                       "Last backup:        /mnt/db [2J/backup/pre-update/20251215T105820Z, 123456 "
                                       "bytes, 2025-12-15 10:58:20 (1 h 1 min ago)\n");
}

TEST(StatusVerdict, EveryLastRunMustHaveExitedZeroWithoutAnErrorLine) {
    struct Case {
        const char* name;
        std::vector<RunRecord> runs;
        bool succeeded;
    };
    const RunRecord ok{1, 2, 1, 0, {}, 2};
    const RunRecord failed{1, 2, 1, 1, {"[T] ERROR"}, std::nullopt};
    const RunRecord exit_one_no_line{1, 2, 1, 1, {}, std::nullopt};
    const RunRecord exit_zero_with_line{1, 2, 1, 0, {"[T] Unable to run docker compose up -d (server)"}, 1};
    const std::vector<Case> cases = {
        {"none recorded", {}, true},
        {"one success", {ok}, true},
        {"all successes", {ok, ok, ok, ok}, true},
        {"one failed among successes", {ok, failed, ok}, false},
        {"exit status 1 without a line", {exit_one_no_line}, false},
        {"exit status 0 with an error line", {ok, exit_zero_with_line}, false},
    };
    const char* kinds[] = {"conditional", "unconditional", "protected", "rollback"};
    for (const Case& c : cases) {
        StatusDocument s;
        for (size_t i = 0; i < c.runs.size(); ++i) s.runs[kinds[i]] = c.runs[i];
        EXPECT_EQ(every_last_run_succeeded(s), c.succeeded) << c.name;
    }
}

TEST(StatusVerdict, AgesAreShortAndNeverNegative) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "0 s ago"},          {59, "59 s ago"},
        {60, "1 min ago"},       {3599, "59 min ago"},
        {3600, "1 h 0 min ago"}, {86399, "23 h 59 min ago"},
        {86400, "1 d 0 h ago"},  {400 * 86400 + 7200, "400 d 2 h ago"},
        {-1, "in the future"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(age_text(seconds), text) << seconds;
}

}  // namespace
}  // namespace qvt
