// The installation settings: every named value a run reads, with its built-in default.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/process.h"

namespace qvt {

// JSON values keep the order in which their members arrived.
using Json = nlohmann::ordered_json;

// Text form of a setting as written into files, request bodies, commands and log
// lines: a text unchanged, an integer in decimal, anything else as compact JSON.
std::string text_form(const Json& value);

// What the health gate does after a stack-up, in the order of the settings file's words.
enum class HealthGateMode { off, report, rollback };
enum class BackupMode { off, on };

struct Settings {
    // Installation folder and update service.
    std::string DOCKER_PATH = "/root/Desktop/Quorvant-system";
    std::string DOCKER_PATH_RELATIVE = "~/Desktop/Quorvant-system";
    std::string UPDATE_URL = "1";
    std::vector<std::string> ALLOWED_API_URLS;
    Json CUSTOMER_NUMBER = "1";
    Json APIKEY = "1";
    std::string CLOUD_DOMAIN;

    // Registries and images. The credentials are not settings with defaults: they
    // come from the installation's credentials file when a pull needs them.
    std::string AZURE_REGISTRY;
    std::string GITLAB_REGISTRY;
    std::string BASE_API_IMAGE;
    std::string BASE_FRONTEND_IMAGE;
    std::string MSSQL_IMAGE;
    std::string TRAEFIK_IMAGE = "traefik:v3.6.2";

    // Docker network and reverse proxy.
    std::string DOCKER_NETWORK_NAME = "quorvant_network";
    Json TRAEFIK_LOG_LEVEL = "ERROR";
    Json TRAEFIK_DELAY_BEFORE_CHECK = "60";
    std::string ACME_EMAIL;

    // Application services: tag, public host name, ingress port, node port.
    std::string BACKEND_TAG = "prod";
    std::string FRONTEND_TAG = "prod";
    std::string DEVELOP_TAG = "dev";
    std::string STAGINGBACKEND_TAG = "staging";
    std::string SHOPAPI_TAG = "51034";

    std::string BACKEND_HOST;
    std::string FRONTEND_HOST;
    std::string DEVELOP_HOST;
    std::string STAGINGBACKEND_HOST;
    std::string SHOPAPI_HOST;

    Json BACKEND_INGRESS_PORT = 443;
    Json FRONTEND_INGRESS_PORT = 443;
    Json DEVELOP_INGRESS_PORT = 443;
    Json STAGINGBACKEND_INGRESS_PORT = 443;
    Json SHOPAPI_INGRESS_PORT = 443;

    Json BACKEND_NODEPORT = 32500;
    Json FRONTEND_NODEPORT = 32400;
    Json DEVELOP_NODEPORT = 32100;
    Json STAGINGBACKEND_NODEPORT = 32501;
    Json SHOPAPI_NODEPORT = 32502;

    // Severity flags: which containers the error report probes. Fixed.
    bool TRAEFIK = true;
    bool BACKEND = true;
    bool FRONTEND = true;
    bool MSSQL = false;
    bool DEVELOP = false;
    bool STAGINGBACKEND = false;
    bool SHOPAPI = false;

    // Database.
    int MSSQL_PORT = 1433;
    Json DATABASE_HOST = "1";
    Json DATABASE_PORT = "1";
    Json DATABASE_USER = "1";
    Json DATABASE_PASS = "1";
    Json DATABASE_DATA_PATH = "";
    Json DATABASE_BACKUP_PATH = "";
    Json DATABASE_TRANSLOGS_PATH = "";

    // Network volumes: volume name -> definition (insertion order), extra API mounts.
    Json VOLUME_DEFINITIONS = Json::object();
    std::vector<std::string> CONTAINER_VOLUMES;
    std::string WEBAPI_WORK_DIRECTORY_OVERRIDE = "None";
    std::string NAMENSAUFLOESUNGEN_OVERRIDE = "None";

    // The operator's settings file (config/settings_file.h): read before a run changes
    // anything, its lines replace the built-in values of the settings its table names.
    // Not a setting of the file itself; only tests point it elsewhere.
    std::string SETTINGS_FILE = "/etc/perform_installation.conf";

    // Monitoring: the node exporter's textfile directory, where each reporting run
    // leaves perform_installation.prom. Nothing is written when the folder is missing.
    std::string METRICS_TEXTFILE_DIRECTORY = "/var/lib/prometheus/node-exporter";

