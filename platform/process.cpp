#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace qvt {

namespace {

using Clock = std::chrono::steady_clock;

int g_inherited_out = 1;
int g_inherited_err = 2;

// How often the end of a child is looked for when the kernel offers no descriptor
// for it (pidfd_open appeared in Linux 5.3).
constexpr std::chrono::milliseconds EXIT_CHECK_INTERVAL{20};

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

// Both ends of the child's standard streams; the child's ends are closed here once
// it has started.
struct ChildStreams {
    Fd in_r, in_w, out_r, out_w, err_r, err_w;
    void close_child_ends() {
        in_r.reset();
        out_w.reset();
        err_w.reset();
    }
};

// SIGPIPE from a child that closed its input early must not end this process.
class IgnoreSigpipe {
public:
    IgnoreSigpipe() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &previous_);
    }
    IgnoreSigpipe(const IgnoreSigpipe&) = delete;
    IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;
    ~IgnoreSigpipe() { ::sigaction(SIGPIPE, &previous_, nullptr); }

private:
    struct sigaction previous_ {};
};

void plan_streams(const ProcessOptions& options, ChildStreams& s, FileActions& fa) {
    if (options.stdin_data) {
        make_pipe(s.in_r, s.in_w);
        posix_spawn_file_actions_adddup2(&fa.actions, s.in_r.fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
    }
    switch (options.output) {
        case Output::Capture:
            make_pipe(s.out_r, s.out_w);
            make_pipe(s.err_r, s.err_w);
            posix_spawn_file_actions_adddup2(&fa.actions, s.out_w.fd, 1);
            posix_spawn_file_actions_adddup2(&fa.actions, s.err_w.fd, 2);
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
    if (options.program_fd >= 0) return;  // the child sets its streams up itself
    if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&fa.actions, options.working_dir.c_str());
    // A child holds only its three standard streams. Our own descriptors are opened
    // close-on-exec, but libcurl's kept-alive connection and its wake-up socket pair
    // are not, and nothing of libcurl's reaches them before a child starts; a child
    // that outlives the run (the prerequisites script has no limit) would keep them
    // open. Closing every descriptor above 2 as the child starts covers what any
    // library opened. Runs after the dup2s, which may read from descriptors above 2.
    posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
}

// The environment of a child: this process's, with `extra` (NAME=value) replacing
// the variables of the same names.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        bool replaced = false;
        for (const std::string& x : extra) replaced = replaced || name_of(x) == name_of(entry);
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<char*> c_strings(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
    out.push_back(nullptr);
    return out;
}

// Starts the child with default signal handling whatever this process changed. In a
// process group of its own (its id equals the child's pid), the child and everything
// it starts can be stopped together without touching this process.
pid_t spawn(const std::vector<std::string>& argv, char** envp, FileActions& fa, bool own_group) {
    SpawnAttr sa;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&sa.attr, &none);
    posix_spawnattr_setsigdefault(&sa.attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
        posix_spawnattr_setpgroup(&sa.attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&sa.attr, flags);

    std::vector<char*> cargv = c_strings(argv);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, cargv[0], &fa.actions, &sa.attr, cargv.data(), envp);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

// In the child between fork and fexecve: only calls that are safe there. Reports the
// errno of a failed step through `report` and ends.
[[noreturn]] void exec_program_child(const ProcessOptions& options, const ChildStreams& s, bool script, int report,
                                     char** argv, char** envp, bool own_group) {
    auto fail = [&report]() {
        const int error = errno;
        (void)!::write(report, &error, sizeof error);
        ::_exit(127);
    };
    // Out of the way of the numbers set up below (0 to 4).
    const int program = ::fcntl(options.program_fd, F_DUPFD_CLOEXEC, 10);
    if (program < 0) fail();
    const int moved_report = ::fcntl(report, F_DUPFD_CLOEXEC, 10);
    if (moved_report < 0) fail();
    report = moved_report;
    if (own_group && ::setpgid(0, 0) != 0) fail();
    auto null_onto = [&fail](int target, int flags) {
        const int fd = ::open("/dev/null", flags | O_CLOEXEC);
        if (fd < 0 || ::dup2(fd, target) < 0) fail();
        if (fd != target) ::close(fd);
    };
    if (s.in_r.fd >= 0) {
        if (::dup2(s.in_r.fd, 0) < 0) fail();
    } else {
        null_onto(0, O_RDONLY);
    }
    switch (options.output) {
        case Output::Capture:
            if (::dup2(s.out_w.fd, 1) < 0 || ::dup2(s.err_w.fd, 2) < 0) fail();
            break;
        case Output::Inherit:
            if (::dup2(g_inherited_out, 1) < 0 || ::dup2(g_inherited_err, 2) < 0) fail();
            break;
        case Output::Drop:
            null_onto(1, O_WRONLY);
            null_onto(2, O_WRONLY);
            break;
    }
    if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) fail();
    // The program goes to descriptor 3, every other one above 2 is closed. A script
    // needs it open across the exec: the kernel hands the interpreter /dev/fd/3 to
    // read, the one descriptor beyond the standard ones such a child has (an
    // interpreter opens its script anyway). A binary needs nothing of it once started.
    if (::dup2(program, 3) < 0) fail();
    if (::dup2(report, 4) < 0 || ::fcntl(4, F_SETFD, FD_CLOEXEC) != 0) fail();
    report = 4;
    ::close_range(5, ~0U, 0);
    if (!script && ::fcntl(3, F_SETFD, FD_CLOEXEC) != 0) fail();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::fexecve(3, argv, envp);
    fail();
    ::_exit(127);  // not reached: fail() ends the child
}

