#include "containers/docker_cli.h"

namespace qvt {

ProcessResult docker_container_status(const std::string& container) {
    // --all: without it a stopped container is simply absent from the listing, its
    // "Exited" status is never seen, and a dead service would count as nothing wrong.
    return run_process({"docker", "ps", "--filter", "name=" + container, "--format", "{{.Status}}", "--all"});
}

void docker_network_create(const std::string& network_name, const std::string& stack_folder) {
    ProcessOptions options;
    options.working_dir = stack_folder;
    (void)run_process({"docker", "network", "create", network_name}, options);
}

ProcessResult docker_compose_shell(const std::string& command_line, const std::string& stack_folder) {
    ProcessOptions options;
    options.working_dir = stack_folder;
    return run_shell(command_line, options);
}

ProcessResult docker_login(const std::string& registry, const std::string& user, const std::string& password) {
    ProcessOptions options;
    options.stdin_data = password;
    return run_process({"docker", "login", registry, "-u", user, "--password-stdin"}, options);
}

ProcessResult docker_pull(const std::string& image) {
    return run_process({"docker", "pull", image});
}

ProcessResult docker_logout(const std::string& registry) {
    return run_process({"docker", "logout", registry});
}

ProcessResult docker_exec_mssql(const std::string& command, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"docker", "exec", "mssql", "bash", "-c", command};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

}  // namespace qvt
