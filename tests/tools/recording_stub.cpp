// Recording stand-in for docker, docker-compose, sudo, crontab and 7z in the test
// sandbox. Invoked through a symlink named after the program it plays. It appends
// the call (arguments, working folder, standard input, time, the descriptors it was
// started with) to
// $QVT_STUB_DIR/calls.jsonl and answers from the scenario in $QVT_STUB_DIR/rules.json.
// Without a matching rule it prints nothing and exits 0, except that crontab keeps
// a crontab text in $QVT_STUB_DIR/crontab.txt (-l prints it, - replaces it), and that
// a real tool recorded on its way ($QVT_STUB_DIR/real/<program> links to it) runs.
// When $QVT_STUB_DIR/kill_at holds N, the N-th recorded call kills the run it belongs
// to (the sandbox_entry process above it) with SIGKILL and does nothing itself, as if
// the run had been killed just before that call.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

bool matches(const json& rule, const std::string& program, const std::vector<std::string>& args) {
    if (rule.value("program", "") != program) return false;
    const auto prefix = rule.value("args_prefix", std::vector<std::string>{});
    if (prefix.size() > args.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (prefix[i] != args[i]) return false;
    const std::string contains = rule.value("arg_contains", "");
    if (!contains.empty()) {
        bool found = false;
        for (const auto& a : args) found = found || a.find(contains) != std::string::npos;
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

    DirLock lock(dir + "/.lock");
    {
        json call = {{"program", program},
                     {"args", args},
                     {"cwd", fs::current_path().string()},
                     {"stdin", input},
                     {"time", now},
                     {"fds", descriptors}};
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

    for (size_t i = 0; i < rules.size(); ++i) {
        const json& rule = rules[i];
        if (!matches(rule, program, args)) continue;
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
        std::cout << rule.value("stdout", "");
        std::cerr << rule.value("stderr", "");
        return rule.value("exit", 0);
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
