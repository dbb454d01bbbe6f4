// The health gate through the real entry in a sandbox, the docker stand-in playing
// the containers' states over the polls: which states pass and fail it, what a
// failure does in report and in rollback mode, and that a gate that is off adds no
// call. Short settle and timeout values come from the settings file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "deploy_files/compose_images.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/deploy_scenario.h"
#include "support/file_tree.h"
#include "support/played_containers.h"
#include "support/sandbox.h"
#include "support/trusted_folder.h"
#include "support/update_service_stub.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::EntryResult;
using test::file_tree;
using test::inspect_answer;
using test::PlayedContainer;
using test::Sandbox;
using test::StubAnswer;
using test::StubRule;
using test::UpdateServiceStub;
using Tree = std::map<std::string, std::string>;

// A state every container of the stack is in during one poll.
struct State {
    std::string status = "running";
    std::optional<std::string> health{};
    int exit_code = 0;
    int restart_count = 0;
};

const State HEALTHY{"running", "healthy"};
const State STARTING{"running", "starting"};
const State UNHEALTHY{"running", "unhealthy"};
const State RESTARTING{"restarting", std::nullopt, 1, 3};
const State EXITED{"exited", std::nullopt, 137};
const State NO_HEALTHCHECK{"running", std::nullopt};

// Release A deployed with the gate off (no settings file); B is offered next.
class HealthGate : public ::testing::Test {
public:
    void SetUp() override {
        test::set_up_deploy_scenario(sb_, svc_);
        sb_.set_rules(base_rules());
        fs::create_directories(textfile());
        settings_path_ = sb_.overrides()["SETTINGS_FILE"].get<std::string>();
        offer("A");
        const EntryResult a = sb_.run_entry({"unconditional"});
        ASSERT_EQ(a.status, 0) << a.log;
        versions_a_ = sb_.read("versions.json");
        tree_a_ = file_tree(sb_.install() + "/server");
        for (const auto& [service, container] : compose_container_names(sb_.read("server/compose.yaml")))
            containers_.push_back(container);
        ASSERT_FALSE(containers_.empty());
        // With the gate off nothing is inspected.
        EXPECT_TRUE(inspect_calls().empty());
        snapshot_ = sb_.root() + "/snapshot";
        ASSERT_TRUE(run_process({"/bin/cp", "-a", sb_.install(), snapshot_}).ok());
        offer("B");
    }

    std::vector<StubRule> base_rules() const {
        return {StubRule{.program = "docker", .args_prefix = {"ps"}, .stdout_text = "Up 2 minutes\n"},
                StubRule{.program = "7z", .unpack_from = sb_.root() + "/unpacked"}};
    }
    void offer(const std::string& release) { svc_.set("/get_versions", {.status = 200, .body = test::release_offer(release)}); }
    std::string textfile() const { return sb_.root() + "/textfile"; }

    // Back to A deployed (B offered), the calls and requests so far forgotten.
    void restore() {
        ASSERT_TRUE(run_process({"/bin/rm", "-rf", sb_.install()}).ok());
        ASSERT_TRUE(run_process({"/bin/cp", "-a", snapshot_, sb_.install()}).ok());
        sb_.clear_calls();
        reports_before_ = svc_.requests("/record_error").size();
    }
    // Error reports since the last restore().
    size_t error_reports() const { return svc_.requests("/record_error").size() - reports_before_; }

    void gate_settings(const std::string& mode, int timeout = 4, int settle = 2) const {
        write_file_atomic(settings_path_,
                          "HEALTH_GATE=" + mode + "\nHEALTH_GATE_TIMEOUT=" + std::to_string(timeout) +
                              "\nHEALTH_GATE_SETTLE=" + std::to_string(settle) + "\n",
                          0600);
    }

