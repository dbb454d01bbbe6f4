#include "run/error_report.h"

namespace qvt {

// Placeholder until the report and its container probes are built: an authenticated
// run cannot happen yet, since nothing authenticates.
void forward_errors(Run&) {}

}  // namespace qvt
