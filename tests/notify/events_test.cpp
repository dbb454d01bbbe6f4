// Which events a run tells, and when an unchanged failure stays quiet: sequences of
// runs through run_events and remember, as the state file carries them from run to
// run.
#include "notify/events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvt::test {
namespace {

using Names = std::vector<std::string>;

const Json V1 = {{"BET", "b1"}, {"FET", "f1"}};
const Json V2 = {{"BET", "b2"}, {"FET", "f1"}};

NotifyFacts facts(const std::string& kind, int exit_status, std::vector<std::string> errors, bool replaced = false,
                  bool hold = false) {
    NotifyFacts f;
    f.kind = kind;
    f.host_name = "host-1";
    f.installation_folder = "/srv/install";
    f.versions_before = V1;
    f.versions_after = replaced ? V2 : V1;
    f.exit_status = exit_status;
    f.errors = std::move(errors);
    f.started = 1000;
    f.ended = 1060;
    f.stack_replaced = replaced;
    f.hold_after = hold;
    return f;
}

const std::string PULL_FAILED = "[2026-12-01 03:00:01] ERROR: docker pull failed, 1024 bytes free";
const std::string PULL_FAILED_OTHER_FIGURES = "[2026-12-02 03:00:07] ERROR: docker pull failed, 77 bytes free";
const std::string STACK_DOWN = "[2026-12-01 03:00:01] ERROR: the stack did not come up";

struct Step {
    NotifyFacts run;
    std::int64_t at;  // the run's end
    Names sent;
};

// Each sequence runs against one memory that keeps what was delivered.
void play(const std::vector<Step>& steps, std::chrono::seconds repeat = std::chrono::seconds(0)) {
    NotifyMemory memory;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("run " + std::to_string(i + 1));
        NotifyFacts run = steps[i].run;
        run.ended = steps[i].at;
        Names names;
        for (const NotifyEvent& event : run_events(run, memory, repeat)) {
            names.push_back(event.name);
            remember(memory, run, event);
        }
        EXPECT_EQ(names, steps[i].sent);
        // The state survives the way to the file and back.
        EXPECT_EQ(notify_memory_from_json(Json::parse(notify_memory_text(memory))), memory);
    }
}

TEST(NotifyEvents, SuccessfulDeployTellsOnce) {
    play({{facts("conditional", 0, {}, true), 100, {"deployed"}}, {facts("conditional", 0, {}), 200, {}}});
}

TEST(NotifyEvents, SameFailureThreeTimesTellsOnceThenRecovery) {
    play({{facts("conditional", 1, {PULL_FAILED}), 100, {"failed"}},
          {facts("conditional", 1, {PULL_FAILED}), 200, {}},
          {facts("conditional", 1, {PULL_FAILED_OTHER_FIGURES}), 300, {}},
          {facts("conditional", 1, {STACK_DOWN}), 400, {"failed"}},
          // A conditional run that finds nothing new is the recovery.
          {facts("conditional", 0, {}), 500, {"recovered"}},
          {facts("conditional", 0, {}), 600, {}}});
}

TEST(NotifyEvents, ErrorLinesWithExitZeroAreAFailure) {
    play({{facts("unconditional", 0, {STACK_DOWN}, true), 100, {"failed"}},
          {facts("unconditional", 0, {}, true), 200, {"deployed", "recovered"}}});
}

TEST(NotifyEvents, KindsAreKeptApart) {
    play({{facts("conditional", 1, {PULL_FAILED}), 100, {"failed"}},
          {facts("protected", 0, {}), 200, {}},
          {facts("protected", 1, {PULL_FAILED}), 300, {"failed"}},
          {facts("conditional", 1, {PULL_FAILED}), 400, {}},
          {facts("conditional", 0, {}), 500, {"recovered"}}});
}

TEST(NotifyEvents, RollbackAndHold) {
    play({{facts("rollback", 0, {}, true, true), 100, {"rolled_back", "hold_on"}},
          {facts("conditional", 0, {}, false, true), 200, {}},
          {facts("conditional", 0, {}, true, false), 300, {"deployed", "hold_lifted"}}});
}

