// The status document and its two texts: status.json read back member by member,
// the metrics text exactly, and Prometheus's own checker over it.
#include "status/status_document.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "support/promtool.h"

namespace qvt {
namespace {

StatusDocument full_document() {
    StatusDocument s;
    s.runs["conditional"] =
        RunRecord{1765800000, 1765800012, 12.3456, 1, {"[2025-12-15 12:00:05] ERROR: pull failed"}, 1765700000};
    s.runs["protected"] = RunRecord{1765790000, 1765790040, 40, 0, {}, 1765790040};
    s.installed_versions = Json::parse(
        R"({"infrastructure_version": "1.0", "update_client_version": 2.5, "BET": "2025.2", "FET": "f\"1\\x",
            "DVT": "d\nnew", "update_type": "release"})");
    s.offered_versions = Json::parse(R"({"BET": "2025.3"})");
    s.last_deploy = DeployRecord{"unconditional", 1765780000, 7.25, std::nullopt};
    s.update_pending = true;
    s.hold_active = false;
    return s;
}

StatusDocument round_trip(const StatusDocument& s) {
    return status_from_json(Json::parse(status_json_text(s)));
}

TEST(StatusDocument, ReadsBackWhatItWrites) {
    StatusDocument s = full_document();
    s.runs["conditional"].duration_seconds = 12.346;  // written to the millisecond
    EXPECT_EQ(round_trip(s), s);
    EXPECT_EQ(round_trip(StatusDocument{}), StatusDocument{});
}

TEST(StatusDocument, JsonTextHoldsTheFactsAndNothingElse) {
    const std::string text = status_json_text(full_document());
    EXPECT_EQ(text.back(), '\n');
    const Json value = Json::parse(text);
    EXPECT_EQ(value["runs"]["conditional"],
              Json::parse(R"({"started": 1765800000, "ended": 1765800012, "duration_seconds": 12.346,
                              "exit_status": 1, "error_count": 1,
                              "errors": ["[2025-12-15 12:00:05] ERROR: pull failed"], "last_success": 1765700000})"));
    EXPECT_EQ(value["last_deploy"], Json::parse(R"({"run": "unconditional", "time": 1765780000,
                                                   "stack_down_seconds": 7.25})"));
    EXPECT_EQ(value["update_pending"], true);
    EXPECT_EQ(value["hold_active"], false);
    EXPECT_EQ(value.size(), 6u);
}

TEST(StatusDocument, ErrorLineThatIsNotUtf8IsWrittenWithAReplacementCharacter) {
    StatusDocument s;
    s.runs["conditional"].errors = {"[T] cannot copy /srv/\xff\xfe"};
    const StatusDocument read = round_trip(s);
    EXPECT_EQ(read.runs.at("conditional").errors,
              std::vector<std::string>{"[T] cannot copy /srv/\xEF\xBF\xBD\xEF\xBF\xBD"});
}

TEST(StatusDocument, MonitoredVersionsKeepShortScalarsOfTheComparedMembers) {
    const Json versions =
        Json::parse(R"({"notes": "x", "BET": "b", "FET": ")" + std::string(257, '9') +
                    R"(", "DVT": {"nested": 1}, "update_type": null, "infrastructure_version": 1.5})");
    // In the order the restart decision compares them.
    EXPECT_EQ(monitored_versions(versions), Json::parse(R"({"BET": "b", "infrastructure_version": 1.5,
                                                            "update_type": null})"));
    EXPECT_EQ(monitored_versions(Json::array()), Json());
    // What it keeps is what the reader takes back.
    StatusDocument s;
    s.installed_versions = monitored_versions(versions);
    EXPECT_EQ(round_trip(s), s);
}

