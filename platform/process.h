// Child processes: started from an argument list (no shell) or, only where a step
// asks for it, as one command line for /bin/sh. Every call blocks until the child ends.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qvt {

enum class Output {
    Capture,  // collected in memory
    Inherit,  // the streams this process was started with
    Drop,     // /dev/null
};

struct ProcessOptions {
    std::optional<std::string> stdin_data;  // written to the child's standard input, then closed
    Output output = Output::Capture;
    std::string working_dir;  // empty: this process's working folder
};

struct ProcessResult {
    int exit_status = -1;  // the child's exit status; -1 when it died by a signal
    int signal = 0;        // the signal that ended it, 0 otherwise
    std::string out;       // captured standard output
    std::string err;       // captured error output
    bool ok() const { return exit_status == 0; }
};

// Runs argv[0] found on PATH with exactly these arguments. Throws std::runtime_error
// when the program cannot be started; a non-zero exit status is not a failure.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Runs `/bin/sh -c command`.
ProcessResult run_shell(const std::string& command, const ProcessOptions& options = {});

// How a child that did not succeed ended, for failure texts: "{command} ended with
// exit status N" or "{command} was ended by signal N".
std::string exit_text(const std::string& command, const ProcessResult& result);

// The streams children inherit when their output is not captured. The entry points
// these at the descriptors the process was started with before it redirects its own
// output to the run log.
void set_inherited_streams(int out_fd, int err_fd);

}  // namespace qvt
