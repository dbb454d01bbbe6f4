// The sandbox every end-to-end test works in: a temporary installation folder and
// HOME, recording stand-ins for docker/sudo/crontab/7z first on PATH, and a runner
// for the real entry in a child process. Nothing outside the temporary folder is
// touched; the process environment is restored when the sandbox goes away.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvt::test {

using nlohmann::json;

// A file a stand-in inside a played container was handed with -i, as it was then.
struct InputFile {
    std::string path;  // as the container names it
    bool exists = false;
    std::string text;
    unsigned mode = 0;  // permission bits
    unsigned uid = 0, gid = 0;
};

// One call a stand-in received.
struct RecordedCall {
    std::string program;            // "docker", "sudo", "crontab", "7z", ...
    std::vector<std::string> args;  // arguments after the program name
    std::string cwd;                // its working folder
    std::string stdin_data;         // everything it read on standard input
    std::map<std::string, std::string> env;  // its environment
    double time = 0;                // seconds since the epoch when it started
    // The descriptors it was started with, "N target" as /proc/self/fd shows them
    // ("0 /dev/null", "1 pipe:[4711]", "5 socket:[815]").
    std::vector<std::string> descriptors;
    std::vector<InputFile> inputs;  // its -i files, inside a played container
};

// One answer of a stand-in.
struct StubAnswer {
    std::string stdout_text{};
    std::string stderr_text{};
    int exit_code = 0;
};

// How a stand-in answers. The first rule whose program matches, whose args_prefix is
// a prefix of the call's arguments and whose arg_contains (if set) occurs in one of
// the arguments decides; with no matching rule a stand-in prints nothing and exits 0.
struct StubRule {
    std::string program{};
    std::vector<std::string> args_prefix{};
    std::string arg_contains{};
    std::string stdout_text{};
    std::string stderr_text{};
    int exit_code = 0;
    // When > 0, the rule applies only to the first `times` calls it matches.
    int times = 0;
    // Copy this folder's contents into the call's working folder (7z standing in for
    // an unpacker, say). Empty: nothing.
    std::string unpack_from{};
    // Wait this long after recording the call, before answering (a hung tool).
    int sleep_ms = 0;
    // When not empty, these replace the three answer members above: the n-th call
    // the rule matches gets answers[n], every call past the end the last one (a
    // container's state over successive polls).
    std::vector<StubAnswer> answers{};
};

struct EntryResult {
    int status = -1;
    std::string log;     // the whole run log after the run
    std::string stderr_text;  // what the entry wrote to the error output it was started with
    std::string stdout_text;
};

class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& root() const { return root_; }
    // The installation folder (DOCKER_PATH of the run).
    const std::string& install() const { return install_; }
    const std::string& home() const { return home_; }
    const std::string& bin() const { return bin_; }

    // Writes a file below the installation folder (parents created), mode 0644 by default.
    void write(const std::string& relative, const std::string& content, int mode = 0644) const;
    std::string read(const std::string& relative) const;
    bool exists(const std::string& relative) const;
    void mkdir(const std::string& relative) const;

    // Stand-in scenario. Replaces the earlier rules.
    void set_rules(const std::vector<StubRule>& rules);
    void add_rule(const StubRule& rule);
    // Removes a stand-in from PATH (e.g. to test a missing 7z).
    void remove_stub(const std::string& program);
    // Records the calls of real tools too (cp, rm, ...): each runs through the
    // recording stand-in, which then runs the real tool unless a rule answers.
    void record_real_tools(const std::vector<std::string>& tools);
    // The database container "mssql" runs what docker exec hands it: bash for real, in
    // the environment of `env_file` (var.env form; by default the one the protected run
    // writes), with the query tool /opt/mssql-tools18/bin/sqlcmd a recording stand-in
    // (program "sqlcmd": its calls, environment and -i files included, and its answers
    // by rules). `mounts` maps container folders to host folders, as the compose
    // file's volumes do (e.g. {"/var/opt/mssql/data", <sandbox folder>}).
    void play_database_container(const std::string& env_file = "",
                                 const std::vector<std::pair<std::string, std::string>>& mounts = {}) const;
    // The `call`-th call recorded in this sandbox (those recorded so far included)
    // kills the run (SIGKILL) instead of running; 0: never.
    void kill_run_at_call(int call) const;
    // Every recorded call, in order; optionally only those of one program.
    std::vector<RecordedCall> calls(const std::string& program = "") const;
    // Forgets the calls recorded so far.
    void clear_calls() const;

    // Settings overrides handed to the sandbox entry (keys: DOCKER_PATH and other
    // settings by name, plus "ca_file", "connect_to", "probe_wait_ms", "grant_wait_ms",
    // timeouts). DOCKER_PATH defaults to install(), SETTINGS_FILE to
    // root() + "/perform_installation.conf", which is not there until a test writes it.
    json& overrides() { return overrides_; }

    // Runs the real entry (perform_installation) in a child process with the
    // sandbox's settings and environment, and collects its status and run log.
    EntryResult run_entry(const std::vector<std::string>& args) const;

    // The log with every "[YYYY-MM-DD HH:MM:SS]" replaced by "[T]".
    static std::string mask_timestamps(const std::string& log);
    // Lines of a text, without their line feeds.
    static std::vector<std::string> lines(const std::string& text);

private:
    void save_rules() const;
    std::string root_, install_, home_, bin_;
    std::vector<StubRule> rules_;
    json overrides_ = json::object();
    std::map<std::string, std::optional<std::string>> saved_env_;
};

// A rule for the query tool inside the played database container: it answers a
// statement whose input file holds `statement_part`.
StubRule query_tool_answer(const std::string& statement_part, const std::string& output, int exit_code = 0,
                           const std::string& error_output = "");

// Runs the real entry through sandbox_entry in a child process: `overrides` are
// written to `overrides_path`, `launcher` (e.g. {"/usr/bin/env", "HOME=..."}) goes in
// front, and the run log is read back from `log_path`.
EntryResult run_sandbox_entry(const json& overrides, const std::string& overrides_path,
                              const std::vector<std::string>& launcher, const std::vector<std::string>& args,
                              const std::string& log_path);

// Path of a built tool (sandbox_entry, recording_stub, ...).
std::string tool_path(const std::string& name);

}  // namespace qvt::test