TEST(StatusDocument, MetricsTextIsExact) {
    const std::string expected =
        "# HELP perform_installation_last_run_timestamp_seconds When the last run of this kind ended, in seconds "
        "since the epoch.\n"
        "# TYPE perform_installation_last_run_timestamp_seconds gauge\n"
        "perform_installation_last_run_timestamp_seconds{run=\"conditional\"} 1765800012\n"
        "perform_installation_last_run_timestamp_seconds{run=\"protected\"} 1765790040\n"
        "# HELP perform_installation_last_success_timestamp_seconds When the last run of this kind ended with exit "
        "status 0 and no error line (0: never).\n"
        "# TYPE perform_installation_last_success_timestamp_seconds gauge\n"
        "perform_installation_last_success_timestamp_seconds{run=\"conditional\"} 1765700000\n"
        "perform_installation_last_success_timestamp_seconds{run=\"protected\"} 1765790040\n"
        "# HELP perform_installation_last_run_duration_seconds How long the last run of this kind took.\n"
        "# TYPE perform_installation_last_run_duration_seconds gauge\n"
        "perform_installation_last_run_duration_seconds{run=\"conditional\"} 12.346\n"
        "perform_installation_last_run_duration_seconds{run=\"protected\"} 40\n"
        "# HELP perform_installation_last_run_exit_status Exit status of the last run of this kind.\n"
        "# TYPE perform_installation_last_run_exit_status gauge\n"
        "perform_installation_last_run_exit_status{run=\"conditional\"} 1\n"
        "perform_installation_last_run_exit_status{run=\"protected\"} 0\n"
        "# HELP perform_installation_last_run_errors Error lines the last run of this kind logged.\n"
        "# TYPE perform_installation_last_run_errors gauge\n"
        "perform_installation_last_run_errors{run=\"conditional\"} 1\n"
        "perform_installation_last_run_errors{run=\"protected\"} 0\n"
        "# HELP perform_installation_last_deploy_timestamp_seconds When the stack-up call of the last deploy or "
        "rollback ended, whether or not the stack came up, in seconds since the epoch.\n"
        "# TYPE perform_installation_last_deploy_timestamp_seconds gauge\n"
        "perform_installation_last_deploy_timestamp_seconds 1765780000\n"
        "# HELP perform_installation_stack_down_seconds How long the server stack was down in the last deploy or "
        "rollback (stack down to stack up).\n"
        "# TYPE perform_installation_stack_down_seconds gauge\n"
        "perform_installation_stack_down_seconds 7.25\n"
        "# HELP perform_installation_update_pending 1 when the update service offers versions that no deploy has "
        "put in place.\n"
        "# TYPE perform_installation_update_pending gauge\n"
        "perform_installation_update_pending 1\n"
        "# HELP perform_installation_hold_active 1 when a rollback holds the release it rolled back from.\n"
        "# TYPE perform_installation_hold_active gauge\n"
        "perform_installation_hold_active 0\n"
        "# HELP perform_installation_release_info The installed versions, as labels; the value is always 1.\n"
        "# TYPE perform_installation_release_info gauge\n"
        "perform_installation_release_info{infrastructure_version=\"1.0\",update_client_version=\"2.5\","
        "bet=\"2025.2\",fet=\"f\\\"1\\\\x\",dvt=\"d\\nnew\",update_type=\"release\"} 1\n";
    EXPECT_EQ(metrics_text(full_document()), expected);
}

TEST(StatusDocument, MetricsWithoutFactsLeaveTheirMetricOut) {
    EXPECT_EQ(metrics_text(StatusDocument{}),
              "# HELP perform_installation_update_pending 1 when the update service offers versions that no deploy "
              "has put in place.\n"
              "# TYPE perform_installation_update_pending gauge\n"
              "perform_installation_update_pending 0\n"
              "# HELP perform_installation_hold_active 1 when a rollback holds the release it rolled back from.\n"
              "# TYPE perform_installation_hold_active gauge\n"
              "perform_installation_hold_active 0\n");
}

TEST(StatusDocument, LabelValuesAreEscapedAsTheTextFormatRequires) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain 1.0", "plain 1.0"},    {"a\\b", "a\\\\b"},         {"say \"x\"", "say \\\"x\\\""},
        {"two\nlines", "two\\nlines"}, {"tab\there", "tab\there"}, {"Grüße ✅", "Grüße ✅"},
    };
    for (const auto& [raw, escaped] : cases) EXPECT_EQ(escape_label_value(raw), escaped) << raw;
}

