// Starting and stopping the two compose stacks, and pulling images from a registry.
#pragma once

#include <string>

#include "core/run_log.h"
#include "core/settings.h"

namespace qvt {

// Takes the stack in "{DOCKER_PATH}/{target}" down (compose plug-in first, then the
// stand-alone command) and logs the outcome as an info line. Never ends the run; a
// missing stack folder throws. The working folder is as before on every return.
void docker_compose_down(const Settings& settings, RunLog& log, const std::string& target);

// Makes sure the Docker network exists and brings the stack in "{DOCKER_PATH}/{target}"
// up detached. A failure of both compose commands is logged as an error line plus the
// error output of each command; the run goes on. A missing stack folder throws.
// Returns whether the stack came up.
bool docker_compose_up(const Settings& settings, RunLog& log, const std::string& target);

// Logs in to `registry` (the password only on docker login's standard input), pulls
// `image` and logs out again. The first step that fails throws StepFailure with the
// error line "error pulling docker images" and the failure text. Once the login has
// succeeded the logout runs whatever the pull did, so no registry token stays on the
// host; a logout that fails after a failed pull adds the info line "Unable to log out
// of {registry} after the failed pull: " and the failure text. Logs nothing itself.
void pull_image(const Settings& settings, const std::string& username, const std::string& password,
                const std::string& registry, const std::string& image);

}  // namespace qvt
