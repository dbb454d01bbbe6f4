#include "database/protected_run.h"

#include <stdexcept>

namespace qvt {

void regenerate_protected(Run&) {
    // Not part of this build yet; refuse visibly.
    throw std::runtime_error("the protected run is not available in this build");
}

}  // namespace qvt
