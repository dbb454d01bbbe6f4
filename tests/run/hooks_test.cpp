// The operator's programs around a run, through the real entry in a sandbox: the
// deploy hooks before and after a deploy and a rollback by hand, the notification
// command, and the trust rule that refuses a run at its start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "platform/files.h"
#include "support/deploy_scenario.h"
#include "support/file_tree.h"
#include "support/sandbox.h"
#include "support/trusted_folder.h"
#include "support/update_service_stub.h"

namespace qvt::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The facts' variables of a recorded call.
std::map<std::string, std::string> facts_of(const RecordedCall& call) {
    std::map<std::string, std::string> facts;
    for (const auto& [name, value] : call.env)
        if (name.rfind("PERFORM_INSTALLATION_", 0) == 0) facts[name] = value;
    return facts;
}

// The variables and the input say the same: one per member of the JSON body.
void expect_facts_agree(const RecordedCall& call) {
    // In the order and form the run wrote it.
    const Json body = Json::parse(call.stdin_data);
    std::map<std::string, std::string> expected;
    for (const auto& [key, value] : body.items()) {
        std::string name = "PERFORM_INSTALLATION_";
        for (const char c : key) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (value.is_string())
            expected[name] = value.get<std::string>();
        else if (key == "errors") {
            std::string lines;
            for (const Json& line : value) lines += (lines.empty() ? "" : "\n") + line.get<std::string>();
            expected[name] = lines;
        } else if (value.is_null())
            expected[name] = "";
        else
            expected[name] = value.dump();
    }
    EXPECT_EQ(facts_of(call), expected);
    EXPECT_EQ(call.descriptors.size(), 3u) << "a program of the operator holds only its standard streams";
}

class Hooks : public ::testing::Test {
public:
    void SetUp() override {
        set_up_deploy_scenario(sb_, svc_);
        sb_.overrides()["HOOKS_DIRECTORY"] = trusted_.path() + "/hooks";
    }

    std::string hook(const std::string& name) { return trusted_.copy_recorder("hooks/" + name); }

    // The index of the first call taking the stack down; calls.size() when none did.
    static std::size_t stack_down_at(const std::vector<RecordedCall>& calls) {
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (std::find(calls[i].args.begin(), calls[i].args.end(), "down") != calls[i].args.end()) return i;
        return calls.size();
    }
    static std::size_t index_of(const std::vector<RecordedCall>& calls, const std::string& program) {
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (calls[i].program == program) return i;
        return calls.size();
    }
    // The error lines of the last run in the log (the log keeps every run's lines).
    static Lines error_lines(const EntryResult& r) {
        Lines errors;
        for (const std::string& line : Sandbox::lines(Sandbox::mask_timestamps(r.log))) {
            if (line.find("Running quorvant Docker Update-System") != std::string::npos) errors.clear();
            if (line.find("ERROR") != std::string::npos) errors.push_back(line);
        }
        return errors;
    }
    // The index of the last call bringing a stack up.
    static std::size_t last_stack_up(const std::vector<RecordedCall>& calls) {
        std::size_t at = calls.size();
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (std::find(calls[i].args.begin(), calls[i].args.end(), "up") != calls[i].args.end()) at = i;
        return at;
    }

    Sandbox sb_;
    UpdateServiceStub svc_;
    TrustedFolder trusted_;
};

