// The hold a rollback leaves on the release it rolled back from: until the update
// service offers something else, a conditional run does not redeploy it. The hold
// is a small state file in the installation folder, written atomically; an
// unusable hold file never blocks an installation (it is ignored with a reason).
#pragma once

#include <optional>
#include <string>

#include "core/settings.h"

namespace qvt {

// "{DOCKER_PATH}/.release_hold.json".
std::string release_hold_path(const Settings& settings);

// The versions document the hold is on; none when there is no hold file. Throws
// std::runtime_error (never naming the file's content) when the file is there but is
// not a hold this program wrote: the caller logs an info line and goes on without it.
std::optional<Json> read_release_hold(const Settings& settings);

// Puts a hold on `versions` (atomically, replacing any earlier hold).
void write_release_hold(const Settings& settings, const Json& versions);

// Lifts the hold; nothing happens when there is none.
void clear_release_hold(const Settings& settings);

// Whether the offered versions are the held release: equal in every member the
// restart decision compares, compared as it compares them (JSON equality, a missing
// member as null); other members do not matter.
bool hold_applies(const Json& held, const Json& offered);

}  // namespace qvt
