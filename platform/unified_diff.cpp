#include "platform/unified_diff.h"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

namespace qvt {

std::string unified_diff(const std::string& old_path, const std::string& new_text, const std::string& old_label,
                         const std::string& new_label, const std::optional<TimeLimit>& time_limit) {
    struct stat st {};
    const bool missing = ::stat(old_path.c_str(), &st) != 0 && errno == ENOENT;
    ProcessOptions options;
    options.stdin_data = new_text;
    options.time_limit = time_limit;
    const ProcessResult result = run_process(
        {"diff", "-u", "--label", old_label, "--label", new_label, "--", missing ? "/dev/null" : old_path, "-"},
        options);
    // 0: the same, 1: they differ; anything else is diff's own trouble.
    if (result.exit_status == 0) return "";
    if (result.exit_status == 1 && !result.timed_out) return result.out;
    throw std::runtime_error(exit_text("diff -u " + old_path, result));
}

}  // namespace qvt
