#include "containers/container_state.h"

#include <stdexcept>
#include <type_traits>

#include "containers/docker_cli.h"
#include "platform/text.h"

namespace qvt {

namespace {

// Docker's inspect documents nest a few levels; anything much deeper is no such document.
constexpr int INSPECT_MAX_DEPTH = 32;

// The members kept, by the depth the parser reports for a member's name: 2 in a
// container's document, 3 in its State, 4 in State.Health and 6 in an entry of
// State.Health.Log (the list and each open object or list count one).
bool kept_member(int depth, const std::string& key) {
    switch (depth) {
        case 2:
            return key == "Name" || key == "State" || key == "RestartCount";
        case 3:
            return key == "Status" || key == "Running" || key == "Restarting" || key == "ExitCode" ||
                   key == "StartedAt" || key == "Health";
        case 4:
            return key == "Status" || key == "Log";
        case 6:
            return key == "Output";
        default:
            return false;
    }
}

// Parses the list, dropping every member the observations do not need as it goes (a
// dropped member's value is never built, so its contents are never held) and
// refusing nesting deeper than INSPECT_MAX_DEPTH.
Json parse_inspect_list(const std::string& text) {
    return Json::parse(text, [](int depth, Json::parse_event_t event, Json& parsed) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= INSPECT_MAX_DEPTH)
            throw std::runtime_error("nested too deep");
        if (event == Json::parse_event_t::key) return kept_member(depth, parsed.get<std::string>());
        return true;
    });
}

struct Malformed : std::runtime_error {
    Malformed() : std::runtime_error("docker's answer is not a list of container documents") {}
};

const Json* member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

template <typename T>
T value_of(const Json& object, const char* key, T fallback) {
    const Json* value = member(object, key);
    if (value == nullptr) return fallback;
    if constexpr (std::is_same_v<T, bool>) {
        if (!value->is_boolean()) throw Malformed();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value->is_string()) throw Malformed();
    } else {
        if (!value->is_number_integer()) throw Malformed();
    }
    return value->get<T>();
}

// The last line of a health check's output with something on it, fit for one log line.
std::string last_output_line(const std::string& output) {
    std::string line;
    size_t end = output.size();
    while (end > 0) {
        const size_t start = output.rfind('\n', end - 1);
        const size_t from = start == std::string::npos ? 0 : start + 1;
        line = printable_text(output.substr(from, end - from));
        if (line.find_first_not_of(' ') != std::string::npos) break;
        line.clear();
        if (start == std::string::npos) break;
        end = start;
    }
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    line = line.substr(first, line.find_last_not_of(' ') - first + 1);
    return utf8_prefix(line, HEALTH_OUTPUT_MAX_CHARACTERS);
}

void read_health(const Json& state, ContainerObservation& seen) {
    const Json* health = member(state, "Health");
    if (health == nullptr) return;
    if (!health->is_object()) throw Malformed();
    const std::string status = value_of<std::string>(*health, "Status", "none");
    // "none": the image's healthcheck is switched off; the container has none.
    if (status == "none") return;
    seen.health = status;
    const Json* log = member(*health, "Log");
    if (log == nullptr) return;
    if (!log->is_array()) throw Malformed();
    if (log->empty()) return;
    // Oldest first: the newest check is the last entry.
    if (!log->back().is_object()) throw Malformed();
    seen.health_output = last_output_line(value_of<std::string>(log->back(), "Output", ""));
}

ContainerObservation observation(const std::string& name, const Json& document) {
    ContainerObservation seen;
    seen.name = name;
    seen.found = true;
    const Json* state = member(document, "State");
    if (state == nullptr || !state->is_object()) throw Malformed();
    seen.status = value_of<std::string>(*state, "Status", "");
    if (seen.status.empty()) throw Malformed();
    seen.running = value_of<bool>(*state, "Running", false);
    seen.restarting = value_of<bool>(*state, "Restarting", false);
    seen.exit_code = value_of<int>(*state, "ExitCode", 0);
    seen.started_at = value_of<std::string>(*state, "StartedAt", "");
    seen.restart_count = value_of<std::int64_t>(document, "RestartCount", 0);
    read_health(*state, seen);
    return seen;
}

}  // namespace

InspectAnswer read_container_inspect(const std::vector<std::string>& names, const ProcessResult& result) {
    const std::string command = "docker container inspect";
    InspectAnswer answer;
    if (result.timed_out || result.signal != 0) {
        answer.failure = exit_text(command, result);
        return answer;
    }
    try {
        const Json list = parse_inspect_list(result.out);
        if (!list.is_array()) throw Malformed();
        for (const std::string& name : names) {
            ContainerObservation seen;
            seen.name = name;
            for (const Json& document : list) {
                if (!document.is_object()) throw Malformed();
                // Docker names a container with a leading slash.
                if (value_of<std::string>(document, "Name", "") == "/" + name) seen = observation(name, document);
            }
            answer.containers.push_back(std::move(seen));
        }
        answer.answered = true;
    } catch (const std::exception&) {
        answer.containers.clear();
        // A failed call usually says nothing on standard output; its status says more.
        answer.failure = result.exit_status != 0 ? exit_text(command, result)
                                                 : "docker's answer is not a list of container documents";
    }
    return answer;
}

InspectAnswer inspect_containers(const Settings& settings, const std::vector<std::string>& names,
                                 std::chrono::milliseconds limit) {
    return read_container_inspect(names, docker_container_inspect(settings, names, limit));
}

}  // namespace qvt