    // ---- Time limits of child processes --------------------------------------
    // A child still running at its limit is stopped (SIGTERM to its process group,
    // SIGKILL after CHILD_STOP_GRACE) and its step fails as if the command had
    // failed. Generous on purpose: they end a hung call, never a slow one that works.
    // The prerequisites script has no limit.
    std::chrono::milliseconds IMAGE_PULL_TIME_LIMIT{std::chrono::minutes(60)};      // docker pull
    std::chrono::milliseconds STACK_TIME_LIMIT{std::chrono::minutes(20)};           // compose up/down through sudo
    std::chrono::milliseconds CONTAINER_EXEC_TIME_LIMIT{std::chrono::minutes(15)};  // docker exec (database)
    // docker login, logout, ps, network create.
    std::chrono::milliseconds DOCKER_CALL_TIME_LIMIT{std::chrono::minutes(10)};
    // cp, rm, mkdir, chmod, chown, crontab, 7z.
    std::chrono::milliseconds HOST_TOOL_TIME_LIMIT{std::chrono::minutes(10)};
    std::chrono::milliseconds CHILD_STOP_GRACE{std::chrono::seconds(10)};

    // One of the limits above with the grace, as a child process takes it.
    TimeLimit time_limit(std::chrono::milliseconds kind) const { return {kind, CHILD_STOP_GRACE}; }
    // ---------------------------------------------------------------------------

    // ---- The health gate -----------------------------------------------------
    // After the stack-up of a deploy or a rollback: off (nothing is watched), report
    // (a release whose containers do not become healthy fails the run) or rollback
    // (it fails the run and the kept release is put back).
    HealthGateMode HEALTH_GATE = HealthGateMode::off;
    // The longest the gate waits for every container to be healthy.
    std::chrono::milliseconds HEALTH_GATE_TIMEOUT{std::chrono::seconds(300)};
    // How long a container without a healthcheck must run unchanged, and how long
    // "unhealthy" or a restart loop must last, before it counts.
    std::chrono::milliseconds HEALTH_GATE_SETTLE{std::chrono::seconds(30)};
    // ---------------------------------------------------------------------------

    // ---- Limits of the server package download -------------------------------
    // Besides giving up on a stalled transfer (low-speed rule), the download ends
    // once it has taken this long in all, or once the answer grows past this size:
    // a service that trickles just above the low-speed rule would otherwise hold the
    // run and its lock for good, or fill the disk. Either ends the run as a failed
    // download does, before anything of the stack is touched.
    std::chrono::milliseconds PACKAGE_DOWNLOAD_TIME_LIMIT{std::chrono::minutes(60)};
    std::int64_t PACKAGE_SIZE_LIMIT = std::int64_t{4} << 30;  // bytes (4 GiB)
    // ---------------------------------------------------------------------------

    // The backup of every tenant database before an update takes the stack down, and
    // how many of those backups stay. Off until the operator turns it on.
    BackupMode PRE_UPDATE_BACKUP = BackupMode::off;
    std::int64_t PRE_UPDATE_BACKUP_KEEP = 2;
    // ---- Notifications (notify/) ---------------------------------------------
    // Where each event of a run is POSTed as JSON: empty (off), an https:// URL, or
    // http:// to a loopback address. It may hold a token: never shown, only as ***.
    std::string NOTIFY_URL;
    // Time limit of one delivery try (there are two at most).
    std::chrono::milliseconds NOTIFY_TIME_LIMIT{std::chrono::seconds(10)};
    // An unchanged failure is sent again once this long has passed; 0: never.
    std::chrono::milliseconds NOTIFY_REPEAT{0};
    // A program run for each event, with the facts in its environment and the JSON
    // body on its input; empty: none. Trusted only as platform/trusted_program.h says.
    std::string NOTIFY_COMMAND;
    // ---------------------------------------------------------------------------

    // ---- Deploy hooks (run/hooks.h) ------------------------------------------
    // The folder of the pre-deploy and post-deploy hooks. Not a setting of the file:
    // only tests point it elsewhere.
    std::string HOOKS_DIRECTORY = "/etc/perform_installation/hooks";
    // Time limit of one hook.
    std::chrono::milliseconds HOOK_TIME_LIMIT{std::chrono::seconds(300)};
    // ---------------------------------------------------------------------------

    // The built-in defaults of this build (deployment constants included).
    static Settings defaults();
};

// True when `update_url` is a text exactly equal to one of ALLOWED_API_URLS.
bool is_allowed_update_url(const Settings& settings, const Json& update_url);

// Ordered map from variable name to value, written as a var.env file.
using EnvVars = std::vector<std::pair<std::string, std::string>>;

}  // namespace qvt
