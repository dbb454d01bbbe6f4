#include "support/played_containers.h"

namespace qvt::test {

json inspect_document(const PlayedContainer& c) {
    json state = {{"Status", c.status},
                  {"Running", c.status == "running" || c.status == "restarting" || c.status == "paused"},
                  {"Paused", c.status == "paused"},
                  {"Restarting", c.status == "restarting"},
                  {"OOMKilled", false},
                  {"Dead", c.status == "dead"},
                  {"Pid", c.status == "running" ? 4711 : 0},
                  {"ExitCode", c.exit_code},
                  {"Error", ""},
                  {"StartedAt", c.started_at},
                  {"FinishedAt", "0001-01-01T00:00:00Z"}};
    json config = {{"Hostname", c.name},
                   {"Env", {"PATH=/usr/bin:/bin", "DATABASE_PASS=env-secret"}},
                   {"Image", "reg.test/quorvantapi:b1"},
                   {"Labels", {{"com.docker.compose.service", c.name}, {"com.docker.compose.project", "server"}}}};
    if (c.health) {
        json log = json::array();
        for (const std::string& output : c.health_outputs)
            log.push_back({{"Start", "2025-12-15T12:00:01.000000000Z"},
                           {"End", "2025-12-15T12:00:01.500000000Z"},
                           {"ExitCode", *c.health == "healthy" ? 0 : 1},
                           {"Output", output}});
        state["Health"] = {{"Status", *c.health}, {"FailingStreak", *c.health == "unhealthy" ? 3 : 0}, {"Log", log}};
        config["Healthcheck"] = {{"Test", {"CMD-SHELL", "check || exit 1"}}, {"Interval", 1000000000}};
    }
    return {{"Id", "0123456789abcdef" + std::to_string(c.name.size())},
            {"Created", "2025-12-15T11:59:59.000000000Z"},
            {"Path", "/bin/sh"},
            {"Args", {"-c", "exec app"}},
            {"State", state},
            {"Image", "sha256:feedbeef"},
            {"Name", "/" + c.name},
            {"RestartCount", c.restart_count},
            {"HostConfig", {{"RestartPolicy", {{"Name", "no"}, {"MaximumRetryCount", 0}}}}},
            {"Mounts", json::array({{{"Type", "bind"}, {"Source", "/srv/data"}, {"Destination", "/data"}}})},
            {"Config", config},
            {"NetworkSettings",
             {{"Networks", {{"quorvant_network", {{"IPAddress", "172.18.0.2"}, {"Aliases", {c.name}}}}}}}}};
}

StubAnswer inspect_answer(const std::vector<PlayedContainer>& present, const std::vector<std::string>& missing) {
    json list = json::array();
    for (const PlayedContainer& c : present) list.push_back(inspect_document(c));
    StubAnswer answer{.stdout_text = list.dump(4) + "\n"};
    for (const std::string& name : missing) answer.stderr_text += "Error: No such container: " + name + "\n";
    answer.exit_code = missing.empty() ? 0 : 1;
    return answer;
}

StubRule container_inspect_rule(const std::vector<StubAnswer>& polls) {
    return StubRule{.program = "docker", .args_prefix = {"container", "inspect"}, .answers = polls};
}

}  // namespace qvt::test
