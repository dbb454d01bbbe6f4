#include "containers/compose_lifecycle.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "containers/docker_cli.h"
#include "core/failure.h"
#include "platform/files.h"

namespace qvt {

namespace {

std::string stack_folder(const Settings& settings, const std::string& target) {
    return settings.DOCKER_PATH + "/" + target;
}

// A step of the pull sequence that did not end with status 0. Docker's own output
// stays out of the text: it is captured and dropped, and a login's answer is not
// something to copy into a log that leaves the host.
void require_success(const ProcessResult& result, const std::string& step) {
    if (!result.ok()) throw std::runtime_error(exit_text(step, result));
}

// A compose attempt's error output as logged; one stopped at its time limit says so.
std::string error_output(const ProcessResult& result, const std::string& command) {
    if (!result.timed_out) return result.err;
    return result.err + (result.err.empty() || result.err.back() == '\n' ? "" : "\n") + exit_text(command, result);
}

}  // namespace

void docker_compose_down(const Settings& settings, RunLog& log, const std::string& target) {
    const std::string folder = stack_folder(settings, target);
    bool down = false;
    std::string stopped;  // what was stopped at its time limit
    {
        // Entering the stack folder is not guarded: a missing folder is the caller's failure.
        WorkingFolderGuard in_stack(folder);
        for (const char* command : {"sudo docker compose down", "sudo docker-compose down"}) {
            const ProcessResult r = docker_compose_shell(settings, command, folder);
            if (r.timed_out) stopped += " " + exit_text(command, r);
            if ((down = r.ok())) break;
        }
    }
    if (down)
        log_message(log, "docker compose down (" + target + ") ✅");
    else
        log_message(log, "Unable to run docker compose down (" + target + ") ", "❌" + stopped);
}

bool docker_compose_up(const Settings& settings, RunLog& log, const std::string& target) {
    const std::string folder = stack_folder(settings, target);
    ProcessResult modern;
    ProcessResult old;
    bool up = false;
    {
        WorkingFolderGuard in_stack(folder);
        // The network usually exists already after the first run; either outcome is fine.
        docker_network_create(settings, settings.DOCKER_NETWORK_NAME, folder);
        modern = docker_compose_shell(settings, "sudo docker compose up -d", folder);
        up = modern.ok();
        if (!up) {
            old = docker_compose_shell(settings, "sudo docker-compose up -d", folder);
            up = old.ok();
        }
    }
    if (up) {
        log_message(log, "docker compose up -d (" + target + ") ✅");
        return true;
    }
    log_message(log, "Unable to run docker compose up -d (" + target + ") ", "❌", "error");
    log_message(log, "detailed docker-compose up -d (old version):", error_output(old, "sudo docker-compose up -d"));
    log_message(log,
                "detailed docker compose up -d (modern version):", error_output(modern, "sudo docker compose up -d"));
    return false;
}

void pull_image(const Settings& settings, const std::string& username, const std::string& password,
                const std::string& registry, const std::string& image) {
    try {
        require_success(docker_login(settings, registry, username, password), "docker login " + registry);
    } catch (const std::exception& e) {
        throw StepFailure("error pulling docker images", e.what(), true);
    }
    // From here on root's Docker client configuration holds a token for the registry;
    // logging out removes it, after a failed pull as well.
    try {
        require_success(docker_pull(settings, image), "docker pull " + image);
    } catch (const std::exception& e) {
        std::vector<LogLine> lines = {{"error pulling docker images", e.what(), true}};
        try {
            require_success(docker_logout(settings, registry), "docker logout " + registry);
        } catch (const std::exception& logout) {
            lines.push_back({"Unable to log out of " + registry + " after the failed pull: ", logout.what(), false});
        }
        throw StepFailure(std::move(lines));
    }
    try {
        require_success(docker_logout(settings, registry), "docker logout " + registry);
    } catch (const std::exception& e) {
        throw StepFailure("error pulling docker images", e.what(), true);
    }
}

}  // namespace qvt
