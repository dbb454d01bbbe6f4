// The run context: everything one process of the program holds while it runs.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "config/settings.h"

namespace qvt {

// The enabled switches of config.json, in the order the deploy phase passes them.
struct ServiceSwitches {
    bool traefik = false;
    bool backend = false;
    bool frontend = false;
    bool develop = false;
    bool stagingbackend = false;
    bool shopapi = false;
};

// How the update service is reached. Production uses the system trust store and
// real name resolution; tests point both at their loopback stand-in.
struct UpdateServiceConnection {
    std::string ca_file;     // empty: the system's CA bundle
    std::string connect_to;  // empty: resolve normally; else "HOST:PORT:ADDR:PORT" (curl's CONNECT_TO)
    long connect_timeout_s = 30;
    long request_timeout_s = 300;   // whole JSON/script request
    long low_speed_limit_bytes = 1024;  // package download: abort when slower than this ...
    long low_speed_time_s = 60;         // ... for this many seconds
};

// Fixed waits of a run. Production values; tests shorten them.
struct RunTiming {
    std::chrono::milliseconds probe_wait{5000};
    std::chrono::milliseconds grant_wait{30000};
};

struct Run {
    Settings settings = Settings::defaults();

    // Command line after the program name.
    std::vector<std::string> args;

    // Run state.
    std::string RUNNING_STATE = "-";
    bool AUTHENTICATED = false;
    int BINARY_SEVERITY = 0;
    std::vector<std::string> ERROR_LIST;

    // File descriptor of the run log (the redirected standard output).
    int log_fd = 1;
    // The clock the run log reads; replaceable so tests can pin a moment.
    std::function<std::time_t()> now = [] { return std::time(nullptr); };

    UpdateServiceConnection update_service;
    RunTiming timing;

    // Values of the update run itself (not installation settings).
    std::string customer_name;
    ServiceSwitches switches;
    bool database_switch = false;
    Json current_versions;
    Json new_versions;

    // Variable sets built by the deploy phase and the protected run.
    EnvVars TRAEFIK_ENV_VARS, BACKEND_ENV_VARS, STAGING_BACKEND_ENV_VARS, SHOPAPI_ENV_VARS,
        FRONTEND_ENV_VARS, DEVELOP_ENV_VARS, MSSQL_ENV_VARS;

    // The error report runs at most once per run.
    bool error_report_done = false;
};

}  // namespace qvt
