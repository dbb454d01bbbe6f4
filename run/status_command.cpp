#include "run/status_command.h"

#include <ctime>
#include <stdexcept>

#include "platform/fd_io.h"
#include "run/run_status.h"
#include "status/status_text.h"

namespace qvt {

namespace {

int unknown(const std::string& reason) {
    (void)write_all(2, "perform_installation: " + reason + "\n");
    return STATUS_UNKNOWN;
}

}  // namespace

int show_status(const Run& run) {
    bool as_json = false;
    for (size_t i = 1; i < run.args.size(); ++i) {
        if (run.args[i] != "--json") return unknown("status takes only --json, not " + run.args[i]);
        as_json = true;
    }
    const std::string path = status_path(run.settings);
    std::string text;
    std::optional<StatusDocument> status;
    try {
        status = previous_status(path, &text);
    } catch (const std::exception& e) {
        return unknown(std::string("the status cannot be told: ") + e.what());
    }
    if (!status)
        return unknown("no status.json in " + run.settings.DOCKER_PATH + ": no run has recorded its status yet");

    const std::string out = as_json ? text : status_text(*status, std::time(nullptr));
    if (!write_all(1, out)) return unknown("cannot write to standard output");
    return every_last_run_succeeded(*status) ? STATUS_ALL_SUCCEEDED : STATUS_NOT_ALL_SUCCEEDED;
}

}  // namespace qvt
