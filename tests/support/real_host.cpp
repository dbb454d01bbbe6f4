#include "support/real_host.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "config/registry_credentials.h"
#include "core/settings.h"
#include "host/crons.h"
#include "platform/files.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace qvt::test {

namespace {

const char* const STACK_CONTAINERS[] = {"traefik",        "backend", "frontend", "develop",
                                        "stagingbackend", "shopapi", "mssql"};

std::string make_temp_root() {
    std::string templ = (fs::temp_directory_path() / "qvt-realhost-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    return templ;
}

std::string trim(std::string s) {
    const auto not_space = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
    s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
    return s;
}

// Start script of every API container: stays up, and stops at once on TERM so that a
// stack down does not wait for the engine's kill time-out.
const char* const IDLE_SCRIPT =
    "#!/bin/sh\n"
    "trap 'exit 0' TERM INT\n"
    "while :; do sleep 86400 & wait $!; done\n";

}  // namespace

RealHost RealHost::load() {
    const char* env = std::getenv("QVT_REAL_HOST_STATE");
    const std::string path = env && *env ? env : "/var/lib/qvt-realhost/state.json";
    if (!path_exists(path))
        throw std::runtime_error("the real host is not up: " + path +
                                 " is missing (run `scripts/real_host up` as root)");
    const json s = json::parse(read_file(path));
    RealHost h;
    h.state_file = path;
    h.azure_registry = s.at("azure_registry");
    h.gitlab_registry = s.at("gitlab_registry");
    h.registry_user = s.at("registry_user");
    h.registry_password = read_file(s.at("registry_password_file").get<std::string>());
    h.ca_file = s.at("ca_file");
    h.registry_log = s.at("registry_log");
    h.app_base_image = s.at("app_base_image");
    h.base_api_image = s.at("base_api_image");
    h.base_frontend_image = s.at("base_frontend_image");
    h.mssql_image = s.at("mssql_image");
    h.traefik_image = s.at("traefik_image");
    h.network = s.at("network");
    h.crontab_backup = s.at("crontab_backup");
    h.crontab_absent_mark = s.at("crontab_absent_mark");
    h.versions = s.at("versions");
    h.own_engine = s.at("engine") == "own";
    const ProcessResult info = host_command({"docker", "info", "--format", "{{.ServerVersion}}"});
    if (!info.ok())
        throw std::runtime_error("the Docker engine of the real host does not answer (run `scripts/real_host up`): " +
                                 info.err);
    return h;
}

ProcessResult host_command(const std::vector<std::string>& argv, const std::string& stdin_data) {
    ProcessOptions options;
    if (!stdin_data.empty()) options.stdin_data = stdin_data;
    return run_process(argv, options);
}

std::vector<ContainerEvent> container_events(double since, double until) {
    char since_text[64], until_text[64];
    std::snprintf(since_text, sizeof since_text, "%.3f", since);
    std::snprintf(until_text, sizeof until_text, "%.3f", until);
    const ProcessResult r =
        host_command({"docker", "events", "--since", since_text, "--until", until_text, "--filter", "type=container",
                      "--format", "{{.TimeNano}} {{.Action}} {{.Actor.Attributes.name}}"});
    std::vector<ContainerEvent> events;
    for (const std::string& line : Sandbox::lines(r.out)) {
        const auto a = line.find(' ');
        const auto b = line.find(' ', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        events.push_back({std::stod(line.substr(0, a)) / 1e9, line.substr(a + 1, b - a - 1), line.substr(b + 1)});
    }
    return events;
}

StackDownTime stack_down_time(const std::vector<ContainerEvent>& events) {
    double first_stop = 0, last_removed = 0, first_created = 0, last_start = 0;
    for (const ContainerEvent& e : events) {
        if (e.name == "mssql") continue;
        if ((e.action == "kill" || e.action == "stop") && first_stop == 0) first_stop = e.time;
        if (first_stop == 0) continue;
        if (e.action == "destroy" && first_created == 0) last_removed = e.time;
        if (e.action == "create" && first_created == 0) first_created = e.time;
        if (e.action == "start") last_start = e.time;
    }
    StackDownTime down;
    if (first_stop == 0 || last_start <= first_stop) return down;
    down.total = last_start - first_stop;
    if (last_removed > 0 && first_created >= last_removed) {
        down.stopping = last_removed - first_stop;
        down.between = first_created - last_removed;
        down.starting = last_start - first_created;
    }
    return down;
}

ContainerState inspect_container(const std::string& name) {
    ContainerState c;
    const ProcessResult r = host_command({"docker", "inspect", "--type", "container", name});
    if (!r.ok()) return c;
    const json doc = json::parse(r.out).at(0);
    c.exists = true;
    c.id = doc.at("Id");
    c.state = doc.at("State").at("Status");
    c.started_at = doc.at("State").at("StartedAt");
    c.image = doc.at("Config").at("Image");
    c.image_id = doc.at("Image");
    const json& labels = doc.at("Config").at("Labels");
    if (labels.is_object())
        for (const auto& [key, value] : labels.items())
            // compose adds its own bookkeeping labels; only the file's labels count
            if (key.rfind("com.docker.compose.", 0) != 0) c.labels.push_back(key + "=" + value.get<std::string>());
    const json& ports = doc.at("NetworkSettings").at("Ports");
    if (ports.is_object())
        for (const auto& [container_port, bindings] : ports.items())
            if (bindings.is_array())
                for (const auto& b : bindings)
                    c.ports.push_back(b.at("HostIp").get<std::string>() + ":" + b.at("HostPort").get<std::string>() +
                                      "->" + container_port);
    for (const auto& m : doc.at("Mounts"))
        c.mounts.push_back(m.value("Type", "") == "volume"
                               ? m.at("Name").get<std::string>() + ":" + m.at("Destination").get<std::string>()
                               : m.at("Source").get<std::string>() + ":" + m.at("Destination").get<std::string>());
    std::sort(c.labels.begin(), c.labels.end());
    std::sort(c.ports.begin(), c.ports.end());
    std::sort(c.mounts.begin(), c.mounts.end());
    return c;
}

std::string container_status_text(const std::string& name) {
    const ProcessResult r =
        host_command({"docker", "ps", "-a", "--filter", "name=^/" + name + "$", "--format", "{{.Status}}"});
    return trim(r.out);
}

std::string image_id(const std::string& reference) {
    const ProcessResult r = host_command({"docker", "image", "inspect", "--format", "{{.Id}}", reference});
    return r.ok() ? trim(r.out) : "";
}

namespace {

const ProcessResult& require(const ProcessResult& r, const std::string& what) {
    if (!r.ok()) throw std::runtime_error(what + " failed: " + r.err);
    return r;
}

// A container of the base image to commit images from (its entry point carries
// over), and a throwaway client configuration for the login, removed again with it:
// the login made for the pushes must not stay anywhere.
class ImageWorkshop {
public:
    explicit ImageWorkshop(const RealHost& host) {
        host_command({"docker", "rm", "-f", SOURCE});
        require(host_command({"docker", "create", "--network", "none", "--name", SOURCE, host.app_base_image}),
                "docker create from " + host.app_base_image);
        config_ = make_temp_root();
    }
    ~ImageWorkshop() {
        host_command({"docker", "rm", "-f", SOURCE});
        std::error_code ec;
        if (!config_.empty()) fs::remove_all(config_, ec);
    }
    ImageWorkshop(const ImageWorkshop&) = delete;
    ImageWorkshop& operator=(const ImageWorkshop&) = delete;

    // `docker ARGS...` with the throwaway client configuration.
    ProcessResult client(std::vector<std::string> args, const std::string& stdin_data = "") const {
        args.insert(args.begin(), {"/usr/bin/env", "DOCKER_CONFIG=" + config_, "docker"});
        return host_command(args, stdin_data);
    }
    // Commits the container as a new image named `reference`; returns its ID.
    std::string commit(const std::string& reference) const {
        const ProcessResult made = require(
            host_command({"docker", "commit", "--change", "LABEL qvt.test.image=" + reference, SOURCE, reference}),
            "docker commit " + reference);
        return trim(made.out);
    }

private:
    static constexpr const char* SOURCE = "qvt-realhost-image-source";
    std::string config_;
};

}  // namespace

std::vector<std::string> push_app_images(const RealHost& host, const std::vector<std::string>& references) {
    const ImageWorkshop workshop(host);
    require(workshop.client({"login", host.azure_registry, "-u", host.registry_user, "--password-stdin"},
                            host.registry_password),
            "docker login " + host.azure_registry);
    std::vector<std::string> ids;
    for (const std::string& reference : references) {
        ids.push_back(workshop.commit(reference));
        require(workshop.client({"push", reference}), "docker push " + reference);
        require(host_command({"docker", "image", "rm", reference}), "docker image rm " + reference);
    }
    workshop.client({"logout", host.azure_registry});
    return ids;
}

std::string push_built_app_image(const RealHost& host, const std::string& reference, const std::string& instructions) {
    const ImageWorkshop workshop(host);
    const std::string context = make_temp_root();
    write_file_atomic(context + "/Dockerfile",
                      "FROM " + host.app_base_image + "\nLABEL qvt.test.image=" + reference + "\n" + instructions + "\n",
                      0644);
    const ProcessResult built = host_command({"docker", "build", "-q", "-t", reference, context});
    std::error_code ec;
    fs::remove_all(context, ec);
    require(built, "docker build " + reference);
    const std::string id = image_id(reference);
    require(workshop.client({"login", host.azure_registry, "-u", host.registry_user, "--password-stdin"},
                            host.registry_password),
            "docker login " + host.azure_registry);
    require(workshop.client({"push", reference}), "docker push " + reference);
    workshop.client({"logout", host.azure_registry});
    require(host_command({"docker", "image", "rm", reference}), "docker image rm " + reference);
    return id;
}

ProcessResult run_daily_image_cleanup(const RealHost& host) {
    std::string command;
    for (const CronJob& job : cron_jobs(Settings{}))
        if (job.title == "Docker-rmi") command = job.cronjob;
    // The command follows the five fields of the schedule.
    std::size_t start = 0;
    for (int field = 0; field < 5 && start != std::string::npos; ++field) start = command.find(' ', start + 1);
    if (command.empty() || start == std::string::npos)
        throw std::runtime_error("no image clean-up job in the cron table: " + command);
    command = command.substr(start + 1);
    if (host.own_engine) return run_shell(command);
    if (command.rfind("docker image rm ", 0) != 0)
        throw std::runtime_error("the image clean-up job is not a docker image rm: " + command);
    const ProcessResult images = host_command({"docker", "image", "ls", "-a", "--format", "{{.ID}} {{.Repository}}"});
    std::vector<std::string> rm = {"docker", "image", "rm"};
    for (const std::string& line : Sandbox::lines(images.out)) {
        const std::string repository = line.substr(line.find(' ') + 1);
        if (repository.rfind(host.azure_registry + "/", 0) == 0 || repository.rfind(host.gitlab_registry + "/", 0) == 0)
            rm.push_back(line.substr(0, line.find(' ')));
    }
    return host_command(rm);
}

void reset_real_host_stack(const RealHost& host) {
    std::vector<std::string> rm = {"docker", "rm", "-f"};
    for (const char* c : STACK_CONTAINERS) rm.push_back(c);
    host_command(rm);
    host_command({"docker", "volume", "rm", "-f", "server_acme"});
    // Images from the registries go, so that the next run's pulls are real ones.
    const ProcessResult images = host_command({"docker", "image", "ls", "--format", "{{.Repository}}:{{.Tag}}"});
    std::vector<std::string> rmi = {"docker", "image", "rm", "-f"};
    for (const std::string& ref : Sandbox::lines(images.out))
        if (ref.rfind(host.azure_registry + "/", 0) == 0 || ref.rfind(host.gitlab_registry + "/", 0) == 0)
            rmi.push_back(ref);
    if (rmi.size() > 4) host_command(rmi);
}

std::size_t file_size_now(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::size_t>(size);
}

std::string read_from(const std::string& path, std::size_t offset) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------------
RootCrontabGuard::RootCrontabGuard(const RealHost& host) : host_(host) {
    if (path_exists(host_.crontab_backup) || path_exists(host_.crontab_absent_mark))
        throw std::runtime_error("root's crontab was left changed by an earlier test (its backup is in " +
                                 fs::path(host_.crontab_backup).parent_path().string() +
                                 "); `scripts/real_host restore-crontab` puts it back");
    const ProcessResult r = host_command({"crontab", "-l"});
    had_ = r.ok();
    saved_ = had_ ? r.out : "";
    if (had_)
        write_file_atomic(host_.crontab_backup, saved_, 0600);
    else
        write_file_atomic(host_.crontab_absent_mark, "", 0600);
}

RootCrontabGuard::~RootCrontabGuard() {
    try {
        restore();
    } catch (...) {
        // The backup file stays; scripts/real_host down puts it back.
    }
}

void RootCrontabGuard::restore() {
    if (restored_) return;
    const ProcessResult r = had_ ? host_command({"crontab", "-"}, saved_.empty() ? std::string("\n") : saved_)
                                 : host_command({"crontab", "-r"});
    if (had_ && !r.ok()) throw std::runtime_error("could not restore root's crontab: " + r.err);
    std::error_code ec;
    fs::remove(host_.crontab_backup, ec);
    fs::remove(host_.crontab_absent_mark, ec);
    restored_ = true;
}

std::string RootCrontabGuard::current() {
    const ProcessResult r = host_command({"crontab", "-l"});
    return r.ok() ? r.out : "";
}

// ---------------------------------------------------------------------------------
SecretWatch::SecretWatch(std::string secret, Scope scope) : secret_(std::move(secret)), scope_(scope) {
    thread_ = std::thread([this] {
        while (!stop_) {
            scan();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        scan();
    });
}

SecretWatch::~SecretWatch() {
    stop();
}

void SecretWatch::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void SecretWatch::scan() {
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return;
    const std::string self = std::to_string(::getpid());
    while (const dirent* e = ::readdir(proc.get())) {
        const std::string pid = e->d_name;
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit) || pid == self) continue;
        for (const char* what : {"cmdline", "environ"}) {
            if (scope_ == Scope::ArgumentsOnly && std::string(what) == "environ") continue;
            // Plain read(2): the process may end while we read, which a stream would
            // turn into an exception.
            const int fd = ::open(("/proc/" + pid + "/" + what).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            std::string text;
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
            ::close(fd);
            if (text.find(secret_) != std::string::npos) {
                std::replace(text.begin(), text.end(), '\0', ' ');
                std::lock_guard<std::mutex> lock(mutex_);
                leaks_.push_back(pid + " " + what + ": " + text);
            }
            if (std::string(what) == "cmdline") {
                const std::string args = text;
                if (args.find(std::string("login\0", 6)) != std::string::npos &&
                    args.find(std::string("--password-stdin\0", 17)) != std::string::npos)
                    saw_login_ = true;
            }
        }
    }
}

std::vector<std::string> SecretWatch::leaks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return leaks_;
}

bool SecretWatch::saw_login_with_stdin() const {
    return saw_login_;
}

// ---------------------------------------------------------------------------------
std::string make_server_package(const std::string& backend_script) {
    struct File {
        std::string name;
        std::string content;
        int mode;
    };
    const std::vector<std::string> folders = {"backend/",  "develop/",        "dns/",
                                              "frontend/", "stagingbackend/", "shopapi/"};
    const std::vector<File> files = {
        {"backend/in.sh", backend_script.empty() ? IDLE_SCRIPT : backend_script, 0644},
        {"develop/in.sh", IDLE_SCRIPT, 0644},
        {"stagingbackend/in.sh", IDLE_SCRIPT, 0644},
        {"shopapi/in.sh", IDLE_SCRIPT, 0644},
        {"dns/update-dns.sh", "#!/bin/sh\nexit 0\n", 0644},
        {"frontend/README", "served by the frontend image as built\n", 0644},
    };
    std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
    std::string out;
    archive_write_set_format_zip(a.get());
    const auto writer = [](archive*, void* client, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
    };
    if (archive_write_open(a.get(), &out, nullptr, writer, nullptr) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a.get()));
    const auto add = [&](const std::string& name, const std::string& content, mode_t type, int mode) {
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(e.get(), name.c_str());
        archive_entry_set_filetype(e.get(), type);
        archive_entry_set_perm(e.get(), static_cast<mode_t>(mode));
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(content.size()));
        archive_entry_set_mtime(e.get(), 1700000000, 0);
        if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK)
            throw std::runtime_error(archive_error_string(a.get()));
        if (!content.empty() && archive_write_data(a.get(), content.data(), content.size()) < 0)
            throw std::runtime_error(archive_error_string(a.get()));
    };
    for (const auto& f : folders) add(f, "", AE_IFDIR, 0755);
    for (const auto& f : files) add(f.name, f.content, AE_IFREG, f.mode);
    if (archive_write_close(a.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a.get()));
    return out;
}

