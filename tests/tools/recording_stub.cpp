// Recording stand-in for docker, docker-compose, sudo, crontab and 7z in the test
// sandbox. Invoked through a symlink named after the program it plays. It appends
// the call (arguments, working folder, standard input, time, the descriptors it was
// started with) to
// $QVT_STUB_DIR/calls.jsonl and answers from the scenario in $QVT_STUB_DIR/rules.json.
// Without a matching rule it prints nothing and exits 0, except that crontab keeps
// a crontab text in $QVT_STUB_DIR/crontab.txt (-l prints it, - replaces it), and that
// a real tool recorded on its way ($QVT_STUB_DIR/real/<program> links to it) runs.
// A rule may list answers (standard output, error output, exit status) that
// successive matching calls get in turn, the last one repeated.
// When $QVT_STUB_DIR/kill_at holds N, the N-th recorded call kills the run it belongs
// to (the sandbox_entry process above it) with SIGKILL and does nothing itself, as if
// the run had been killed just before that call.
// docker exec into a container the sandbox plays ($QVT_STUB_DIR/containers/<name>)
// runs the exec'd command for real, with the environment the container was given and
// the container's /opt below containers/<name>/root, where further stand-ins (the
// database's query tool) record their calls the same way. Such a stand-in also
// records each file it is handed with -i (text, mode, owner), read through the
// container's mounts ($QVT_STUB_DIR/containers/<name>/mounts: "<container path>\t<host
// path>" per line), and a rule's arg_contains looks into those texts too.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string read_all(std::istream& in) {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Serialises stand-ins that run at the same time (e.g. a shell pipeline).
struct DirLock {
    int fd;
    explicit DirLock(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CREAT, 0644)) {
        if (fd >= 0) ::flock(fd, LOCK_EX);
    }
    ~DirLock() { release(); }
    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

bool matches(const json& rule, const std::string& program, const std::vector<std::string>& args, const json& inputs) {
    if (rule.value("program", "") != program) return false;
    const auto prefix = rule.value("args_prefix", std::vector<std::string>{});
    if (prefix.size() > args.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (prefix[i] != args[i]) return false;
    const std::string contains = rule.value("arg_contains", "");
    if (!contains.empty()) {
        bool found = false;
        for (const auto& a : args) found = found || a.find(contains) != std::string::npos;
        for (const auto& input : inputs) found = found || input.value("text", "").find(contains) != std::string::npos;
        if (!found) return false;
    }
    return true;
}

// The parent of a process, from /proc/PID/stat ("pid (comm) state ppid ..."), and its
// command name.
bool parent_and_name(pid_t pid, pid_t& parent, std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return false;
    name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    rest >> state >> parent;
    return true;
}

// Kills the run this call belongs to: the nearest sandbox_entry above this process.
void kill_the_run() {
    pid_t pid = ::getppid();
    for (int depth = 0; depth < 16 && pid > 1; ++depth) {
        pid_t parent = 0;
        std::string name;
        if (!parent_and_name(pid, parent, name)) return;
        if (name == "sandbox_entry") {
            ::kill(pid, SIGKILL);
            return;
        }
        pid = parent;
    }
}

// The descriptors this process was started with, as "N target" (the target as
// /proc shows it: a path, "pipe:[...]", "socket:[...]"), read before it opens any
// of its own; the folder listing's own descriptor is left out.
json open_descriptors() {
    json list = json::array();
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return list;
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own) continue;
        char target[4096];
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::string(entry->d_name)).c_str(), target, sizeof target);
        list.push_back(std::to_string(fd) + " " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?"));
    }
    ::closedir(folder);
    return list;
}

int recorded_calls(const std::string& dir) {
    std::ifstream in(dir + "/calls.jsonl");
    int count = 0;
    std::string line;
    while (std::getline(in, line)) count += !line.empty();
    return count;
}

std::map<std::string, std::string> environment_of_this_process() {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
}

// The variables of an env file as compose reads ours: NAME='value' per line.
std::vector<std::string> env_file_variables(const std::string& path) {
    std::vector<std::string> vars;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find("='");
        if (eq == std::string::npos || line.size() < eq + 3 || line.back() != '\'') continue;
        vars.push_back(line.substr(0, eq) + "=" + line.substr(eq + 2, line.size() - eq - 3));
    }
    return vars;
}

// The files a call inside a played container ($QVT_CONTAINER) is handed with -i, read
// on the host through the container's mounts as they are at the time of the call.
json input_files(const std::vector<std::string>& args) {
    json inputs = json::array();
    const char* container = std::getenv("QVT_CONTAINER");
    if (container == nullptr) return inputs;
    std::vector<std::pair<std::string, std::string>> mounts;
    {
        std::ifstream in(std::string(container) + "/mounts");
        std::string line;
        while (std::getline(in, line)) {
            const auto tab = line.find('\t');
            if (tab != std::string::npos) mounts.emplace_back(line.substr(0, tab), line.substr(tab + 1));
        }
    }
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "-i") continue;
        const std::string& path = args[i + 1];
        json input = {{"path", path}, {"exists", false}};
        for (const auto& [inside, host] : mounts) {
            if (path.rfind(inside + "/", 0) != 0) continue;
            const std::string on_host = host + path.substr(inside.size());
            struct stat st {};
            std::ifstream file(on_host, std::ios::binary);
            if (::stat(on_host.c_str(), &st) != 0 || !file) break;
            input = {{"path", path},     {"exists", true},  {"text", read_all(file)}, {"mode", st.st_mode & 07777},
                     {"uid", st.st_uid}, {"gid", st.st_gid}};
            break;
        }
        inputs.push_back(input);
    }
    return inputs;
}

