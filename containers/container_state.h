// What Docker says about the state of a few containers: one `docker container inspect`
// call for all of them, read into one observation per container. The health gate polls
// this; the decision over what it saw is containers/health_decision.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "platform/process.h"

namespace qvt {

// The longest health-check output line an observation keeps, in characters.
inline constexpr std::size_t HEALTH_OUTPUT_MAX_CHARACTERS = 200;

// One container as one poll saw it, in the members of Docker's inspect document that
// tell whether it is healthy.
struct ContainerObservation {
    std::string name{};  // the container name asked for
    bool found = false;  // false: Docker has no container of that name
    // State.Status: "created", "running", "paused", "restarting", "removing",
    // "exited" or "dead".
    std::string status{};
    bool running = false;            // State.Running
    bool restarting = false;         // State.Restarting
    int exit_code = 0;               // State.ExitCode
    std::string started_at{};        // State.StartedAt, as Docker writes it
    std::int64_t restart_count = 0;  // RestartCount
    // State.Health.Status ("starting", "healthy", "unhealthy") when the container has
    // a healthcheck; none when it has none.
    std::optional<std::string> health{};
    // The last line of the newest health check's output (State.Health.Log), control
    // characters as spaces, at most HEALTH_OUTPUT_MAX_CHARACTERS characters. For the
    // run log only: it is the container's own text.
    std::string health_output{};

    bool operator==(const ContainerObservation&) const = default;
};

// One poll: what Docker said of every container asked for, or why it said nothing
// that can be used.
struct InspectAnswer {
    bool answered = false;
    // When not answered: why, as a failure text that quotes nothing of Docker's output.
    std::string failure{};
    // When answered: one observation per name asked, in the order asked.
    std::vector<ContainerObservation> containers{};

    bool operator==(const InspectAnswer&) const = default;
};

// Reads what `docker container inspect <names>` gave. Its standard output counts when
// it is a list of container documents, whatever the exit status (a missing container
// makes Docker exit 1 after listing the others); a name with no document there is not
// found. Anything else (no output, a time-out, a document of another form) is no
// answer. Only the members above are kept while parsing: the rest of the document,
// the containers' environment among it, is never held.
InspectAnswer read_container_inspect(const std::vector<std::string>& names, const ProcessResult& result);

// One `docker container inspect` call for all `names`, stopped after `limit`, and its
// reading. Throws std::runtime_error when docker cannot be started.
InspectAnswer inspect_containers(const Settings& settings, const std::vector<std::string>& names,
                                 std::chrono::milliseconds limit);

}  // namespace qvt
