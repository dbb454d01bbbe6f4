#include "run/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "config/settings_file.h"
#include "platform/core_dumps.h"
#include "platform/fd_io.h"
#include "platform/files.h"
#include "platform/process.h"
#include "run/cli_info.h"
#include "run/exits.h"
#include "run/health_gate.h"
#include "run/hooks.h"
#include "run/plan.h"
#include "run/protected_run.h"
#include "run/rollback_run.h"
#include "run/run_status.h"
#include "run/status_command.h"
#include "run/update_run.h"

namespace qvt {

namespace {

const std::string DASH_LINE(59, '-');

// Points fds 1 and 2 at the run log and keeps copies of the originals, which
// uncaptured children keep writing to and which are restored at a normal return.
class OutputRedirect {
public:
    explicit OutputRedirect(const std::string& file_path) {
        saved_out_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
        saved_err_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
        const int fd = ::open(file_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            const std::string reason = std::strerror(errno);
            close_saved();
            throw std::runtime_error("cannot open the run log " + file_path + ": " + reason);
        }
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
        set_inherited_streams(saved_out_, saved_err_);
    }
    OutputRedirect(const OutputRedirect&) = delete;
    OutputRedirect& operator=(const OutputRedirect&) = delete;
    ~OutputRedirect() {
        ::fsync(1);
        if (saved_out_ >= 0) ::dup2(saved_out_, 1);
        if (saved_err_ >= 0) ::dup2(saved_err_, 2);
        set_inherited_streams(1, 2);
        close_saved();
    }

private:
    void close_saved() {
        if (saved_out_ >= 0) ::close(saved_out_);
        if (saved_err_ >= 0) ::close(saved_err_);
        saved_out_ = saved_err_ = -1;
    }
    int saved_out_ = -1;
    int saved_err_ = -1;
};

// The settings file, then the programs the settings and the hooks folder name: a
// refusal of either ends the run before its first step.
void read_run_settings(Run& run) {
    apply_settings_file(run.settings, run.log);
    check_trusted_programs(run);
}

void log_banner(Run& run) {
    for (int i = 0; i < 4; ++i) log_message(run.log, DASH_LINE);
    log_message(run.log, "---------[ Running quorvant Docker Update-System ]---------");
    for (int i = 0; i < 4; ++i) log_message(run.log, DASH_LINE);
}

// The operator's settings file is read once the run holds the lock and knows its
// kind, before its first step: a refused file is an error line and the error exit,
// recorded in status.json like any failed run, with nothing else changed.
void dispatch(Run& run, FolderLock& lock) {
    log_banner(run);
    if (!lock.try_lock(run.settings.DOCKER_PATH)) {
        log_message(run.log, "another run is already in progress, exiting");
        bad_exit(run);
    }
    change_folder(run.settings.DOCKER_PATH);

    const bool conditional = get_args(run, "conditional");
    const bool unconditional = get_args(run, "unconditional");
    const bool is_protected = get_args(run, "protected");
    const bool rollback = get_args(run, "rollback");

    if (conditional) {
        run.RUNNING_STATE = "conditional";
        log_message(run.log, "Running in [conditional] status");
        read_run_settings(run);
        script_flow(run, true);
    } else if (unconditional) {
        run.RUNNING_STATE = "unconditional";
        log_message(run.log, "Running in [Unconditional] status, will restart regardless");
        read_run_settings(run);
        script_flow(run, false);
    } else if (is_protected) {
        run.RUNNING_STATE = "protected";
        read_run_settings(run);
        regenerate_protected(run);
    } else if (rollback) {
        run.RUNNING_STATE = "rollback";
        log_message(run.log, "Running in [rollback] status, returning to the previous release");
        read_run_settings(run);
        const RollbackOutcome outcome = rollback_run(run, RollbackStart::by_hand);
        if (outcome == RollbackOutcome::NotRolledBack) bad_exit(run);
        const bool healthy = gate_rolled_back_release(run);
        run_post_deploy_hook(run, HookedChange::rollback, outcome != RollbackOutcome::RolledBack || !healthy);
        if (outcome != RollbackOutcome::RolledBack || !healthy) bad_exit(run);
        good_exit(run);
    } else {
        throw std::runtime_error("Unsupported behavior 👎");
    }
}

}  // namespace

bool get_args(const Run& run, const std::string& state) {
    return !run.args.empty() && run.args.front() == state;
}

int perform_installation(Run& run) {
    // Answered before the run log is opened, so asking touches no installation.
    if (const auto status = answer_info_request(run.args, run.settings.SETTINGS_FILE)) return *status;
    // A plan changes nothing, its own log included: it prints to the streams it was
    // started with.
    if (!run.args.empty() && run.args.front() == "plan") return run_plan(run);
    // Reading status.json is all `status` does: no lock, no run log, no banner.
    if (!run.args.empty() && run.args.front() == "status") return show_status(run);

    std::optional<OutputRedirect> redirect;
    try {
        disable_core_dumps();
        redirect.emplace(run.settings.DOCKER_PATH + "/logs.txt");
    } catch (const std::exception& e) {
        const std::string message = std::string("perform_installation: ") + e.what() + "\n";
        (void)write_all(2, message);
        return 1;
    }
    run.log.fd = 1;

    FolderLock lock;
    try {
        try {
            dispatch(run, lock);
        } catch (const RunExit&) {
            throw;
        } catch (const StepFailure& failure) {
            // A lower layer ended the run: its lines, then the error exit.
            fail_run(run, failure);
        } catch (const std::exception& e) {
            log_message(run.log, "error running quorvant Docker: ", e);
            bad_exit(run);
        } catch (...) {
            log_message(run.log, "error running quorvant Docker: ", "unknown failure");
            bad_exit(run);
        }
    } catch (const RunExit& exit) {
        return exit.status;
    }
    // Only the protected run returns here: no closing line, no report.
    record_run_status(run, 0);
    return 0;
}

}  // namespace qvt
