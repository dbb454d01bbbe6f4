#include "containers/docker_cli.h"

namespace qvt {

namespace {

ProcessOptions limited(const Settings& settings, std::chrono::milliseconds limit) {
    ProcessOptions options;
    options.time_limit = settings.time_limit(limit);
    return options;
}

}  // namespace

ProcessResult docker_container_status(const Settings& settings, const std::string& container) {
    // --all: without it a stopped container is simply absent from the listing, its
    // "Exited" status is never seen, and a dead service would count as nothing wrong.
    return run_process({"docker", "ps", "--filter", "name=" + container, "--format", "{{.Status}}", "--all"},
                       limited(settings, settings.DOCKER_CALL_TIME_LIMIT));
}

ProcessResult docker_container_inspect(const Settings& settings, const std::vector<std::string>& names,
                                       std::chrono::milliseconds limit) {
    std::vector<std::string> argv = {"docker", "container", "inspect"};
    argv.insert(argv.end(), names.begin(), names.end());
    return run_process(argv, limited(settings, limit));
}

ProcessResult docker_image_inspect(const Settings& settings, const std::string& image) {
    ProcessOptions options = limited(settings, settings.DOCKER_CALL_TIME_LIMIT);
    options.output = Output::Drop;
    return run_process({"docker", "image", "inspect", image}, options);
}

void docker_network_create(const Settings& settings, const std::string& network_name, const std::string& stack_folder) {
    ProcessOptions options = limited(settings, settings.DOCKER_CALL_TIME_LIMIT);
    options.working_dir = stack_folder;
    (void)run_process({"docker", "network", "create", network_name}, options);
}

ProcessResult docker_compose_shell(const Settings& settings, const std::string& command_line,
                                   const std::string& stack_folder) {
    // The limit covers the shell, sudo and compose together: they share the child's
    // process group. (sudo may run compose on a terminal of its own; it passes the
    // SIGTERM on, and compose loses that terminal when sudo is killed.)
    ProcessOptions options = limited(settings, settings.STACK_TIME_LIMIT);
    options.working_dir = stack_folder;
    return run_shell(command_line, options);
}

ProcessResult docker_login(const Settings& settings, const std::string& registry, const std::string& user,
                           const std::string& password) {
    ProcessOptions options = limited(settings, settings.DOCKER_CALL_TIME_LIMIT);
    options.stdin_data = password;
    return run_process({"docker", "login", registry, "-u", user, "--password-stdin"}, options);
}

ProcessResult docker_pull(const Settings& settings, const std::string& image) {
    return run_process({"docker", "pull", image}, limited(settings, settings.IMAGE_PULL_TIME_LIMIT));
}

ProcessResult docker_logout(const Settings& settings, const std::string& registry) {
    return run_process({"docker", "logout", registry}, limited(settings, settings.DOCKER_CALL_TIME_LIMIT));
}

ProcessResult docker_exec_mssql(const Settings& settings, const std::string& command,
                                const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"docker", "exec", "mssql", "bash", "-c", command};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, limited(settings, settings.CONTAINER_EXEC_TIME_LIMIT));
}

}  // namespace qvt