// ---------------------------------------------------------------------------------
RealHostInstallation::RealHostInstallation(const RealHost& host, const UpdateServiceStub& stub) {
    root_ = make_temp_root();
    install_ = root_ + "/install";
    home_ = root_ + "/home";
    fs::create_directories(install_);
    fs::create_directories(home_);
    overrides_ = stub.overrides();
    overrides_["DOCKER_PATH"] = install_;
    overrides_["DOCKER_PATH_RELATIVE"] = "~/" + fs::relative(install_, "/").string();
    overrides_["METRICS_TEXTFILE_DIRECTORY"] = root_ + "/textfile";
    overrides_["SETTINGS_FILE"] = root_ + "/perform_installation.conf";
    overrides_["ALLOWED_API_URLS"] = json::array({stub.domain()});
    overrides_["AZURE_REGISTRY"] = host.azure_registry;
    overrides_["GITLAB_REGISTRY"] = host.gitlab_registry;
    overrides_["BASE_API_IMAGE"] = host.base_api_image;
    overrides_["BASE_FRONTEND_IMAGE"] = host.base_frontend_image;
    overrides_["MSSQL_IMAGE"] = host.mssql_image;
    overrides_["TRAEFIK_IMAGE"] = host.traefik_image;
    overrides_["DOCKER_NETWORK_NAME"] = host.network;
    overrides_["CLOUD_DOMAIN"] = "cloud.qvt.test";
    overrides_["probe_wait_ms"] = 200;
    overrides_["grant_wait_ms"] = 1000;
}

