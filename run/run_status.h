// status.json and the metrics file at the end of a run: the facts the run collected,
// handed to the pure writers of status/ and put in place atomically.
#pragma once

#include <optional>
#include <string>

#include "run/run_context.h"
#include "status/status_document.h"

namespace qvt {

// "{DOCKER_PATH}/status.json".
std::string status_path(const Settings& settings);

// The status.json at `path`; none when there is none. Read without following a link
// and without blocking on anything but a regular file, and never more than the size
// limit. Throws a reason that does not quote the content. With `text_read`, the
// file's text goes there as well.
std::optional<StatusDocument> previous_status(const std::string& path, std::string* text_read = nullptr);

// For a run whose RUNNING_STATE is a reporting kind (conditional, unconditional,
// protected, rollback) that ends with `exit_status`: writes status.json and, when
// the textfile directory exists, perform_installation.prom there. Other runs write
// nothing. Never throws and never logs an error line: an unusable previous
// status.json or a file that cannot be written costs one info line each.
void record_run_status(Run& run, int exit_status);

}  // namespace qvt