// Starts the program open at options.program_fd as spawn() starts one found on PATH,
// through fork and fexecve (posix_spawn cannot run a descriptor). A failure before
// the program runs comes back through a close-on-exec pipe as its errno.
pid_t spawn_program_fd(const std::vector<std::string>& argv, char** envp, const ProcessOptions& options,
                       const ChildStreams& s, bool own_group) {
    char magic[2] = {0, 0};
    const bool script = ::pread(options.program_fd, magic, sizeof magic, 0) == 2 && magic[0] == '#' && magic[1] == '!';
    Fd report_r, report_w;
    make_pipe(report_r, report_w);
    std::vector<char*> cargv = c_strings(argv);

    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) exec_program_child(options, s, script, report_w.fd, cargv.data(), envp, own_group);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(fork_error));
    report_w.reset();
    int error = 0;
    ssize_t r;
    do {
        r = ::read(report_r.fd, &error, sizeof error);
    } while (r < 0 && errno == EINTR);
    if (r == static_cast<ssize_t>(sizeof error)) {
        ::waitpid(pid, nullptr, 0);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
    }
    return pid;
}

// A descriptor that becomes readable when the child ends; -1 where the kernel has none.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Whether the child has ended, without reaping it: until it is reaped its pid, and so
// the id of its process group, cannot be given to another process, which makes it
// safe to signal the group.
bool child_ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Milliseconds to wait in poll(): until the deadline (never negative), capped at
// `cap` when given; -1 (no limit) when neither applies.
int poll_timeout(const std::optional<Clock::time_point>& deadline, std::optional<std::chrono::milliseconds> cap) {
    std::optional<std::chrono::milliseconds> wait = cap;
    if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        if (!wait || left < *wait) wait = left;
    }
    return wait ? static_cast<int>(wait->count()) : -1;
}

// Writes what the child can take of the rest of its input; closes the pipe when all
// is written or the child does not want the rest (it closed its input early).
void feed(Fd& in_w, short revents, const std::string& input, size_t& written) {
    if (revents & (POLLERR | POLLHUP)) {
        in_w.reset();
        return;
    }
    const ssize_t w = ::write(in_w.fd, input.data() + written, input.size() - written);
    if (w > 0)
        written += static_cast<size_t>(w);
    else if (w < 0 && errno != EAGAIN && errno != EINTR)
        in_w.reset();
    if (written == input.size()) in_w.reset();
}

void drain(Fd& fd, std::string& sink) {
    char buf[65536];
    const ssize_t r = ::read(fd.fd, buf, sizeof buf);
    if (r > 0)
        sink.append(buf, static_cast<size_t>(r));
    else if (r == 0 || (errno != EINTR && errno != EAGAIN))
        fd.reset();
}

