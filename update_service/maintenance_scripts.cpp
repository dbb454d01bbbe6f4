#include "update_service/maintenance_scripts.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "platform/files.h"
#include "platform/process.h"
#include "update_service/client.h"

namespace qvt {

namespace {

std::string scripts_folder(const Settings& settings) { return settings.DOCKER_PATH + "/linux_updates"; }

// The commands here are fixed texts; the folder is passed as the working folder, not
// spliced into the command line. No limit: the prerequisites script may run as long
// as it needs.
void run_here(const std::string& command, const std::string& folder,
              const std::optional<TimeLimit>& limit = std::nullopt) {
    ProcessOptions options;
    options.output = Output::Drop;
    options.working_dir = folder;
    options.time_limit = limit;
    run_shell(command, options);
}

// A script file as cron and bash expect it, executable from its first byte: written
// whole under a temporary name with its final mode and renamed over the old one, so
// that neither a kill nor a failing chmod can leave cron a script it cannot run. The
// chmod that follows is then a no-op kept for hosts whose umask or ACLs interfere.
// Not secret, so readable by all like any installed script.
void install_script(const Settings& settings, const std::string& folder, const std::string& file,
                    const std::string& text) {
    write_file_atomic(folder + "/" + file, text, 0755);
    run_here("chmod +x " + file, folder, settings.time_limit(settings.HOST_TOOL_TIME_LIMIT));
}

}  // namespace

void replace_scripts(const UpdateService& service, RunLog& log) {
    const std::string folder = scripts_folder(service.settings);
    WorkingFolderGuard in_folder(folder);

    const std::pair<const char*, const char*> scripts[] = {
        {"update", "update.sh"},
        {"release", "check_for_releases.sh"},
        {"health", "health_checks.sh"},
        {"backup", "backup.sh"},
    };
    for (const auto& [type, file] : scripts) {
        try {
            const ServiceResponse answer = update_crons(service, type);
            if (answer.status == 200) {
                install_script(service.settings, folder, file, answer.body);
            } else {
                log_message(log, std::string("ERROR: Unable to sync ") + file + " [Non-200 Status Code]");
            }
        } catch (const std::exception& e) {
            log_message(log, std::string("Error occurred while syncing ") + file + ": " + e.what());
        }
    }
}

void get_prerequisites(const UpdateService& service, RunLog& log) {
    const std::string folder = scripts_folder(service.settings);
    std::optional<std::string> failure;
    {
        WorkingFolderGuard in_folder(folder);
        try {
            const ServiceResponse answer = get_prerequisites_script(service);
            if (answer.status == 200) {
                // This script runs as root. The client only completes a request over
                // verified TLS; in addition the domain must be one we ship with, so a
                // script is never taken from anywhere else.
                if (!is_allowed_update_url(service.settings, service.settings.UPDATE_URL))
                    throw std::runtime_error(
                        "refusing to run a prerequisites script from a domain outside the allow-list");
                install_script(service.settings, folder, "get_prerequisites.sh", answer.body);
                run_here("bash get_prerequisites.sh", folder);
            }
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (failure) log_message(log, "error getting prerequisites ", "❌: " + *failure, "error");
    log_message(log, "Installed update prerequisites: ✅");
}

}  // namespace qvt
