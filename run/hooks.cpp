#include "run/hooks.h"

#include <optional>
#include <string>

#include "config/json_text.h"
#include "notify/command.h"
#include "notify/events.h"
#include "platform/trusted_program.h"
#include "run/exits.h"
#include "run/notify_run.h"

namespace qvt {

namespace {

constexpr const char* TRUST_RULE =
    "it and every folder above it must be owned by root and writable by no one else, with no symbolic link";

std::string hook_path(const Settings& settings, const char* name) {
    return settings.HOOKS_DIRECTORY + "/" + name;
}

// "" when the program at `path` is trusted or, unless `required`, missing.
std::string trust_fault(const std::string& path, bool required) {
    try {
        if (!open_trusted_program(path) && required) return "it does not exist";
    } catch (const UntrustedProgram& e) {
        return e.what();
    }
    return "";
}

// Runs the hook `name`; "" when it ran and succeeded or there is none, else the
// failure (naming the hook) with, in `output`, its last output line.
std::string run_hook(Run& run, const char* name, const Json& body, std::string& output) {
    const std::string path = hook_path(run.settings, name);
    try {
        const std::optional<TrustedProgram> hook = open_trusted_program(path);
        if (!hook) return "";
        log_message(run.log, "Running the " + std::string(name) + " hook " + path);
        const ProcessResult result = run_with_facts(*hook, body, run.settings.time_limit(run.settings.HOOK_TIME_LIMIT));
        if (result.ok()) return "";
        output = last_output_line(result);
        return "the " + std::string(name) + " hook " + exit_text(path, result);
    } catch (const UntrustedProgram& e) {
        return "the " + std::string(name) + " hook " + path + " is not trusted: " + e.what();
    } catch (const std::exception& e) {
        return "the " + std::string(name) + " hook " + path + " cannot be run: " + e.what();
    }
}

Json hook_body(const Run& run, const std::string& event, const std::string& outcome, int exit_status,
               const std::optional<Json>& versions_after) {
    NotifyFacts facts = run_notify_facts(run, exit_status);
    if (versions_after) facts.versions_after = *versions_after;
    return notify_body(facts, event, outcome, event_fingerprint(event, facts));
}

}  // namespace

void check_trusted_programs(Run& run) {
    const Settings& s = run.settings;
    std::string refused;
    if (!s.NOTIFY_COMMAND.empty()) {
        if (const std::string fault = trust_fault(s.NOTIFY_COMMAND, true); !fault.empty())
            refused = "NOTIFY_COMMAND " + s.NOTIFY_COMMAND + " refused: " + fault;
    }
    for (const char* name : {"pre-deploy", "post-deploy"}) {
        if (!refused.empty()) break;
        const std::string path = hook_path(s, name);
        if (const std::string fault = trust_fault(path, false); !fault.empty())
            refused = "the " + std::string(name) + " hook " + path + " refused: " + fault;
    }
    if (refused.empty()) return;
    log_message(run.log, "ERROR: " + refused + "; " + TRUST_RULE + "; nothing was changed", "", "error");
    bad_exit(run);
}

bool run_pre_deploy_hook(Run& run, HookedChange change, const Json& versions_after) {
    const bool rollback = change == HookedChange::rollback;
    const Json body = hook_body(run, rollback ? "pre_rollback" : "pre_deploy", "pending", 0, versions_after);
    std::string output;
    const std::string failure = run_hook(run, "pre-deploy", body, output);
    if (failure.empty()) return true;
    log_message(run.log,
                "ERROR: " + failure + "; the " + (rollback ? "rollback" : "deploy") +
                    " stops, the running stack is left as it is",
                output, "error");
    return false;
}

void run_post_deploy_hook(Run& run, HookedChange change, bool failed) {
    const bool rollback = change == HookedChange::rollback;
    const Json body = hook_body(run, rollback ? "post_rollback" : "post_deploy", failed ? "failure" : "success",
                                failed ? 1 : 0, std::nullopt);
    std::string output;
    const std::string failure = run_hook(run, "post-deploy", body, output);
    if (!failure.empty()) log_message(run.log, "ERROR: " + failure, output, "error");
}

}  // namespace qvt
