// The images a compose file runs, read back from its text: what a rollback needs to
// have on the host before it brings a kept release up again.
#pragma once

#include <map>
#include <string>

namespace qvt {

// Service key -> image, for every service under the top-level `services` mapping
// that names an image, as compose reads it (YAML escapes resolved, compose's "$$"
// escape undone). Throws std::runtime_error when the text is not a YAML mapping
// this program could have written (a parse error, aliases, nesting deeper than any
// compose file of ours).
std::map<std::string, std::string> compose_service_images(const std::string& text);

// Service key -> its fixed `container_name`, for every service that names one; read
// and refused as compose_service_images reads and refuses.
std::map<std::string, std::string> compose_container_names(const std::string& text);

}  // namespace qvt