const std::string GATE_FAILED =
    "[2026-12-01 03:00:01] ERROR: health gate failed: service backend (container acme_backend) exited with code 1";

NotifyFacts gated(const std::string& kind, bool automatic_rollback) {
    NotifyFacts f = facts(kind, 1, {GATE_FAILED}, true, automatic_rollback);
    f.gate_failed = true;
    f.automatic_rollback = automatic_rollback;
    return f;
}

// A run whose health gate failed tells that, once, as its one failure; one that
// rolled back by itself tells the rollback instead (with the hold it put on), and the
// same rollback again is not told again.
TEST(NotifyEvents, AFailedGateAndAnAutomaticRollback) {
    play({{gated("unconditional", false), 100, {"gate_failed"}},
          {gated("unconditional", false), 200, {}},
          {facts("unconditional", 0, {}, true), 300, {"deployed", "recovered"}},
          {gated("unconditional", true), 400, {"rolled_back", "hold_on"}},
          {gated("unconditional", true), 500, {}},
          {facts("conditional", 0, {}, false, true), 600, {}}});
    const std::vector<NotifyEvent> events = run_events(gated("conditional", true), {}, std::chrono::seconds(0));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].outcome, "failure");
    EXPECT_EQ(events[0].body["exit_status"], 1);
}

TEST(NotifyEvents, RepeatSendsAnUnchangedFailureAgainAfterItsTime) {
    play({{facts("conditional", 1, {PULL_FAILED}), 1000, {"failed"}},
          {facts("conditional", 1, {PULL_FAILED}), 1000 + 3599, {}},
          {facts("conditional", 1, {PULL_FAILED}), 1000 + 3600, {"failed"}},
          {facts("conditional", 1, {PULL_FAILED}), 1000 + 3601, {}}},
         std::chrono::seconds(3600));
}

TEST(NotifyEvents, ErrorShapeDropsTimestampAndFigures) {
    EXPECT_EQ(error_shape(PULL_FAILED), error_shape(PULL_FAILED_OTHER_FIGURES));
    EXPECT_EQ(error_shape("[2026-12-01 03:00:01] restarted 12 times in 3.5 s"), "restarted # times in #.# s");
    EXPECT_NE(error_shape(PULL_FAILED), error_shape(STACK_DOWN));
    // Other versions make another fingerprint for the same lines.
    NotifyFacts a = facts("conditional", 1, {PULL_FAILED});
    NotifyFacts b = a;
    b.versions_after = V2;
    EXPECT_NE(event_fingerprint("failed", a), event_fingerprint("failed", b));
}

// Schema version 1: exactly these members, in this order, with these types.
TEST(NotifyEvents, BodySchema) {
    const NotifyFacts run = facts("conditional", 1, {PULL_FAILED});
    const std::vector<NotifyEvent> events = run_events(run, {}, std::chrono::seconds(0));
    ASSERT_EQ(events.size(), 1u);
    const Json expected = {{"schema_version", 1},
                           {"event", "failed"},
                           {"outcome", "failure"},
                           {"host", "host-1"},
                           {"installation_folder", "/srv/install"},
                           {"run", "conditional"},
                           {"versions_before", V1},
                           {"versions_after", V1},
                           {"exit_status", 1},
                           {"errors", {PULL_FAILED}},
                           {"started", 1000},
                           {"ended", 1060},
                           {"fingerprint", events[0].fingerprint}};
    EXPECT_EQ(events[0].body, expected);
    EXPECT_EQ(events[0].fingerprint.size(), 16u);
}

TEST(NotifyEvents, UnusableStateIsRefused) {
    for (const char* text :
         {R"([])", R"({"version": 2, "hold": false, "kinds": {}})", R"({"version": 1, "hold": "yes", "kinds": {}})",
          R"({"version": 1, "hold": false, "kinds": {"conditional": {"fingerprint": 1}}})"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(notify_memory_from_json(Json::parse(text)), std::runtime_error);
    }
}

}  // namespace
}  // namespace qvt::test
