// Every call this program makes to Docker's command-line program. Each call runs
// under the time limit of its kind from the settings.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/settings.h"
#include "platform/process.h"

namespace qvt {

// `docker ps --filter name=<container> --format {{.Status}} --all`, output captured;
// stopped containers are listed too, so their "Exited" status shows.
ProcessResult docker_container_status(const Settings& settings, const std::string& container);

// `docker container inspect <name>...`: one call for all `names`, output captured,
// stopped after `limit` (and the grace of the settings). Its output is worth reading
// whatever the exit status: Docker lists the containers it found and exits 1 when
// one of them is missing.
ProcessResult docker_container_inspect(const Settings& settings, const std::vector<std::string>& names,
                                       std::chrono::milliseconds limit);

// `docker image inspect <image>`, output dropped: exit status 0 when the image is on
// the host. Reads only.
ProcessResult docker_image_inspect(const Settings& settings, const std::string& image);

// `docker network create <name>` in `stack_folder`; output captured and dropped,
// the outcome is not looked at.
void docker_network_create(const Settings& settings, const std::string& network_name, const std::string& stack_folder);

// One compose command line for /bin/sh (a fixed text such as "sudo docker compose up -d")
// in `stack_folder`, output captured.
ProcessResult docker_compose_shell(const Settings& settings, const std::string& command_line,
                                   const std::string& stack_folder);

// `docker login <registry> -u <user> --password-stdin`; the password goes to the
// child's standard input as UTF-8 bytes with nothing appended, never an argument.
ProcessResult docker_login(const Settings& settings, const std::string& registry, const std::string& user,
                           const std::string& password);

// `docker pull <image>`.
ProcessResult docker_pull(const Settings& settings, const std::string& image);

// `docker logout <registry>`.
ProcessResult docker_logout(const Settings& settings, const std::string& registry);

// `docker exec mssql bash -c <command> <args...>`: the command text and each
// argument are separate arguments, so nothing in `args` is read by any shell
// except as positional parameters of `command`.
ProcessResult docker_exec_mssql(const Settings& settings, const std::string& command,
                                const std::vector<std::string>& args);

}  // namespace qvt
