#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <tuple>

extern char** environ;

namespace qvt {

namespace {

int g_inherited_out = 1;
int g_inherited_err = 2;

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

void make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    read_end.fd = fds[0];
    write_end.fd = fds[1];
}

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// Feeds stdin and drains stdout/stderr together so that no pipe fills up while we
// wait on another (a child blocked on a full pipe would never exit).
void pump(Fd& in_w, const std::string& input, Fd& out_r, Fd& err_r, std::string& out, std::string& err) {
    size_t written = 0;
    if (in_w.fd >= 0) ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
    if (in_w.fd >= 0 && input.empty()) in_w.reset();
    char buf[65536];
    while (in_w.fd >= 0 || out_r.fd >= 0 || err_r.fd >= 0) {
        pollfd fds[3];
        int n = 0;
        int idx_in = -1, idx_out = -1, idx_err = -1;
        if (in_w.fd >= 0) { fds[n] = {in_w.fd, POLLOUT, 0}; idx_in = n++; }
        if (out_r.fd >= 0) { fds[n] = {out_r.fd, POLLIN, 0}; idx_out = n++; }
        if (err_r.fd >= 0) { fds[n] = {err_r.fd, POLLIN, 0}; idx_err = n++; }
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        if (idx_in >= 0 && fds[idx_in].revents) {
            if (fds[idx_in].revents & (POLLERR | POLLHUP)) {
                in_w.reset();  // the child closed its input early; it does not want the rest
            } else {
                const ssize_t w = ::write(in_w.fd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                else if (w < 0 && errno != EAGAIN && errno != EINTR) in_w.reset();
                if (written == input.size()) in_w.reset();
            }
        }
        auto drain = [&](int idx, Fd& fd, std::string& sink) {
            if (idx < 0 || !fds[idx].revents) return;
            const ssize_t r = ::read(fd.fd, buf, sizeof buf);
            if (r > 0) sink.append(buf, static_cast<size_t>(r));
            else if (r == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
        };
        drain(idx_out, out_r, out);
        drain(idx_err, err_r, err);
    }
}

}  // namespace

void set_inherited_streams(int out_fd, int err_fd) {
    g_inherited_out = out_fd;
    g_inherited_err = err_fd;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty()) throw std::invalid_argument("run_process: empty argument list");

    Fd in_r, in_w, out_r, out_w, err_r, err_w;
    FileActions fa;
    if (options.stdin_data) {
        make_pipe(in_r, in_w);
        posix_spawn_file_actions_adddup2(&fa.actions, in_r.fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
    }
    switch (options.output) {
        case Output::Capture:
            make_pipe(out_r, out_w);
            make_pipe(err_r, err_w);
            posix_spawn_file_actions_adddup2(&fa.actions, out_w.fd, 1);
            posix_spawn_file_actions_adddup2(&fa.actions, err_w.fd, 2);
            break;
        case Output::Inherit:
            posix_spawn_file_actions_adddup2(&fa.actions, g_inherited_out, 1);
            posix_spawn_file_actions_adddup2(&fa.actions, g_inherited_err, 2);
            break;
        case Output::Drop:
            posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
            break;
    }
    if (!options.working_dir.empty())
        posix_spawn_file_actions_addchdir_np(&fa.actions, options.working_dir.c_str());

    // Children start with default signal handling whatever this process changed.
    SpawnAttr sa;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&sa.attr, &none);
    posix_spawnattr_setsigdefault(&sa.attr, &all);
    posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, cargv[0], &fa.actions, &sa.attr, cargv.data(), environ);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));

    in_r.reset();
    out_w.reset();
    err_w.reset();

    ProcessResult result;
    // SIGPIPE from a child that closed its input must not kill us.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    try {
        pump(in_w, options.stdin_data.value_or(""), out_r, err_r, result.out, result.err);
    } catch (...) {
        ::sigaction(SIGPIPE, &previous, nullptr);
        ::waitpid(pid, nullptr, 0);
        throw;
    }
    ::sigaction(SIGPIPE, &previous, nullptr);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    }
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

ProcessResult run_shell(const std::string& command, const ProcessOptions& options) {
    return run_process({"/bin/sh", "-c", command}, options);
}

std::string exit_text(const std::string& command, const ProcessResult& result) {
    if (result.signal != 0) return command + " was ended by signal " + std::to_string(result.signal);
    return command + " ended with exit status " + std::to_string(result.exit_status);
}

}  // namespace qvt
