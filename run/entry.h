// The program's entry: run log, banner, dispatch on the run mode, top-level catch.
#pragma once

#include <string>

#include "run/run_context.h"

namespace qvt {

// True when the first argument equals `state` exactly.
bool get_args(const Run& run, const std::string& state);

// Runs the whole program for `run` and returns the process exit status. Opens
// "{DOCKER_PATH}/logs.txt" for appending and points standard output and error
// output at it first; when that fails, says so on the inherited error output and
// returns 1 without logging anything. "--version" or "--help" as the only argument
// is answered on standard output before that, without any run (run/cli_info.h).
int perform_installation(Run& run);

}  // namespace qvt