// `docker exec [-i] <name> <command...>` into a container the sandbox plays: runs the
// command with the container's environment (its env file, a plain PATH and the stand-ins'
// folder) and standard input closed, as docker exec without -i gives it. The command
// text after -c finds the container's /opt below the container's root. Returns the
// exit status, or nothing when the call is no exec into a played container.
std::optional<int> exec_in_played_container(const std::string& dir, const std::vector<std::string>& args,
                                            DirLock& lock) {
    if (args.empty() || args[0] != "exec") return std::nullopt;
    size_t at = 1;
    while (at < args.size() && args[at].rfind("-", 0) == 0) ++at;
    if (at + 1 >= args.size()) return std::nullopt;
    const std::string container = dir + "/containers/" + args[at];
    if (!fs::is_directory(container)) return std::nullopt;

    std::vector<std::string> command(args.begin() + static_cast<long>(at) + 1, args.end());
    for (size_t i = 0; i + 1 < command.size(); ++i) {
        if (command[i] != "-c") continue;
        std::string& text = command[i + 1];
        for (size_t p = text.find("/opt/"); p != std::string::npos; p = text.find("/opt/", p + 1)) {
            if (p > 0 && !std::isspace(static_cast<unsigned char>(text[p - 1]))) continue;
            text.insert(p, container + "/root");
            p += container.size() + 5;
        }
        break;
    }
    std::string env_file;
    std::getline(std::ifstream(container + "/env_file"), env_file);
    std::vector<std::string> env = env_file_variables(env_file);
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("QVT_STUB_DIR=" + dir);
    env.push_back("QVT_CONTAINER=" + container);

    std::vector<char*> argv_c, env_c;
    for (auto& a : command) argv_c.push_back(a.data());
    argv_c.push_back(nullptr);
    for (auto& e : env) env_c.push_back(e.data());
    env_c.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    lock.release();  // the stand-ins inside the container record their calls too
    pid_t pid = 0;
    const std::string program = "/usr/bin/" + command[0];
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv_c.data(), env_c.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::cerr << "OCI runtime exec failed: " << command[0] << ": not found\n";
        return 126;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
    const json descriptors = open_descriptors();
    const std::string program = fs::path(argv[0]).filename().string();
    std::vector<std::string> args(argv + 1, argv + argc);
    const char* dir_env = std::getenv("QVT_STUB_DIR");
    if (!dir_env) {
        std::fprintf(stderr, "%s stand-in: QVT_STUB_DIR is not set\n", program.c_str());
        return 127;
    }
    const std::string dir = dir_env;

    const std::string input = isatty(0) ? std::string() : read_all(std::cin);
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

    json rules = json::array();
    {
        std::ifstream in(dir + "/rules.json");
        if (in) rules = json::parse(in);
    }

    const json inputs = input_files(args);

    DirLock lock(dir + "/.lock");
    {
        json call = {{"program", program}, {"inputs", inputs},
                     {"args", args},       {"cwd", fs::current_path().string()},
                     {"stdin", input},     {"env", environment_of_this_process()},
                     {"time", now},        {"fds", descriptors}};
        std::ofstream out(dir + "/calls.jsonl", std::ios::app);
        out << call.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    }
    {
        std::ifstream in(dir + "/kill_at");
        int kill_at = 0;
        if (in >> kill_at && kill_at > 0 && recorded_calls(dir) == kill_at) {
            kill_the_run();
            return 137;
        }
    }

    if (program == "docker")
        if (const auto status = exec_in_played_container(dir, args, lock)) return *status;

    for (size_t i = 0; i < rules.size(); ++i) {
        const json& rule = rules[i];
        if (!matches(rule, program, args, inputs)) continue;
        const int times = rule.value("times", 0);
        if (times > 0) {
            const std::string counter = dir + "/count-" + std::to_string(i);
            int used = 0;
            {
                std::ifstream in(counter);
                in >> used;
            }
            if (used >= times) continue;
            std::ofstream(counter) << used + 1;
        }
        if (const int sleep_ms = rule.value("sleep_ms", 0); sleep_ms > 0) {
            lock.release();  // other stand-ins of the run keep recording meanwhile
            std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
        }
        const std::string unpack = rule.value("unpack_from", "");
        if (!unpack.empty())
            fs::copy(unpack, fs::current_path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        // A rule with answers plays them in turn, one per matching call, the last one
        // again and again: a container's state over the polls of a health gate.
        const json* answer = &rule;
        if (const auto answers = rule.find("answers"); answers != rule.end() && !answers->empty()) {
            const std::string counter = dir + "/count-answers-" + std::to_string(i);
            size_t played = 0;
            {
                std::ifstream in(counter);
                in >> played;
            }
            std::ofstream(counter) << played + 1;
            answer = &(*answers)[std::min(played, answers->size() - 1)];
        }
        std::cout << answer->value("stdout", "");
        std::cerr << answer->value("stderr", "");
        return answer->value("exit", 0);
    }

    const std::string real = dir + "/real/" + program;
    if (fs::exists(fs::symlink_status(real))) {
        lock.release();
        argv[0] = const_cast<char*>(real.c_str());
        ::execv(real.c_str(), argv);
        std::perror(real.c_str());
        return 127;
    }

    if (program == "crontab") {
        const std::string table = dir + "/crontab.txt";
        if (!args.empty() && args[0] == "-l") {
            std::ifstream in(table);
            if (!in) {
                std::cerr << "no crontab for " << (std::getenv("USER") ? std::getenv("USER") : "root") << "\n";
                return 1;
            }
            std::cout << read_all(in);
            return 0;
        }
        if (!args.empty() && args[0] == "-") {
            std::ofstream(table, std::ios::binary | std::ios::trunc) << input;
            return 0;
        }
    }
    return 0;
}