TEST_F(Hooks, BothRunAroundADeployAndSeeItsFacts) {
    hook("pre-deploy");
    hook("post-deploy");
    const EntryResult r = sb_.run_entry({"unconditional"});
    ASSERT_EQ(r.status, 0) << r.log;

    const std::vector<RecordedCall> calls = sb_.calls();
    const std::size_t pre = index_of(calls, "pre-deploy"), post = index_of(calls, "post-deploy");
    const std::size_t down = stack_down_at(calls);
    ASSERT_LT(down, calls.size());
    EXPECT_LT(pre, down);
    EXPECT_GT(post, down);
    ASSERT_LT(last_stack_up(calls), calls.size());
    EXPECT_GT(post, last_stack_up(calls)) << "after the stack-up";
    // After the pulls.
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].args.size() > 1 && calls[i].args[0] == "pull") {
            EXPECT_LT(i, pre);
        }
    }

    const json versions_after = json::parse(sb_.read("versions.json"));
    for (const auto& [index, event, outcome] : {std::tuple{pre, "pre_deploy", "pending"},
                                                std::tuple{post, "post_deploy", "success"}}) {
        SCOPED_TRACE(event);
        const RecordedCall& call = calls.at(index);
        expect_facts_agree(call);
        const json body = json::parse(call.stdin_data);
        EXPECT_EQ(body["event"], event);
        EXPECT_EQ(body["outcome"], outcome);
        EXPECT_EQ(body["run"], "unconditional");
        EXPECT_EQ(body["installation_folder"], sb_.install());
        EXPECT_EQ(body["versions_after"]["BET"], versions_after["BET"]);
        EXPECT_NE(body["versions_before"], body["versions_after"]);
        EXPECT_EQ(call.args, Lines{});
    }
}

