#include "support/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "platform/files.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace qvt::test {

namespace {

// Real tools the program and its shell commands may use inside the sandbox. Anything
// not listed (7z, docker, crontab, sudo, ...) exists there only as a stand-in.
const char* const REAL_TOOLS[] = {"sh",   "bash", "mkdir", "rm",  "cp",   "mv",   "chmod", "chown", "cat",
                                  "ls",   "env",  "sleep", "diff", "true", "false", "find", "grep",  "sed",   "touch",
                                  "dirname", "basename", "id", "stat", "head", "tail", "tr", "wc", "printf", "echo"};
const char* const STUBS[] = {"docker", "docker-compose", "sudo", "crontab", "7z"};

std::string make_temp_root() {
    std::string templ = (fs::temp_directory_path() / "qvt-sandbox-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    return templ;
}

}  // namespace

std::string tool_path(const std::string& name) { return std::string(QVT_TEST_BINARY_DIR) + "/" + name; }

Sandbox::Sandbox() {
    root_ = make_temp_root();
    install_ = root_ + "/install";
    home_ = root_ + "/home";
    bin_ = root_ + "/bin";
    fs::create_directories(install_);
    fs::create_directories(home_);
    fs::create_directories(bin_);
    fs::create_directories(root_ + "/stub");
    for (const char* tool : REAL_TOOLS) {
        for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
            const std::string real = std::string(dir) + tool;
            if (::access(real.c_str(), X_OK) == 0) {
                fs::create_symlink(real, bin_ + "/" + tool);
                break;
            }
        }
    }
    for (const char* stub : STUBS) fs::create_symlink(tool_path("recording_stub"), bin_ + "/" + stub);
    save_rules();

    for (const char* name : {"PATH", "HOME", "QVT_STUB_DIR"}) {
        const char* v = std::getenv(name);
        saved_env_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    ::setenv("PATH", bin_.c_str(), 1);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("QVT_STUB_DIR", (root_ + "/stub").c_str(), 1);
    overrides_["DOCKER_PATH"] = install_;
    overrides_["DOCKER_PATH_RELATIVE"] = "~/install";
    // Never the host's node exporter directory; a test that wants the metrics file
    // creates this folder.
    overrides_["METRICS_TEXTFILE_DIRECTORY"] = root_ + "/textfile";
    // Never the host's settings file; a test that wants one writes it there.
    overrides_["SETTINGS_FILE"] = root_ + "/perform_installation.conf";
    // Not there: the hook tests make a folder the trust rule accepts (never below
    // /tmp, which others can write) and point the run at it.
    overrides_["HOOKS_DIRECTORY"] = std::string(QVT_TEST_BINARY_DIR) + "/no-hooks";
}

Sandbox::~Sandbox() {
    for (const auto& [name, value] : saved_env_) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    std::error_code ec;
    // Tests may have made files read-only or handed them to other owners; we are root
    // in CI, and as any other user the rights bits below make removal possible.
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec) && it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root_, ec);
}

void Sandbox::write(const std::string& relative, const std::string& content, int mode) const {
    const fs::path p = fs::path(install_) / relative;
    fs::create_directories(p.parent_path());
    write_file_atomic(p.string(), content, static_cast<mode_t>(mode));
}

std::string Sandbox::read(const std::string& relative) const { return read_file(install_ + "/" + relative); }

bool Sandbox::exists(const std::string& relative) const { return path_exists(install_ + "/" + relative); }

void Sandbox::mkdir(const std::string& relative) const { fs::create_directories(fs::path(install_) / relative); }

void Sandbox::save_rules() const {
    json rules = json::array();
    for (const auto& r : rules_) {
        json answers = json::array();
        for (const StubAnswer& a : r.answers)
            answers.push_back({{"stdout", a.stdout_text}, {"stderr", a.stderr_text}, {"exit", a.exit_code}});
        rules.push_back({{"program", r.program},
                         {"args_prefix", r.args_prefix},
                         {"arg_contains", r.arg_contains},
                         {"stdout", r.stdout_text},
                         {"stderr", r.stderr_text},
                         {"exit", r.exit_code},
                         {"times", r.times},
                         {"unpack_from", r.unpack_from},
                         {"sleep_ms", r.sleep_ms},
                         {"answers", answers}});
    }
    write_file_atomic(root_ + "/stub/rules.json", rules.dump(2), 0644);
    // Counters of limited rules start again with a new scenario.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_ + "/stub", ec))
        if (entry.path().filename().string().rfind("count-", 0) == 0) fs::remove(entry.path(), ec);
}

