#include "run/update_run.h"

#include <stdexcept>

namespace qvt {

void script_flow(Run&, bool) {
    // The update run is not part of this build yet; refuse visibly rather than
    // pretend an update happened.
    throw std::runtime_error("the update run is not available in this build");
}

}  // namespace qvt
