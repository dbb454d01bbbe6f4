#include "run/cli_info.h"

#include <cerrno>
#include <cstring>

#include "config/settings_file.h"
#include "core/settings.h"
#include "deployment.h"
#include "version.h"

namespace qvt {

namespace {

// Whether the runs would use the settings file, as --version reports it.
std::string settings_file_state(const std::string& path) {
    Settings settings = Settings::defaults();
    settings.SETTINGS_FILE = path;
    try {
        return read_settings_file(settings).found ? "found, in use" : "not found, built-in values in use";
    } catch (const SettingsFileRefused& refused) {
        return "refused, runs end with an error: " + refused.reason();
    }
}

}  // namespace

std::string version_text(const std::string& settings_file) {
    const Settings defaults = Settings::defaults();
    std::string text = std::string("perform_installation ") + VERSION + "\n";
    text += "installation folder: " + defaults.DOCKER_PATH + "\n";
    text += "settings file: " + settings_file + " (" + settings_file_state(settings_file) + ")\n";
    text += "deployment constants of this build:\n";
    const std::pair<const char*, const char*> constants[] = {
        {"CLOUD_DOMAIN", deployment::CLOUD_DOMAIN},
        {"AZURE_REGISTRY", deployment::AZURE_REGISTRY},
        {"GITLAB_REGISTRY", deployment::GITLAB_REGISTRY},
        {"ACME_EMAIL", deployment::ACME_EMAIL},
        {"ALLOWED_API_URL_PRODUCTION", deployment::ALLOWED_API_URL_PRODUCTION},
        {"ALLOWED_API_URL_BETA", deployment::ALLOWED_API_URL_BETA},
    };
    for (const auto& [name, value] : constants) text += std::string("  ") + name + "=" + value + "\n";
    return text;
}

std::string help_text() {
    return "Usage: perform_installation conditional|unconditional|protected|rollback\n"
           "       perform_installation plan [--json]\n"
           "       perform_installation status [--json]\n"
           "       perform_installation --version|--help\n"
           "\n"
           "Keeps the on-premise quorvant installation in " +
           Settings::defaults().DOCKER_PATH +
           " up to date.\n"
           "Runs as root, from cron or by hand; every run appends to logs.txt in that folder.\n"
           "\n"
           "  conditional    redeploy only when the update service offers new versions\n"
           "  unconditional  redeploy regardless\n"
           "  protected      redeploy the database container and grant its login\n"
           "  rollback       return to the release the last deploy replaced, and hold the\n"
           "                 release left until the update service offers another one\n"
           "  plan           show what the next conditional run would deploy, changing nothing\n"
           "                 (--json: as one JSON document); exit status 0 nothing to deploy,\n"
           "                 2 a deploy would happen, 1 an error\n"
           "  status         how the last run of each kind went, from status.json alone\n"
           "                 (--json: the file as it is); exit status 0 all succeeded,\n"
           "                 1 one did not, 3 no usable status.json\n"
           "  --version      print the version, the deployment constants of this build and\n"
           "                 whether the settings file " +
           Settings::defaults().SETTINGS_FILE +
           " was found\n"
           "  --help         print this text\n"
           "\n"
           "Exit status: 0 for a completed run, 1 for a run that stopped on an error.\n"
           "See perform_installation(8) for the files, the cron jobs and examples.\n";
}

std::optional<int> answer_info_request(const std::vector<std::string>& args, const std::string& settings_file,
                                       std::FILE* out, std::FILE* err) {
    if (args.size() != 1) return std::nullopt;
    std::string text;
    if (args.front() == "--version") {
        text = version_text(settings_file);
    } else if (args.front() == "--help") {
        text = help_text();
    } else {
        return std::nullopt;
    }
    // A full disk or a closed pipe must not pass as success, as with the usual
    // command-line tools: the caller may be a script that reads the version.
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
    if (!written) {
        const int error = errno;
        std::fprintf(err, "perform_installation: cannot write to standard output: %s\n",
                     error != 0 ? std::strerror(error) : "write error");
        return 1;
    }
    return 0;
}

}  // namespace qvt