TEST(StatusDocument, PromtoolAcceptsEveryMetricsText) {
    QVT_SKIP_WITHOUT_PROMTOOL();
    StatusDocument odd = full_document();
    odd.installed_versions = Json::parse(R"({"BET": "a\\\"b\nc{}=,", "FET": 5, "DVT": true, "update_type": null})");
    odd.runs.erase("protected");
    odd.last_deploy.reset();
    for (const StatusDocument& s : {full_document(), StatusDocument{}, odd}) {
        const std::string text = metrics_text(s);
        EXPECT_EQ(test::promtool_metrics_problems(text), "") << text;
    }
}

// Documents that are not what status_json_text writes: each is refused with a reason
// that never repeats the file's content.
TEST(StatusDocument, RefusesEverythingItDidNotWrite) {
    StatusDocument with_gate = full_document();
    with_gate.last_gate = GateRecord{"failed", 1765800100, "conditional", 42.125, {"backend"}};
    with_gate.last_backup = BackupRecord{1765800050, 4096, "/mnt/database/backup/pre-update/20251215T120050Z"};
    const Json good = Json::parse(status_json_text(with_gate));
    struct Case {
        const char* name;
        std::function<void(Json&)> spoil;
    };
    const std::vector<Case> cases = {
        {"not an object", [](Json& j) { j = Json::array({"SECRET"}); }},
        {"runs missing", [](Json& j) { j.erase("runs"); }},
        {"runs a list", [](Json& j) { j["runs"] = Json::array(); }},
        {"unknown kind", [](Json& j) { j["runs"]["SECRET"] = j["runs"]["conditional"]; }},
        {"started a text", [](Json& j) { j["runs"]["conditional"]["started"] = "SECRET"; }},
        {"started negative", [](Json& j) { j["runs"]["conditional"]["started"] = -1; }},
        {"started fractional", [](Json& j) { j["runs"]["conditional"]["started"] = 1.5; }},
        {"duration negative", [](Json& j) { j["runs"]["conditional"]["duration_seconds"] = -0.5; }},
        {"exit status 300", [](Json& j) { j["runs"]["conditional"]["exit_status"] = 300; }},
        {"errors not texts", [](Json& j) { j["runs"]["conditional"]["errors"] = Json::array({1}); }},
        {"error count wrong", [](Json& j) { j["runs"]["conditional"]["error_count"] = 7; }},
        {"last success a text", [](Json& j) { j["runs"]["conditional"]["last_success"] = "SECRET"; }},
        {"versions nested",
         [](Json& j) {
             j["installed_versions"]["BET"] = Json::object({{"SECRET", 1}});
         }},
        {"versions a text", [](Json& j) { j["offered_versions"] = "SECRET"; }},
        {"version too long", [](Json& j) { j["offered_versions"]["BET"] = std::string(300, 'S'); }},
        {"deploy run unknown", [](Json& j) { j["last_deploy"]["run"] = "SECRET"; }},
        {"deploy time missing", [](Json& j) { j["last_deploy"].erase("time"); }},
        {"pending a number", [](Json& j) { j["update_pending"] = 1; }},
        {"hold missing", [](Json& j) { j.erase("hold_active"); }},
        {"gate a list", [](Json& j) { j["last_gate"] = Json::array({"SECRET"}); }},
        {"gate result unknown", [](Json& j) { j["last_gate"]["result"] = "SECRET"; }},
        {"gate result missing", [](Json& j) { j["last_gate"].erase("result"); }},
        {"gate run unknown", [](Json& j) { j["last_gate"]["run"] = "SECRET"; }},
        {"gate time negative", [](Json& j) { j["last_gate"]["time"] = -5; }},
        {"gate duration a text", [](Json& j) { j["last_gate"]["duration_seconds"] = "SECRET"; }},
        {"gate services a text", [](Json& j) { j["last_gate"]["failing_services"] = "SECRET"; }},
        {"gate services not texts", [](Json& j) { j["last_gate"]["failing_services"] = Json::array({1}); }},
        {"gate services missing", [](Json& j) { j["last_gate"].erase("failing_services"); }},
        {"rollback count a text", [](Json& j) { j["automatic_rollbacks"] = "SECRET"; }},
        {"rollback count negative", [](Json& j) { j["automatic_rollbacks"] = -1; }},
        {"rollback window a text", [](Json& j) { j["last_deploy"]["rollback_stack_down_seconds"] = "SECRET"; }},
        {"backup null", [](Json& j) { j["last_pre_update_backup"] = nullptr; }},
        {"backup a text", [](Json& j) { j["last_pre_update_backup"] = "SECRET"; }},
        {"backup time negative", [](Json& j) { j["last_pre_update_backup"]["time"] = -1; }},
        {"backup bytes negative", [](Json& j) { j["last_pre_update_backup"]["bytes"] = -4096; }},
        {"backup bytes fractional", [](Json& j) { j["last_pre_update_backup"]["bytes"] = 1.5; }},
        {"backup bytes missing", [](Json& j) { j["last_pre_update_backup"].erase("bytes"); }},
        {"backup folder a number", [](Json& j) { j["last_pre_update_backup"]["folder"] = 7; }},
        {"backup folder relative", [](Json& j) { j["last_pre_update_backup"]["folder"] = "SECRET/x"; }},
        {"backup folder missing", [](Json& j) { j["last_pre_update_backup"].erase("folder"); }},
    };
    for (const Case& c : cases) {
        Json spoiled = good;
        c.spoil(spoiled);
        try {
            status_from_json(spoiled);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

// The health gate's member: written only once a gate has run (JsonTextHoldsTheFacts...
// holds a file without it to exactly the members it had before) and read back as
// written; RefusesEverythingItDidNotWrite refuses it in any other form.
TEST(StatusDocument, LastGateIsReadBackAsWritten) {
    StatusDocument s = full_document();
    s.runs["conditional"].duration_seconds = 12.346;  // written to the millisecond
    for (const char* result : {"passed", "failed", "rolled_back", "rollback_failed"}) {
        s.last_gate = GateRecord{result, 1765800100, "conditional", 42.125, {"backend", "frontend"}};
        EXPECT_EQ(round_trip(s), s) << result;
    }
    const Json value = Json::parse(status_json_text(s));
    EXPECT_EQ(value["last_gate"], Json::parse(R"({"result": "rollback_failed", "time": 1765800100, "run": "conditional",
                                                 "duration_seconds": 42.125, "failing_services": ["backend", "frontend"]})"));
    Json null_gate = value;
    null_gate["last_gate"] = nullptr;
    EXPECT_EQ(status_from_json(null_gate).last_gate, std::nullopt);
}

// After an automatic rollback: the count and the second down window are read back as
// written, and the gate's metrics follow the facts (and only appear with them).
TEST(StatusDocument, AutomaticRollbackFactsAndGateMetrics) {
    StatusDocument s = full_document();
    s.runs["conditional"].duration_seconds = 12.346;
    s.last_gate = GateRecord{"rolled_back", 1765800100, "conditional", 42.125, {"backend"}};
    s.automatic_rollbacks = 3;
    s.last_deploy->rollback_stack_down_seconds = 5.5;
    EXPECT_EQ(round_trip(s), s);
    const std::string text = metrics_text(s);
    for (const char* sample :
         {"\nperform_installation_stack_down_seconds 7.25\n",
          "\nperform_installation_rollback_stack_down_seconds 5.5\n", "\nperform_installation_health_gate_passed 0\n",
          "\nperform_installation_health_gate_result{result=\"rolled_back\"} 1\n",
          "\nperform_installation_health_gate_duration_seconds 42.125\n",
          "\n# TYPE perform_installation_health_gate_rollbacks_total counter\n"
          "perform_installation_health_gate_rollbacks_total 3\n"})
        EXPECT_NE(text.find(sample), std::string::npos) << sample << text;
    s.last_gate->result = "passed";
    EXPECT_NE(metrics_text(s).find("\nperform_installation_health_gate_passed 1\n"), std::string::npos);
    if (test::have_promtool()) {
        EXPECT_EQ(test::promtool_metrics_problems(metrics_text(s)), "");
    }
    EXPECT_EQ(metrics_text(full_document()).find("health_gate"), std::string::npos);
}

// The last pre-update backup: written only once one has been verified (so a file of an
// installation without the backup keeps its members, JsonTextHoldsTheFacts...), read
// back as written, and its three metrics appear with it and only with it.
TEST(StatusDocument, LastBackupIsReadBackAndGivesItsMetrics) {
    StatusDocument s = full_document();
    s.runs["conditional"].duration_seconds = 12.346;
    s.last_backup = BackupRecord{1765800050, 5000000000ULL, "/mnt/data base/\"b\"\\k/pre-update/20251215T120050Z"};
    EXPECT_EQ(round_trip(s), s);
    EXPECT_EQ(Json::parse(status_json_text(s))["last_pre_update_backup"],
              Json::parse(R"({"time": 1765800050, "bytes": 5000000000,
                              "folder": "/mnt/data base/\"b\"\\k/pre-update/20251215T120050Z"})"));
    const std::string text = metrics_text(s);
    for (const char* sample :
         {"\n# TYPE perform_installation_pre_update_backup_timestamp_seconds gauge\n"
          "perform_installation_pre_update_backup_timestamp_seconds 1765800050\n",
          "\n# TYPE perform_installation_pre_update_backup_bytes gauge\n"
          "perform_installation_pre_update_backup_bytes 5000000000\n",
          "\nperform_installation_pre_update_backup_info{folder=\"/mnt/data base/\\\"b\\\"\\\\k/pre-update/"
          "20251215T120050Z\"} 1\n"})
        EXPECT_NE(text.find(sample), std::string::npos) << sample << text;
    if (test::have_promtool()) {
        EXPECT_EQ(test::promtool_metrics_problems(text), "");
    }
    EXPECT_EQ(metrics_text(full_document()).find("backup"), std::string::npos);
    EXPECT_FALSE(Json::parse(status_json_text(full_document())).contains("last_pre_update_backup"));
}

TEST(StatusDocument, ReportedRunsAreTheFourThatTakeTheLock) {
    for (const char* kind : {"conditional", "unconditional", "protected", "rollback"})
        EXPECT_TRUE(is_reported_run(kind));
    for (const char* kind : {"-", "plan", "Conditional", ""}) EXPECT_FALSE(is_reported_run(kind)) << kind;
}

}  // namespace
}  // namespace qvt

namespace qvt {
namespace {

// The example rules shipped in the package: valid for Prometheus, and each alert
// fires on the series it watches and not before its time (alert_rules_test.yml).
TEST(ShippedAlertRules, PassPromtoolCheckAndFireAsDescribed) {
    QVT_SKIP_WITHOUT_PROMTOOL();
    const std::string rules = std::string(QVT_TEST_SOURCE_DIR) + "/../packaging/perform_installation.rules.yml";
    const ProcessResult check = run_process({test::PROMTOOL, "check", "rules", rules});
    EXPECT_TRUE(check.ok()) << check.out << check.err;

    char folder[] = "/tmp/qvt-rules-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    std::string scenario = read_file(std::string(QVT_TEST_SOURCE_DIR) + "/status/alert_rules_test.yml");
    scenario.replace(scenario.find("RULES_FILE"), 10, rules);
    const std::string scenario_path = std::string(folder) + "/alert_rules_test.yml";
    write_file_atomic(scenario_path, scenario, 0644);
    const ProcessResult test = run_process({test::PROMTOOL, "test", "rules", scenario_path});
    std::filesystem::remove_all(folder);
    EXPECT_TRUE(test.ok()) << test.out << test.err;
}

}  // namespace
}  // namespace qvt
