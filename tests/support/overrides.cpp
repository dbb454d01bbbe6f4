#include "support/overrides.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>

#include "platform/fd_io.h"

namespace qvt::test {

void apply_overrides(Run& run, const nlohmann::json& overrides) {
    Settings& s = run.settings;
    const std::map<std::string, std::string*> texts = {
        {"DOCKER_PATH", &s.DOCKER_PATH},
        {"DOCKER_PATH_RELATIVE", &s.DOCKER_PATH_RELATIVE},
        {"UPDATE_URL", &s.UPDATE_URL},
        {"CLOUD_DOMAIN", &s.CLOUD_DOMAIN},
        {"AZURE_REGISTRY", &s.AZURE_REGISTRY},
        {"GITLAB_REGISTRY", &s.GITLAB_REGISTRY},
        {"BASE_API_IMAGE", &s.BASE_API_IMAGE},
        {"BASE_FRONTEND_IMAGE", &s.BASE_FRONTEND_IMAGE},
        {"MSSQL_IMAGE", &s.MSSQL_IMAGE},
        {"TRAEFIK_IMAGE", &s.TRAEFIK_IMAGE},
        {"DOCKER_NETWORK_NAME", &s.DOCKER_NETWORK_NAME},
        {"ACME_EMAIL", &s.ACME_EMAIL},
        {"METRICS_TEXTFILE_DIRECTORY", &s.METRICS_TEXTFILE_DIRECTORY},
        {"SETTINGS_FILE", &s.SETTINGS_FILE},
        {"NOTIFY_URL", &s.NOTIFY_URL},
        {"NOTIFY_COMMAND", &s.NOTIFY_COMMAND},
        {"HOOKS_DIRECTORY", &s.HOOKS_DIRECTORY},
    };
    // Child time limits, the grace and the package download limit, in milliseconds.
    const std::map<std::string, std::chrono::milliseconds*> time_limits = {
        {"IMAGE_PULL_TIME_LIMIT", &s.IMAGE_PULL_TIME_LIMIT},
        {"STACK_TIME_LIMIT", &s.STACK_TIME_LIMIT},
        {"CONTAINER_EXEC_TIME_LIMIT", &s.CONTAINER_EXEC_TIME_LIMIT},
        {"DOCKER_CALL_TIME_LIMIT", &s.DOCKER_CALL_TIME_LIMIT},
        {"HOST_TOOL_TIME_LIMIT", &s.HOST_TOOL_TIME_LIMIT},
        {"CHILD_STOP_GRACE", &s.CHILD_STOP_GRACE},
        {"PACKAGE_DOWNLOAD_TIME_LIMIT", &s.PACKAGE_DOWNLOAD_TIME_LIMIT},
        {"NOTIFY_TIME_LIMIT", &s.NOTIFY_TIME_LIMIT},
        {"NOTIFY_REPEAT", &s.NOTIFY_REPEAT},
        {"HOOK_TIME_LIMIT", &s.HOOK_TIME_LIMIT},
    };
    for (const auto& [key, value] : overrides.items()) {
        if (auto it = texts.find(key); it != texts.end()) {
            *it->second = value.get<std::string>();
        } else if (key == "PACKAGE_SIZE_LIMIT") {
            s.PACKAGE_SIZE_LIMIT = value.get<std::int64_t>();
        } else if (key == "ALLOWED_API_URLS") {
            s.ALLOWED_API_URLS = value.get<std::vector<std::string>>();
        } else if (key == "ca_file") {
            run.update_service.connection.ca_file = value.get<std::string>();
        } else if (key == "ca_path") {
            run.update_service.connection.ca_path = value.get<std::string>();
        } else if (key == "connect_to") {
            run.update_service.connection.connect_to = value.get<std::string>();
        } else if (key == "connect_timeout_s") {
            run.update_service.connection.connect_timeout_s = value.get<long>();
        } else if (key == "request_timeout_s") {
            run.update_service.connection.request_timeout_s = value.get<long>();
        } else if (key == "low_speed_limit_bytes") {
            run.update_service.connection.low_speed_limit_bytes = value.get<long>();
        } else if (key == "low_speed_time_s") {
            run.update_service.connection.low_speed_time_s = value.get<long>();
        } else if (auto limit = time_limits.find(key); limit != time_limits.end()) {
            *limit->second = std::chrono::milliseconds(value.get<long>());
        } else if (key == "PRE_UPDATE_BACKUP") {
            s.PRE_UPDATE_BACKUP = value.get<bool>() ? BackupMode::on : BackupMode::off;
        } else if (key == "PRE_UPDATE_BACKUP_KEEP") {
            s.PRE_UPDATE_BACKUP_KEEP = value.get<std::int64_t>();
        } else if (key == "free_space_bytes") {
            run.free_space_override = value.get<uint64_t>();
        } else if (key == "probe_wait_ms") {
            run.timing.probe_wait = std::chrono::milliseconds(value.get<long>());
        } else if (key == "grant_wait_ms") {
            run.timing.grant_wait = std::chrono::milliseconds(value.get<long>());
        } else if (key == "swap_steps_file" || key == "kill_at_swap_step") {
            // Below: one hook does both.
        } else {
            throw std::invalid_argument("unknown test override: " + key);
        }
    }
    const std::string steps_file = overrides.value("swap_steps_file", std::string());
    const int kill_at = overrides.value("kill_at_swap_step", 0);
    if (steps_file.empty() && kill_at <= 0) return;
    run.swap_step_hook = [steps_file, kill_at, taken = 0](const std::string& step) mutable {
        if (!steps_file.empty()) {
            const int fd = ::open(steps_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd >= 0) {
                (void)write_all(fd, step + "\n");
                ::close(fd);
            }
        }
        // As a kill -9 of the run just before the step: nothing of it is done.
        if (++taken == kill_at) ::kill(::getpid(), SIGKILL);
    };
}

}  // namespace qvt::test
