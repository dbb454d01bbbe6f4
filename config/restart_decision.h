// Whether a conditional update run has anything to deploy.
#pragma once

#include <string>
#include <vector>

#include "core/settings.h"

namespace qvt {

struct RestartDecision {
    bool restart = false;
    // The lines that say why, in order (none when nothing is new).
    std::vector<std::string> lines;
};

// Compares the installed versions document with the one the service offers: new app
// versions first, then infrastructure or client versions, then a release that follows
// a non-release. JSON equality: the number 5 and the text "5" differ, and so do
// "0.90" and "0.9". Throws naming the first member that is missing.
RestartDecision decide_restart(const Json& current, const Json& next);

}  // namespace qvt