    // Every container in `polls[n]` at the n-th inspect call, the last state from then
    // on; with `unpack_from`, each inspect call copies that folder into its working folder.
    void play(const std::vector<State>& polls, const std::string& unpack_from = "") {
        std::vector<StubAnswer> answers;
        for (const State& state : polls) {
            std::vector<PlayedContainer> present;
            for (const std::string& name : containers_) {
                PlayedContainer c;
                c.name = name;
                c.status = state.status;
                c.health = state.health;
                c.exit_code = state.exit_code;
                c.restart_count = state.restart_count;
                if (state.health) c.health_outputs = {"probe 1", "curl: (7) Failed to connect\n"};
                present.push_back(c);
            }
            answers.push_back(inspect_answer(present));
        }
        auto rules = base_rules();
        rules.insert(rules.begin(), test::container_inspect_rule(answers));
        rules.front().unpack_from = unpack_from;
        sb_.set_rules(rules);
    }

    std::vector<test::RecordedCall> inspect_calls() const {
        std::vector<test::RecordedCall> found;
        for (const auto& call : sb_.calls("docker"))
            if (call.args.size() >= 2 && call.args[0] == "container" && call.args[1] == "inspect")
                found.push_back(call);
        return found;
    }

    json status() const { return json::parse(sb_.read("status.json")); }
    std::string metrics() const { return read_file(textfile() + "/perform_installation.prom"); }
    static std::vector<std::string> lines(const EntryResult& r) {
        return Sandbox::lines(Sandbox::mask_timestamps(r.log));
    }
    static long count_containing(const EntryResult& r, const std::string& text) {
        const auto all = lines(r);
        return std::count_if(all.begin(), all.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    json held() const {
        if (!sb_.exists(".release_hold.json")) return nullptr;
        return json::parse(sb_.read(".release_hold.json")).at("versions");
    }

    Sandbox sb_;
    UpdateServiceStub svc_;
    std::string settings_path_;
    std::string versions_a_;
    Tree tree_a_;
    std::vector<std::string> containers_;
    std::string snapshot_;
    size_t reports_before_ = 0;
};

// In report mode: which played states pass and which fail, and why (timeout 4 s,
// settle 2 s, a poll every 1.5 s).
TEST_F(HealthGate, ReportModeVerdicts) {
    struct Case {
        const char* name;
        std::vector<State> polls;
        bool passes;
        std::string reason;  // of each failing service
    };
    const std::vector<Case> cases = {
        {"healthy after a few polls", {NO_HEALTHCHECK}, true, ""},
        {"starting then healthy", {STARTING, STARTING, HEALTHY}, true, ""},
        {"unhealthy shorter than the settle window", {UNHEALTHY, HEALTHY}, true, ""},
        {"unhealthy persisting", {UNHEALTHY}, false, ") unhealthy"},
        {"restarting", {RESTARTING}, false, ") restarting 3 times"},
        {"exited", {EXITED}, false, ") exited with code 137"},
        {"starting until the timeout", {STARTING}, false, ") still starting"},
    };
    gate_settings("report");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restore();
        play(c.polls);
        const EntryResult r = sb_.run_entry({"unconditional"});
        const json gate = status()["last_gate"];
        EXPECT_EQ(gate["result"], c.passes ? "passed" : "failed") << r.log;
        EXPECT_EQ(gate["run"], "unconditional");
        const double seconds = gate["duration_seconds"].get<double>();
        // The release that runs is recorded either way.
        EXPECT_EQ(json::parse(sb_.read("versions.json"))["BET"], "b-B");
        EXPECT_FALSE(inspect_calls().empty());
        if (c.passes) {
            EXPECT_EQ(r.status, 0) << r.log;
            EXPECT_TRUE(gate["failing_services"].empty());
            EXPECT_NE(metrics().find("\nperform_installation_health_gate_passed 1\n"), std::string::npos);
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.log;
        EXPECT_EQ(gate["failing_services"].size(), containers_.size());
        EXPECT_EQ(count_containing(r, "ERROR: health gate failed"), static_cast<long>(containers_.size())) << r.log;
        EXPECT_EQ(count_containing(r, c.reason), static_cast<long>(containers_.size())) << r.log;
        EXPECT_EQ(error_reports(), 1u);
        EXPECT_NE(metrics().find("\nperform_installation_health_gate_passed 0\n"), std::string::npos);
        EXPECT_EQ(status()["automatic_rollbacks"], 0);
        if (std::string(c.name) == "starting until the timeout") {
            // At the timeout plus at most one poll (and a loaded machine's slack).
            EXPECT_GE(seconds, 4.0);
            EXPECT_LE(seconds, 4.0 + 1.5 + 4.0);
            EXPECT_EQ(count_containing(r, "failed at its timeout"), static_cast<long>(containers_.size()));
        }
        if (std::string(c.name) == "unhealthy persisting") {
            // The health check's last output line goes with the error line to the
            // run log only.
            EXPECT_EQ(count_containing(r, "curl: (7) Failed to connect"), static_cast<long>(containers_.size()));
            EXPECT_EQ(status().dump().find("curl"), std::string::npos);
        }
    }
}

// In rollback mode each kind of failure puts A back: its tree, versions and image
// tags, with the hold on B, one error report, status 1 and the rollback counted.
TEST_F(HealthGate, RollbackModeReturnsToTheKeptRelease) {
    struct Case {
        const char* name;
        std::vector<State> polls;  // the last one is what A's containers show
    };
    const std::vector<Case> cases = {
        {"exited", {EXITED, HEALTHY}},
        {"unhealthy", {UNHEALTHY, UNHEALTHY, UNHEALTHY, UNHEALTHY, HEALTHY}},
        {"restarting", {RESTARTING, RESTARTING, RESTARTING, RESTARTING, HEALTHY}},
    };
    gate_settings("rollback");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restore();
        play(c.polls);
        const EntryResult r = sb_.run_entry({"unconditional"});
        EXPECT_EQ(r.status, 1) << r.log;
        EXPECT_EQ(sb_.read("versions.json"), versions_a_);
        EXPECT_EQ(file_tree(sb_.install() + "/server"), tree_a_);
        EXPECT_EQ(json::parse(sb_.read("versions.json"))["BET"], "b-A");
        EXPECT_EQ(held()["BET"], "b-B");
        EXPECT_EQ(error_reports(), 1u);
        EXPECT_EQ(count_containing(r, "The release failed the health gate: rolling back to the kept previous release"),
                  1);
        EXPECT_EQ(count_containing(r, "Rolling back from "), 1) << r.log;
        const json st = status();
        EXPECT_EQ(st["last_gate"]["result"], "rolled_back");
        EXPECT_EQ(st["last_gate"]["failing_services"].size(), containers_.size());
        EXPECT_EQ(st["automatic_rollbacks"], 1);
        EXPECT_TRUE(st["last_deploy"].contains("rollback_stack_down_seconds")) << st.dump();
        const std::string prom = metrics();
        EXPECT_NE(prom.find("\nperform_installation_health_gate_rollbacks_total 1\n"), std::string::npos) << prom;
        EXPECT_NE(prom.find("\nperform_installation_rollback_stack_down_seconds "), std::string::npos) << prom;
    }
    // The count is kept across runs.
    play({EXITED, HEALTHY});
    sb_.clear_calls();
    ASSERT_EQ(sb_.run_entry({"unconditional"}).status, 1);
    EXPECT_EQ(status()["automatic_rollbacks"], 2);
}

// The automatic rollback runs no pre-deploy hook: the deploy's pre-deploy hook runs
// once, the post-deploy hook once at the end with the failure. The notification
// command hears the rollback as the run's one failure, and the hold it put on.
TEST_F(HealthGate, AutomaticRollbackRunsNoPreDeployHookAndIsTold) {
    const test::TrustedFolder trusted;
    trusted.copy_recorder("hooks/pre-deploy");
    trusted.copy_recorder("hooks/post-deploy");
    sb_.overrides()["HOOKS_DIRECTORY"] = trusted.path() + "/hooks";
    sb_.overrides()["NOTIFY_COMMAND"] = trusted.copy_recorder("bin/notify");
    gate_settings("rollback");
    restore();
    play({EXITED, HEALTHY});
    const EntryResult r = sb_.run_entry({"unconditional"});
    EXPECT_EQ(r.status, 1) << r.log;
    EXPECT_EQ(count_containing(r, "Rolling back from "), 1) << r.log;
    ASSERT_EQ(sb_.calls("pre-deploy").size(), 1u);
    EXPECT_EQ(json::parse(sb_.calls("pre-deploy")[0].stdin_data)["event"], "pre_deploy");
    const auto post = sb_.calls("post-deploy");
    ASSERT_EQ(post.size(), 1u);
    const json post_body = json::parse(post[0].stdin_data);
    EXPECT_EQ(post_body["event"], "post_deploy");
    EXPECT_EQ(post_body["outcome"], "failure");
    EXPECT_EQ(post_body["versions_after"]["BET"], "b-A");
    std::vector<std::string> told;
    for (const auto& call : sb_.calls("notify")) told.push_back(call.env.at("PERFORM_INSTALLATION_EVENT"));
    EXPECT_EQ(told, (std::vector<std::string>{"rolled_back", "hold_on"}));
    EXPECT_EQ(json::parse(sb_.calls("notify").at(0).stdin_data)["outcome"], "failure");

    // With the gate in report mode the failure is the gate's.
    gate_settings("report");
    restore();
    fs::remove(sb_.install() + "/notify_state.json");
    play({EXITED});
    ASSERT_EQ(sb_.run_entry({"unconditional"}).status, 1);
    told.clear();
    for (const auto& call : sb_.calls("notify")) told.push_back(call.env.at("PERFORM_INSTALLATION_EVENT"));
    EXPECT_EQ(told, std::vector<std::string>{"gate_failed"});
}

// A kept release that fails the gate too stays: status 1, one rollback only.
TEST_F(HealthGate, PreviousReleaseFailingTooIsNotRolledBackAgain) {
    gate_settings("rollback");
    restore();
    play({EXITED});
    const EntryResult r = sb_.run_entry({"unconditional"});
    EXPECT_EQ(r.status, 1) << r.log;
    EXPECT_EQ(count_containing(r, "Rolling back from "), 1) << r.log;
    EXPECT_EQ(count_containing(r, "the previous release failed the health gate too"), 1) << r.log;
    EXPECT_EQ(sb_.read("versions.json"), versions_a_);
    EXPECT_EQ(file_tree(sb_.install() + "/server"), tree_a_);
    EXPECT_EQ(status()["last_gate"]["result"], "rollback_failed");
    EXPECT_EQ(error_reports(), 1u);
}

// Without a kept release the failure is reported as in report mode. (A completed
// deploy always keeps the release it replaced: here the first inspect call, run in
// the installation folder, leaves a kept record without versions, which keeps none.)
TEST_F(HealthGate, NoKeptReleaseIsReportedOnly) {
    gate_settings("rollback");
    restore();
    const std::string forget = sb_.root() + "/forget";
    fs::create_directories(forget);
    write_file_atomic(forget + "/.server_previous.json", R"({"versions": "", "brought": []})", 0600);
    play({EXITED}, forget);
    const EntryResult r = sb_.run_entry({"unconditional"});
    EXPECT_EQ(r.status, 1) << r.log;
    EXPECT_EQ(count_containing(r, "Rolling back from "), 0) << r.log;
    EXPECT_EQ(count_containing(r, "no previous release is kept"), 1) << r.log;
    EXPECT_EQ(json::parse(sb_.read("versions.json"))["BET"], "b-B");
    EXPECT_EQ(status()["last_gate"]["result"], "failed");
    EXPECT_EQ(status()["automatic_rollbacks"], 0);
    EXPECT_EQ(error_reports(), 1u);
}

// After a rollback by hand the gate only reports: the operator's choice stands.
TEST_F(HealthGate, RollbackByHandIsOnlyReported) {
    offer("B");
    ASSERT_EQ(sb_.run_entry({"unconditional"}).status, 0);  // gate still off
    gate_settings("rollback");
    play({EXITED});
    sb_.clear_calls();
    const EntryResult r = sb_.run_entry({"rollback"});
    EXPECT_EQ(r.status, 1) << r.log;
    EXPECT_EQ(count_containing(r, "Rolling back from "), 1) << r.log;
    EXPECT_EQ(sb_.read("versions.json"), versions_a_);
    EXPECT_EQ(status()["last_gate"]["result"], "failed");
    EXPECT_EQ(status()["last_gate"]["run"], "rollback");
}

}  // namespace
}  // namespace qvt