// A pre-deploy hook that fails, or outlives its limit, ends the run before anything
// of the swap is written: the stack, server/, versions.json and the hold as they were.
TEST_F(Hooks, AFailingPreDeployHookLeavesEverythingAsItWas) {
    struct Case {
        const char* name;
        StubRule rule;
        std::string why;
        std::string output;  // the hook's last line, as the line's unchecked text
    };
    const std::vector<Case> cases = {
        {"exit status", {.program = "pre-deploy", .stderr_text = "window closed\n", .exit_code = 3},
         "ended with exit status 3", "window closed"},
        {"time limit", {.program = "pre-deploy", .sleep_ms = 60000},
         "did not end within its time limit of 1 s and was stopped", ""},
    };
    const std::string pre = hook("pre-deploy");
    hook("post-deploy");
    sb_.overrides()["HOOK_TIME_LIMIT"] = 1000;
    sb_.overrides()["CHILD_STOP_GRACE"] = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto server_before = file_tree(sb_.install() + "/server");
        const std::string versions_before = sb_.read("versions.json");
        sb_.clear_calls();
        sb_.add_rule(c.rule);
        const EntryResult r = sb_.run_entry({"unconditional"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(file_tree(sb_.install() + "/server"), server_before);
        EXPECT_EQ(sb_.read("versions.json"), versions_before);
        EXPECT_FALSE(sb_.exists(".release_hold.json"));
        EXPECT_FALSE(sb_.exists(".server_swap.json"));
        const std::vector<RecordedCall> calls = sb_.calls();
        EXPECT_EQ(stack_down_at(calls), calls.size());
        EXPECT_EQ(index_of(calls, "post-deploy"), calls.size());
        EXPECT_EQ(error_lines(r), Lines{"[T] ERROR: the pre-deploy hook " + pre + " " + c.why +
                                        "; the deploy stops, the running stack is left as it is " + c.output});
        const json status = json::parse(sb_.read("status.json"));
        EXPECT_EQ(status["runs"]["unconditional"]["exit_status"], 1) << status.dump();
        // The scenario's rules again, for the next case.
        set_up_deploy_scenario(sb_, svc_);
        sb_.overrides()["HOOKS_DIRECTORY"] = trusted_.path() + "/hooks";
    }
}

TEST_F(Hooks, AFailingPostDeployHookIsOneErrorLine) {
    hook("post-deploy");
    sb_.add_rule({.program = "post-deploy", .stderr_text = "cache warm-up failed\n", .exit_code = 2});
    const EntryResult r = sb_.run_entry({"unconditional"});
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(error_lines(r), Lines{"[T] ERROR: the post-deploy hook " + trusted_.path() +
                                    "/hooks/post-deploy ended with exit status 2 cache warm-up failed"});
    EXPECT_EQ(json::parse(sb_.read("versions.json")), json::parse(SCENARIO_NEW_VERSIONS));
}

// Around a rollback by hand the hooks hear so; a pre-deploy hook that says no keeps
// the release that runs, and puts no hold on anything.
TEST_F(Hooks, RunAroundARollbackByHand) {
    ASSERT_EQ(sb_.run_entry({"unconditional"}).status, 0);
    json offered = json::parse(SCENARIO_NEW_VERSIONS);
    offered["BET"] = "9.9.9";
    svc_.set("/get_versions", {.status = 200, .body = offered.dump()});
    ASSERT_EQ(sb_.run_entry({"unconditional"}).status, 0);
    const std::string running = sb_.read("versions.json");

    hook("pre-deploy");
    hook("post-deploy");
    sb_.add_rule({.program = "pre-deploy", .exit_code = 1, .times = 1});
    sb_.clear_calls();
    const EntryResult refused = sb_.run_entry({"rollback"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(sb_.read("versions.json"), running);
    EXPECT_FALSE(sb_.exists(".release_hold.json"));
    EXPECT_EQ(stack_down_at(sb_.calls()), sb_.calls().size());

    sb_.clear_calls();
    const EntryResult r = sb_.run_entry({"rollback"});
    ASSERT_EQ(r.status, 0) << r.log;
    const std::vector<RecordedCall> calls = sb_.calls();
    const std::size_t pre = index_of(calls, "pre-deploy"), post = index_of(calls, "post-deploy");
    ASSERT_LT(post, calls.size());
    EXPECT_LT(pre, stack_down_at(calls));
    EXPECT_GT(post, last_stack_up(calls));
    const json pre_body = json::parse(calls[pre].stdin_data), post_body = json::parse(calls[post].stdin_data);
    EXPECT_EQ(pre_body["event"], "pre_rollback");
    EXPECT_EQ(pre_body["run"], "rollback");
    EXPECT_EQ(pre_body["versions_after"]["BET"], json::parse(SCENARIO_NEW_VERSIONS)["BET"]);
    EXPECT_EQ(post_body["event"], "post_rollback");
    EXPECT_EQ(post_body["outcome"], "success");
    expect_facts_agree(calls[post]);
}

// A program root would run that others could change refuses the run at its start,
// naming it: nothing is called and nothing of the installation changes.
TEST_F(Hooks, AnUntrustedProgramRefusesTheRunAtItsStart) {
    struct Case {
        const char* name;
        std::function<void(Hooks&)> arrange;
        std::string refused;  // the start of the refusal after "ERROR: "
    };
    const std::string root = trusted_.path();
    const std::vector<Case> cases = {
        {"command writable by others",
         [](Hooks& t) {
             t.sb_.overrides()["NOTIFY_COMMAND"] = t.trusted_.copy_recorder("bin/notify");
             ::chmod((t.trusted_.path() + "/bin/notify").c_str(), 0757);
         },
         "NOTIFY_COMMAND " + root + "/bin/notify refused: it is writable by group or others (mode 0757)"},
        {"hook writable by others",
         [](Hooks& t) { ::chmod(t.hook("post-deploy").c_str(), 0777); },
         "the post-deploy hook " + root + "/hooks/post-deploy refused: it is writable by group or others (mode 0777)"},
        {"hooks folder writable by others",
         [](Hooks& t) {
             t.hook("pre-deploy");
             ::chmod((t.trusted_.path() + "/hooks").c_str(), 0777);
         },
         "the pre-deploy hook " + root + "/hooks/pre-deploy refused: the folder " + root +
             "/hooks above it is writable by group or others (mode 0777)"},
        {"folder above the command a link",
         [](Hooks& t) {
             t.trusted_.copy_recorder("real/notify");
             fs::create_directory_symlink(t.trusted_.path() + "/real", t.trusted_.path() + "/bin");
             t.sb_.overrides()["NOTIFY_COMMAND"] = t.trusted_.path() + "/bin/notify";
         },
         "NOTIFY_COMMAND " + root + "/bin/notify refused: the folder " + root + "/bin above it is a symbolic link"},
        {"hook a link",
         [](Hooks& t) {
             t.trusted_.copy_recorder("real/pre-deploy");
             fs::create_directories(t.trusted_.path() + "/hooks");
             fs::create_symlink(t.trusted_.path() + "/real/pre-deploy", t.trusted_.path() + "/hooks/pre-deploy");
         },
         "the pre-deploy hook " + root + "/hooks/pre-deploy refused: it is a symbolic link"},
        {"command missing", [](Hooks& t) { t.sb_.overrides()["NOTIFY_COMMAND"] = t.trusted_.path() + "/none"; },
         "NOTIFY_COMMAND " + root + "/none refused: it does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root + "/hooks");
        fs::remove_all(root + "/bin");
        fs::remove_all(root + "/real");
        sb_.overrides().erase("NOTIFY_COMMAND");
        c.arrange(*this);
        const auto before = file_tree(sb_.install() + "/server");
        const std::string versions = sb_.read("versions.json");
        sb_.clear_calls();
        const EntryResult r = sb_.run_entry({"unconditional"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(error_lines(r),
                  Lines{"[T] ERROR: " + c.refused +
                        "; it and every folder above it must be owned by root and writable by no one else, with no "
                        "symbolic link; nothing was changed "});
        EXPECT_TRUE(sb_.calls().empty());
        EXPECT_TRUE(svc_.requests("/get_versions").empty());
        EXPECT_EQ(file_tree(sb_.install() + "/server"), before);
        EXPECT_EQ(sb_.read("versions.json"), versions);
    }
}

// The notification command hears each event once, with its facts in its environment
// and the JSON on its input; the same failure again is not told again.
TEST_F(Hooks, TheNotificationCommandHearsEachEventOnce) {
    sb_.overrides()["NOTIFY_COMMAND"] = trusted_.copy_recorder("bin/notify");
    ASSERT_EQ(sb_.run_entry({"unconditional"}).status, 0);
    std::vector<RecordedCall> told = sb_.calls("notify");
    ASSERT_EQ(told.size(), 1u);
    expect_facts_agree(told[0]);
    EXPECT_EQ(facts_of(told[0])["PERFORM_INSTALLATION_EVENT"], "deployed");
    EXPECT_EQ(facts_of(told[0])["PERFORM_INSTALLATION_RUN"], "unconditional");
    EXPECT_EQ(facts_of(told[0])["PERFORM_INSTALLATION_EXIT_STATUS"], "0");

    svc_.set("/get_versions", {.status = 500, .body = "down"});
    for (int i = 0; i < 2; ++i) ASSERT_EQ(sb_.run_entry({"unconditional"}).status, 1);
    told = sb_.calls("notify");
    ASSERT_EQ(told.size(), 2u);
    expect_facts_agree(told[1]);
    EXPECT_EQ(facts_of(told[1])["PERFORM_INSTALLATION_EVENT"], "failed");
    EXPECT_EQ(facts_of(told[1])["PERFORM_INSTALLATION_OUTCOME"], "failure");
    EXPECT_EQ(facts_of(told[1])["PERFORM_INSTALLATION_EXIT_STATUS"], "1");

    // A command that fails is one info line, and the event is told again next time.
    sb_.add_rule({.program = "notify", .exit_code = 4});
    svc_.set("/get_versions", {.status = 200, .body = SCENARIO_NEW_VERSIONS});
    const EntryResult recovered = sb_.run_entry({"unconditional"});
    EXPECT_EQ(recovered.status, 0);
    const Lines lines = Sandbox::lines(Sandbox::mask_timestamps(recovered.log));
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[T] notification deployed not delivered: " + trusted_.path() +
                            "/bin/notify ended with exit status 4 "),
              lines.end())
        << recovered.log;
    EXPECT_EQ(error_lines(recovered), Lines{});
    sb_.set_rules({});
    set_up_deploy_scenario(sb_, svc_);
    sb_.overrides()["HOOKS_DIRECTORY"] = trusted_.path() + "/hooks";
    sb_.clear_calls();
    ASSERT_EQ(sb_.run_entry({"unconditional"}).status, 0);
    Lines events;
    for (const RecordedCall& call : sb_.calls("notify")) events.push_back(facts_of(call)["PERFORM_INSTALLATION_EVENT"]);
    EXPECT_EQ(events, (Lines{"deployed", "recovered"}));
}

}  // namespace
}  // namespace qvt::test