RealHostInstallation::~RealHostInstallation() {
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void RealHostInstallation::write(const std::string& relative, const std::string& content, int mode) const {
    const fs::path p = fs::path(install_) / relative;
    fs::create_directories(p.parent_path());
    write_file_atomic(p.string(), content, static_cast<mode_t>(mode));
}

std::string RealHostInstallation::read(const std::string& relative) const {
    return read_file(install_ + "/" + relative);
}

bool RealHostInstallation::exists(const std::string& relative) const {
    return path_exists(install_ + "/" + relative);
}

void RealHostInstallation::mkdir(const std::string& relative) const {
    fs::create_directories(fs::path(install_) / relative);
}

void RealHostInstallation::write_registry_credentials(const std::string& user, const std::string& password) const {
    const ordered_json doc = {
        {"AZURE_USER", user}, {"AZURE_TOKEN", password}, {"GITLAB_USER", user}, {"GITLAB_TOKEN", password}};
    write(REGISTRY_CREDENTIALS_FILE, doc.dump(4), 0600);
}

EntryResult RealHostInstallation::run_entry(const std::vector<std::string>& args) const {
    // HOME points into the sandbox so the run's ~/.bashrc and docker client
    // configuration are the sandbox's; PATH stays the host's.
    std::vector<std::string> launcher = {"/usr/bin/env", "HOME=" + home_};
    if (!path_first_.empty()) {
        const char* path = std::getenv("PATH");
        launcher.push_back("PATH=" + path_first_ + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"));
    }
    return run_sandbox_entry(overrides_, root_ + "/entry-overrides.json", launcher, args, install_ + "/logs.txt");
}

// ---------------------------------------------------------------------------------
ordered_json installed_versions() {
    return {{"infrastructure_version", "1.2"},
            {"update_client_version", "2.5"},
            {"BET", "24.2.0"},
            {"FET", "24.2.0"},
            {"DVT", "24.3.0-dev"},
            {"update_type", "patch"}};
}

ordered_json offered_versions(const RealHost& host) {
    return {{"infrastructure_version", "1.2"}, {"update_client_version", "2.5"}, {"BET", host.versions.at("BET")},
            {"FET", host.versions.at("FET")},  {"DVT", host.versions.at("DVT")}, {"update_type", "patch"},
            {"released", "2026-12-01"}};
}

ordered_json update_config() {
    const auto service = [](int nodeport) {
        return ordered_json{{"enabled", true}, {"nodeport", nodeport}, {"ingress_port", 443}};
    };
    return {{"general",
             {{"business_name", "realhost"},
              {"customer_number", 4711},
              {"apikey", "k-realhost-1"},
              {"update_url", "updates.example.com"}}},
            {"containers",
             {{"traefik",
               {{"enabled", true}, {"log_level", "ERROR"}, {"delay_before_check", 60}, {"challenge", "dnsexec"}}},
              {"backend", service(32500)},
              {"frontend", service(32400)},
              {"develop", service(32100)},
              {"stagingbackend", service(32501)},
              {"shopapi", service(32502)},
              {"mssql",
               {{"enabled", false},
                {"port", 1433},
                {"pid", "Express"},
                {"sa_user", {{"password", "unused"}}},
                {"default_user", {{"username", "unused"}, {"password", "unused"}}},
                {"volumes",
                 {{"data", {{"path", "/mnt/database/data"}}},
                  {"backup", {{"path", "/mnt/database/backup"}}},
                  {"translogs", {{"path", "/mnt/database/translogs"}}}}}}}}},
            {"database",
             {{"host", "db.realhost.qvt.test"}, {"port", "1433"}, {"user", "app"}, {"password", "db pass $1"}}}};
}

void prepare_update_installation(const RealHost& host, RealHostInstallation& installation, UpdateServiceStub& stub) {
    ordered_json config = update_config();
    config["general"]["update_url"] = stub.domain();
    installation.write("config.json", config.dump(4), 0600);
    installation.write("versions.json", installed_versions().dump(4));
    installation.write("volumes.json", "{}");
    installation.mkdir("linux_updates");
    installation.mkdir("server");
    installation.write_registry_credentials(host.registry_user, host.registry_password);
    write_file_atomic(installation.home() + "/.bashrc", "# sandbox home of a real-host run\n", 0644);

    stub.set("/verify_access", {200, "{}"});
    stub.set("/get_versions", {200, offered_versions(host).dump()});
    stub.set("/replace_container_files", {200, make_server_package(), "application/zip"});
    stub.set("/update_crons",
             {200, "#!/bin/sh\n# maintenance script of the update-service stand-in\nexit 0\n", "text/plain"});
    stub.set("/record_error", {200, "{}"});
}

// ---------------------------------------------------------------------------------
void RealHostUpdateTest::SetUp() {
    try {
        host_ = RealHost::load();
    } catch (const std::exception& e) {
        GTEST_FAIL() << e.what();
    }
    reset_real_host_stack(host_);
    crontab_ = std::make_unique<RootCrontabGuard>(host_);
    stub_ = std::make_unique<UpdateServiceStub>();
    installation_ = std::make_unique<RealHostInstallation>(host_, *stub_);
    prepare_update_installation(host_, *installation_, *stub_);
}

void RealHostUpdateTest::TearDown() {
    if (host_.state_file.empty()) return;
    reset_real_host_stack(host_);
    installation_.reset();
    stub_.reset();
    crontab_.reset();
}

}  // namespace qvt::test
