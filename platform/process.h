// Child processes: started from an argument list (no shell) or, only where a step
// asks for it, as one command line for /bin/sh. Every call blocks until the child ends
// or, when it has a time limit, until the limit has run out and the child is stopped.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qvt {

enum class Output {
    Capture,  // collected in memory
    Inherit,  // the streams this process was started with
    Drop,     // /dev/null
};

// How long a child may run. When `limit` has passed, its whole process group gets
// SIGTERM; whatever of the group is left after `grace` gets SIGKILL.
struct TimeLimit {
    std::chrono::milliseconds limit{0};
    std::chrono::milliseconds grace{0};
};

struct ProcessOptions {
    std::optional<std::string> stdin_data;  // written to the child's standard input, then closed
    Output output = Output::Capture;
    std::string working_dir;  // empty: this process's working folder
    // None: wait as long as the child runs. With a limit the child is started in a
    // process group of its own, so that the helpers it starts are stopped with it.
    std::optional<TimeLimit> time_limit;
    // When not negative: the child runs the program open at this descriptor (fexecve)
    // instead of looking argv[0] up on PATH, so that what runs is the very file that
    // was checked; argv[0] is only the name it is given.
    int program_fd = -1;
    // NAME=value entries set in the child's environment on top of this process's; an
    // entry replaces an inherited variable of the same name.
    std::vector<std::string> environment;
};

struct ProcessResult {
    int exit_status = -1;                     // the child's exit status; -1 when it died by a signal
    int signal = 0;                           // the signal that ended it, 0 otherwise
    std::string out;                          // captured standard output (what it wrote until it ended)
    std::string err;                          // captured error output
    bool timed_out = false;                   // stopped because its time limit ran out
    std::chrono::milliseconds time_limit{0};  // that limit, when timed_out
    bool ok() const { return exit_status == 0 && !timed_out; }
};

// Runs argv[0] found on PATH with exactly these arguments. Throws std::runtime_error
// when the program cannot be started; a non-zero exit status or a time-out is not a
// failure of this call (the result says so).
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Runs `/bin/sh -c command`.
ProcessResult run_shell(const std::string& command, const ProcessOptions& options = {});

// Why a call did not succeed, as a failure text naming `command`: "<command> did not
// end within its time limit of 600 s and was stopped", "<command> was ended by signal
// 9" or "<command> ended with exit status 1". Nothing of the child's output is in it.
std::string exit_text(const std::string& command, const ProcessResult& result);

// A time limit as the run log names it: "600 s", or "250 ms" when not whole seconds.
std::string duration_text(std::chrono::milliseconds d);

// The streams children inherit when their output is not captured. The entry points
// these at the descriptors the process was started with before it redirects its own
// output to the run log.
void set_inherited_streams(int out_fd, int err_fd);

}  // namespace qvt