// Feeds stdin and drains stdout/stderr together, so that no pipe fills up while we
// wait on another (a child blocked on a full pipe would never exit), until the child
// has ended and closed its output. Returns false when the deadline came first.
bool exchange(pid_t pid, const Fd& pidfd, ChildStreams& s, const std::string& input,
              const std::optional<Clock::time_point>& deadline, ProcessResult& result) {
    size_t written = 0;
    if (s.in_w.fd >= 0) ::fcntl(s.in_w.fd, F_SETFL, O_NONBLOCK);
    if (s.in_w.fd >= 0 && input.empty()) s.in_w.reset();
    bool ended = false;
    while (s.in_w.fd >= 0 || s.out_r.fd >= 0 || s.err_r.fd >= 0 || !ended) {
        if (deadline && Clock::now() >= *deadline) return false;
        // Slots: 0 input, 1 output, 2 error output, 3 the child's end. A negative
        // descriptor is skipped by poll().
        const bool watch_pidfd = !ended && pidfd.fd >= 0;
        pollfd fds[4] = {{s.in_w.fd, POLLOUT, 0},
                         {s.out_r.fd, POLLIN, 0},
                         {s.err_r.fd, POLLIN, 0},
                         {watch_pidfd ? pidfd.fd : -1, POLLIN, 0}};
        const bool check_exit = !ended && pidfd.fd < 0;
        const int timeout = poll_timeout(deadline, check_exit ? std::optional(EXIT_CHECK_INTERVAL) : std::nullopt);
        if (::poll(fds, 4, timeout) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        if (fds[0].revents) feed(s.in_w, fds[0].revents, input, written);
        if (fds[1].revents) drain(s.out_r, result.out);
        if (fds[2].revents) drain(s.err_r, result.err);
        if (fds[3].revents) ended = true;
        if (check_exit) ended = child_ended(pid);
    }
    return true;
}

// Waits up to `grace` for the child itself to end; false when it is still running.
bool await_end(pid_t pid, const Fd& pidfd, std::chrono::milliseconds grace) {
    const auto deadline = Clock::now() + grace;
    while (!child_ended(pid)) {
        if (Clock::now() >= deadline) return false;
        if (pidfd.fd >= 0) {
            pollfd p = {pidfd.fd, POLLIN, 0};
            ::poll(&p, 1, poll_timeout(deadline, std::nullopt));
        } else {
            ::poll(nullptr, 0, poll_timeout(deadline, EXIT_CHECK_INTERVAL));
        }
    }
    return true;
}

// Stops a child that outlived its limit together with everything it started: SIGTERM
// to the group lets each tidy up; once the child has ended, or the grace is over,
// SIGKILL takes whatever of the group is left (a helper that ignores SIGTERM, say).
// The child is not reaped before, so the group's id still belongs to it.
void stop_group(pid_t pid, const Fd& pidfd, std::chrono::milliseconds grace) {
    ::kill(-pid, SIGTERM);
    await_end(pid, pidfd, grace);
    ::kill(-pid, SIGKILL);
}

void reap(pid_t pid, ProcessResult& result) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    }
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
}

}  // namespace

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

void set_inherited_streams(int out_fd, int err_fd) {
    g_inherited_out = out_fd;
    g_inherited_err = err_fd;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty()) throw std::invalid_argument("run_process: empty argument list");

    ChildStreams streams;
    FileActions fa;
    plan_streams(options, streams, fa);
    const std::optional<TimeLimit>& limit = options.time_limit;
    const std::vector<std::string> env = child_environment(options.environment);
    std::vector<char*> envp = c_strings(env);
    const pid_t pid = options.program_fd >= 0
                          ? spawn_program_fd(argv, envp.data(), options, streams, limit.has_value())
                          : spawn(argv, envp.data(), fa, limit.has_value());
    streams.close_child_ends();

    const Fd pidfd(open_pidfd(pid));
    std::optional<Clock::time_point> deadline;
    if (limit) deadline = Clock::now() + limit->limit;

    ProcessResult result;
    try {
        const IgnoreSigpipe ignore_sigpipe;
        if (!exchange(pid, pidfd, streams, options.stdin_data.value_or(""), deadline, result)) {
            result.timed_out = true;
            result.time_limit = limit->limit;
            stop_group(pid, pidfd, limit->grace);
        }
    } catch (...) {
        if (limit) ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw;
    }
    reap(pid, result);
    return result;
}

ProcessResult run_shell(const std::string& command, const ProcessOptions& options) {
    return run_process({"/bin/sh", "-c", command}, options);
}

std::string exit_text(const std::string& command, const ProcessResult& result) {
    if (result.timed_out)
        return command + " did not end within its time limit of " + duration_text(result.time_limit) +
               " and was stopped";
    if (result.signal != 0) return command + " was ended by signal " + std::to_string(result.signal);
    return command + " ended with exit status " + std::to_string(result.exit_status);
}

}  // namespace qvt