void Sandbox::set_rules(const std::vector<StubRule>& rules) {
    rules_ = rules;
    save_rules();
}

void Sandbox::add_rule(const StubRule& rule) {
    rules_.push_back(rule);
    save_rules();
}

void Sandbox::remove_stub(const std::string& program) { fs::remove(bin_ + "/" + program); }

void Sandbox::record_real_tools(const std::vector<std::string>& tools) {
    fs::create_directories(root_ + "/stub/real");
    for (const std::string& tool : tools) {
        const std::string link = bin_ + "/" + tool;
        const fs::path real = fs::read_symlink(link);
        fs::remove(link);
        fs::create_symlink(tool_path("recording_stub"), link);
        fs::create_symlink(real, root_ + "/stub/real/" + tool);
    }
}

void Sandbox::play_database_container(const std::string& env_file,
                                      const std::vector<std::pair<std::string, std::string>>& mounts) const {
    const std::string container = root_ + "/stub/containers/mssql";
    fs::create_directories(container + "/root/opt/mssql-tools18/bin");
    fs::create_symlink(tool_path("recording_stub"), container + "/root/opt/mssql-tools18/bin/sqlcmd");
    write_file_atomic(container + "/env_file",
                      (env_file.empty() ? install_ + "/protected/mssql/var.env" : env_file) + "\n", 0644);
    std::string mount_lines;
    for (const auto& [inside, host] : mounts) mount_lines += inside + "\t" + host + "\n";
    write_file_atomic(container + "/mounts", mount_lines, 0644);
}

StubRule query_tool_answer(const std::string& statement_part, const std::string& output, int exit_code,
                           const std::string& error_output) {
    StubRule rule;
    rule.program = "sqlcmd";
    rule.arg_contains = statement_part;
    rule.stdout_text = output;
    rule.stderr_text = error_output;
    rule.exit_code = exit_code;
    return rule;
}

void Sandbox::kill_run_at_call(int call) const {
    write_file_atomic(root_ + "/stub/kill_at", std::to_string(call) + "\n", 0644);
}

void Sandbox::clear_calls() const { fs::remove(root_ + "/stub/calls.jsonl"); }

std::vector<RecordedCall> Sandbox::calls(const std::string& program) const {
    std::vector<RecordedCall> result;
    std::ifstream in(root_ + "/stub/calls.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const json j = json::parse(line);
        RecordedCall c;
        c.program = j.at("program").get<std::string>();
        c.args = j.at("args").get<std::vector<std::string>>();
        c.cwd = j.at("cwd").get<std::string>();
        c.stdin_data = j.at("stdin").get<std::string>();
        c.env = j.value("env", std::map<std::string, std::string>{});
        c.time = j.at("time").get<double>();
        c.descriptors = j.value("fds", std::vector<std::string>{});
        for (const json& input : j.value("inputs", json::array())) {
            InputFile f;
            f.path = input.at("path").get<std::string>();
            f.exists = input.value("exists", false);
            f.text = input.value("text", "");
            f.mode = input.value("mode", 0u);
            f.uid = input.value("uid", 0u);
            f.gid = input.value("gid", 0u);
            c.inputs.push_back(std::move(f));
        }
        if (program.empty() || c.program == program) result.push_back(std::move(c));
    }
    return result;
}

EntryResult run_sandbox_entry(const json& overrides, const std::string& overrides_path,
                              const std::vector<std::string>& launcher, const std::vector<std::string>& args,
                              const std::string& log_path) {
    write_file_atomic(overrides_path, overrides.dump(2), 0600);
    std::vector<std::string> argv = launcher;
    argv.push_back(tool_path("sandbox_entry"));
    argv.push_back(overrides_path);
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = run_process(argv);
    EntryResult result;
    result.status = r.signal ? 128 + r.signal : r.exit_status;
    result.stdout_text = r.out;
    result.stderr_text = r.err;
    if (path_exists(log_path)) result.log = read_file(log_path);
    return result;
}

EntryResult Sandbox::run_entry(const std::vector<std::string>& args) const {
    return run_sandbox_entry(overrides_, root_ + "/entry-overrides.json", {}, args,
                             overrides_.value("DOCKER_PATH", install_) + "/logs.txt");
}

std::string Sandbox::mask_timestamps(const std::string& log) {
    static const std::regex stamp(R"(\[\d{4,}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\])");
    return std::regex_replace(log, stamp, "[T]");
}

std::vector<std::string> Sandbox::lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

}  // namespace qvt::test
