// The deploy phase of the update run: stage the new stack, pull, swap, record versions.
#pragma once

#include <string>
#include <vector>

#include "config/registry_credentials.h"
#include "run/run_context.h"

namespace qvt {

// The tags of the services whose versions the service hands out (BET, FET, DVT).
// Throws naming the first member that is missing.
void set_image_tags(Settings& settings, const Json& new_versions);

// The images a deploy pulls for the enabled services, in pull order.
std::vector<std::string> pulled_images(const Settings& settings, const ServiceSwitches& on);

// Runs the deploy phase for the versions in run.new_versions and the switches in
// run.switches. Never returns: it ends with the normal exit or the error exit.
[[noreturn]] void deploy_phase(Run& run);

// The registry login for image pulls, read only when a pull needs it. A file that
// cannot be used throws the StepFailure of a refused login ("error pulling docker
// images"), before the running stack is touched.
RegistryLogin pull_login(Run& run);

// The first step of every update run, right after the lock: a run killed during the
// swap left the server folder between two releases and its stack possibly down.
// Brings back one complete release (the new one only if it had been copied
// completely, with its versions.json), logs one info line saying which, and brings
// its stack up. A deploy settled on its new release lifts the hold, a rollback
// settled on the release it returned to puts its hold on the release it left. Does
// nothing when no swap was interrupted; a settling that fails (the hold included)
// takes the error exit and leaves the journal for the next run.
void settle_interrupted_swap(Run& run);

}  // namespace qvt
