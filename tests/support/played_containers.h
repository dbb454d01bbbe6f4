// Containers as `docker container inspect` shows them, for the docker stand-in to play
// over the polls of a health gate.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace qvt::test {

// One container's state in one poll.
struct PlayedContainer {
    std::string name;
    std::string status = "running";  // State.Status; Running and Restarting follow from it
    int exit_code = 0;
    std::string started_at = "2025-12-15T12:00:00.123456789Z";
    int restart_count = 0;
    // State.Health.Status; none: the image has no healthcheck (no Health member).
    std::optional<std::string> health{};
    // State.Health.Log[].Output, oldest first.
    std::vector<std::string> health_outputs{};
};

// The document Docker gives for one container: the members the gate reads among the
// others it always has (configuration with environment, networks, mounts).
json inspect_document(const PlayedContainer& container);

// What `docker container inspect` answers when `present` exist and `missing` do not:
// the list of the present ones on standard output, "Error: No such container: NAME"
// for each missing one on error output and then exit status 1.
StubAnswer inspect_answer(const std::vector<PlayedContainer>& present, const std::vector<std::string>& missing = {});

// The docker stand-in's rule that answers each `docker container inspect` call with
// the next of `polls`, the last one from then on.
StubRule container_inspect_rule(const std::vector<StubAnswer>& polls);

}  // namespace qvt::test
