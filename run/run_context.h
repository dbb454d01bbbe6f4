// The run context: everything one process of the program holds while it runs. Only
// run/ sees it; the layers below take the parts they need.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/run_log.h"
#include "core/services.h"
#include "core/settings.h"
#include "update_service/client.h"

namespace qvt {

// Fixed waits of a run. Production values; tests shorten them.
struct RunTiming {
    std::chrono::milliseconds probe_wait{5000};
    std::chrono::milliseconds grant_wait{30000};
};

// What a run did, as monitoring reports it at the end of the run.
struct RunFacts {
    using Clock = std::chrono::system_clock;
    Clock::time_point started = Clock::now();
    // The server stack's down time of a deploy or rollback: from the start of the
    // stack-down call to the end of the stack-up call.
    std::optional<Clock::time_point> stack_down_started;
    std::optional<Clock::time_point> stack_up_ended;

    // The deploy's down window, kept when an automatic rollback took the stack down
    // a second time (the two members above then hold the rollback's window).
    struct DownWindow {
        Clock::time_point down_started;
        Clock::time_point up_ended;
    };
    std::optional<DownWindow> deploy_window_before_rollback;

    // The health gate's outcome, when it ran (HEALTH_GATE not off and a stack came up).
    struct Gate {
        // "passed", "failed", "rolled_back" (the kept release was put back and passed)
        // or "rollback_failed" (putting it back did not give a healthy release).
        std::string result;
        Clock::time_point ended;
        // Of every gate of the run together (the failed release's and, after an
        // automatic rollback, the returned release's).
        double duration_seconds = 0;
        // The services that failed the last gate that failed, by their compose name.
        std::vector<std::string> failing_services;
    };
    std::optional<Gate> gate;
    // The run rolled back by itself after a failed gate (whatever came of it).
    bool automatic_rollback = false;

    // The pre-update backup this run verified, when it made one.
    struct Backup {
        Clock::time_point time;  // the moment that names its folder
        unsigned long long bytes = 0;
        std::string folder;
    };
    std::optional<Backup> pre_update_backup;
};

struct Run {
    Settings settings = Settings::defaults();
    RunLog log;

    // Command line after the program name.
    std::vector<std::string> args;

    // Run state.
    std::string RUNNING_STATE = "-";
    bool AUTHENTICATED = false;
    int BINARY_SEVERITY = 0;

    // The run's one client of the update service (one connection for all requests).
    UpdateServiceClient update_service;
    RunTiming timing;

    // Values of the update run itself (not installation settings).
    std::string customer_name;
    ServiceSwitches switches;
    bool database_switch = false;
    Json current_versions;
    Json new_versions;

    // Variable sets built by the deploy phase and the protected run.
    ServerEnvVars server_env_vars;
    EnvVars MSSQL_ENV_VARS;

    RunFacts facts;

    // The free space the room checks (before a swap, before a pre-update backup) see
    // instead of asking the file system. Only tests set it; a run never does.
    std::optional<uint64_t> free_space_override;
    // Sees each step of a swap before it is taken (containers/swap_steps.h). Only
    // tests set it, to end a run at any step of the exchange.
    std::function<void(const std::string& step)> swap_step_hook;

    // The error report runs at most once per run.
    bool error_report_done = false;
};

// The update service as this run reaches it (its connection and credentials).
inline UpdateService service_of(Run& run) {
    return UpdateService{run.update_service, run.settings};
}

}  // namespace qvt
