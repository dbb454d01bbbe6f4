// The two requests the program answers without a run: --version and --help.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace qvt {

// The version of this build, the deployment constants baked into it, and the
// settings file at `settings_file`: found and read, not found, or refused and why.
std::string version_text(const std::string& settings_file);

// A short usage text that points to the manual page.
std::string help_text();

// When `args` is exactly one argument, "--version" or "--help", writes that text
// to `out` and returns the exit status: 0, or 1 when the text could not be written
// (said on `err`). Otherwise returns nothing and the caller goes on with a run.
// Writes no file: the installation folder and its run log stay as they are; only
// the settings file at `settings_file` is read (for --version).
std::optional<int> answer_info_request(const std::vector<std::string>& args, const std::string& settings_file,
                                       std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace qvt
