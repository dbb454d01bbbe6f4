// Prometheus's own checker for metrics texts and rule files, when it is installed
// (Debian package prometheus; scripts/setup installs it).
#pragma once

#include <string>

#include "platform/process.h"

namespace qvt::test {

// By its full path: the sandbox puts only its stand-ins on PATH.
inline const char* const PROMTOOL = "/usr/bin/promtool";

inline bool have_promtool() {
    try {
        return run_process({PROMTOOL, "--version"}).ok();
    } catch (const std::exception&) {
        return false;
    }
}

// `promtool check metrics` over `text`: empty when it accepts it (lint included),
// else what it said.
inline std::string promtool_metrics_problems(const std::string& text) {
    ProcessOptions options;
    options.stdin_data = text;
    const ProcessResult r = run_process({PROMTOOL, "check", "metrics"}, options);
    return r.ok() ? "" : r.out + r.err + "(exit " + std::to_string(r.exit_status) + ")";
}

#define QVT_SKIP_WITHOUT_PROMTOOL()                                                                  \
    if (!::qvt::test::have_promtool())                                                               \
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus, see scripts/setup); the " \
                    "metrics text is not checked by Prometheus's own tool"

}  // namespace qvt::test
