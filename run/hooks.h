// The operator's programs around a run: the deploy hooks (HOOKS_DIRECTORY/pre-deploy
// and post-deploy) and the check, at the start of a run, that they and the
// notification command may be trusted (platform/trusted_program.h).
#pragma once

#include "run/run_context.h"

namespace qvt {

// Before the run changes anything: the notification command (when set) and the hooks
// that exist must be trusted. Otherwise an error line names the program and says
// why, and the run takes the error exit. A hook that does not exist is no hook.
void check_trusted_programs(Run& run);

// Which change a hook stands around: a deploy, or a rollback by hand.
enum class HookedChange { deploy, rollback };

// Runs the pre-deploy hook, when there is one, with the facts of the release about to
// go in (`versions_after`). True when the run may go on; false after an error line
// naming the hook when it failed, outlived HOOK_TIME_LIMIT or is no longer trusted.
[[nodiscard]] bool run_pre_deploy_hook(Run& run, HookedChange change, const Json& versions_after);

// Runs the post-deploy hook, when there is one, once the release is in place and its
// stack-up (and gate) is over; `failed` says whether the run fails. Its failure is an
// error line and changes nothing else.
void run_post_deploy_hook(Run& run, HookedChange change, bool failed);

}  // namespace qvt
