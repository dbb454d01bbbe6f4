// Runs against the real Docker host that scripts/real_host brings up: its state file,
// a temporary installation folder and home that keep the real PATH (real docker,
// sudo, docker-compose, crontab, 7z), the server package, root's crontab saved and
// restored, a watch for a secret in any process's arguments, and container
// inspection. Used by the real-host tests and the real-host demo.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/sandbox.h"
#include "support/update_service_stub.h"

namespace qvt::test {

// What scripts/real_host up set up, read from its state file.
struct RealHost {
    std::string state_file;
    std::string azure_registry;   // host:port of the application images' registry
    std::string gitlab_registry;  // host:port of the database image's registry
    std::string registry_user;
    std::string registry_password;  // blanks and '$' in it, by design
    std::string ca_file;
    std::string registry_log;
    std::string app_base_image;  // the local image every application image was made from
    std::string base_api_image;
    std::string base_frontend_image;
    std::string mssql_image;
    std::string traefik_image;
    std::string network;
    std::string crontab_backup;       // where a test keeps root's crontab while it runs
    std::string crontab_absent_mark;  // marks that root had no crontab
    nlohmann::json versions;          // BET, FET, DVT the registry holds images for
    bool own_engine = true;           // false: scripts/real_host uses an engine it did not start

    // Reads $QVT_REAL_HOST_STATE, else /var/lib/qvt-realhost/state.json, and checks
    // that the engine answers. Throws, naming `scripts/real_host up`, when not.
    static RealHost load();
};

// Runs a program of the host (real PATH), output captured.
ProcessResult host_command(const std::vector<std::string>& argv, const std::string& stdin_data = "");

// A container as the engine reports it.
struct ContainerState {
    bool exists = false;
    std::string id;
    std::string state;                // "running", "exited", ...
    std::string started_at;           // engine timestamp, changes on every (re)start
    std::string image;                // the image reference it was created from
    std::string image_id;             // "sha256:…" of the image it runs
    std::vector<std::string> labels;  // "key=value", sorted
    std::vector<std::string> ports;   // "127.0.0.1:32500->80/tcp", sorted
    std::vector<std::string> mounts;  // "source:destination", sorted
};
ContainerState inspect_container(const std::string& name);

// The status text `docker ps` shows for a container name ("" when none).
std::string container_status_text(const std::string& name);

// An engine event of a container: when (seconds since the epoch), what ("kill",
// "stop", "start", ...) and the container's name.
struct ContainerEvent {
    double time = 0;
    std::string action, name;
};
// The engine's container events between two moments (seconds since the epoch).
std::vector<ContainerEvent> container_events(double since, double until);
// How long the application containers (all but the database) were down in these
// events: from the first one stopped to the last one started (`total`, 0 when none
// was both), split into taking them down (to the last one removed), the time in
// between, and bringing them up (from the first one created).
struct StackDownTime {
    double total = 0;
    double stopping = 0, between = 0, starting = 0;
};
StackDownTime stack_down_time(const std::vector<ContainerEvent>& events);

// The ID ("sha256:…") of an image on the host, "" when it is not there.
std::string image_id(const std::string& reference);

// Pushes an application image of its own under each reference (registry/repository:tag
// of the application images' registry), made from the base image with a label that
// names the reference, and removes it from the host again, so that a run has to pull
// it. One tag per image, as the registry serves a build: the daily clean-up can
// remove an image only when no other tag names it. Returns the images' IDs, in order.
std::vector<std::string> push_app_images(const RealHost& host, const std::vector<std::string>& references);

// Pushes one application image built by `docker build` from the base image with the
// Dockerfile instructions `instructions` added (what a commit cannot set, such as a
// HEALTHCHECK), and removes it from the host again. Needs no network: the base image
// is local. Returns the image's ID.
std::string push_built_app_image(const RealHost& host, const std::string& reference, const std::string& instructions);

// Removes unused images as the daily clean-up job does, with the job's own command.
// On an engine that scripts/real_host did not start the images may be someone's
// work: there the job's `docker image rm` gets only the IDs of the test registries'
// images. Returns the command's result (status 1 whenever an image is in use).
ProcessResult run_daily_image_cleanup(const RealHost& host);

// Removes the stacks' containers, the proxy's volume and the images pulled from the
// registries, so the next run starts from a host without a stack.
void reset_real_host_stack(const RealHost& host);

// The size of a file now (0 when missing): an offset to read what was appended later.
std::size_t file_size_now(const std::string& path);
// What was appended to a file after `offset`.
std::string read_from(const std::string& path, std::size_t offset);

// Saves root's crontab (to the real host's backup file, so that scripts/real_host down
// can put it back after a crash) and restores it when destroyed.
class RootCrontabGuard {
public:
    explicit RootCrontabGuard(const RealHost& host);
    ~RootCrontabGuard();
    RootCrontabGuard(const RootCrontabGuard&) = delete;
    RootCrontabGuard& operator=(const RootCrontabGuard&) = delete;
    // Puts the saved crontab back (idempotent).
    void restore();
    // Root's crontab as `crontab -l` prints it now ("" when root has none).
    static std::string current();
    const std::string& saved() const { return saved_; }
    bool had_crontab() const { return had_; }

private:
    const RealHost& host_;
    std::string saved_;
    bool had_ = false;
    bool restored_ = false;
};

// Scans the arguments and environment of every process, over and over on a thread
// of its own, for a secret; also notes whether it saw a `docker login` that reads its
// password from standard input (so a clean result is not merely a missed one).
// Arguments only, for a secret whose home is an environment: those of a container's
// processes hold the variables of its env file.
class SecretWatch {
public:
    enum class Scope { ArgumentsAndEnvironment, ArgumentsOnly };
    explicit SecretWatch(std::string secret, Scope scope = Scope::ArgumentsAndEnvironment);
    ~SecretWatch();
    SecretWatch(const SecretWatch&) = delete;
    SecretWatch& operator=(const SecretWatch&) = delete;
    void stop();
    // "pid: argument/environment text" of every process that showed the secret.
    std::vector<std::string> leaks() const;
    bool saw_login_with_stdin() const;

private:
    void scan();
    std::string secret_;
    Scope scope_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> saw_login_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> leaks_;
    std::thread thread_;
};

// Bytes of a ZIP server package: the folders backend, develop, dns, frontend,
// stagingbackend and shopapi, with start scripts that keep a container up until it
// is stopped and the proxy's DNS hook. `backend_script`, when given, is the backend's
// start script instead (a release whose backend fails).
std::string make_server_package(const std::string& backend_script = "");

// A temporary installation folder and home for one run against the real host. Unlike
// Sandbox it leaves PATH alone: the program meets the real tools.
class RealHostInstallation {
public:
    RealHostInstallation(const RealHost& host, const UpdateServiceStub& stub);
    ~RealHostInstallation();
    RealHostInstallation(const RealHostInstallation&) = delete;
    RealHostInstallation& operator=(const RealHostInstallation&) = delete;

    const std::string& root() const { return root_; }
    const std::string& install() const { return install_; }
    const std::string& home() const { return home_; }
    nlohmann::json& overrides() { return overrides_; }

    void write(const std::string& relative, const std::string& content, int mode = 0644) const;
    std::string read(const std::string& relative) const;
    bool exists(const std::string& relative) const;
    void mkdir(const std::string& relative) const;

    // The root-only credentials file with the same user and password for both registries.
    void write_registry_credentials(const std::string& user, const std::string& password) const;

    // Runs the real entry (sandbox_entry with the overrides) with HOME at home().
    EntryResult run_entry(const std::vector<std::string>& args) const;
    // Puts `folder` in front of the host's PATH for the runs that follow (a tool the
    // test replaces); "" puts the host's PATH back.
    void put_first_on_path(const std::string& folder) { path_first_ = folder; }

private:
    std::string root_, install_, home_, path_first_;
    nlohmann::json overrides_ = nlohmann::json::object();
};

// The installed versions document of a fresh installation (older than host.versions).
nlohmann::ordered_json installed_versions();
// The versions document the update service offers: host.versions plus the rest.
nlohmann::ordered_json offered_versions(const RealHost& host);

// config.json of an installation named "realhost" with every application service and
// the proxy switched on and the database switched off (an external database).
nlohmann::ordered_json update_config();

// Prepares an installation for an update run: versions.json, config.json, volumes.json,
// linux_updates/, server/, ~/.bashrc and the registry credentials; and has `stub`
// answer like the update service offering `offered_versions(host)`.
void prepare_update_installation(const RealHost& host, RealHostInstallation& installation, UpdateServiceStub& stub);

// A test of update runs against the real host: each starts from a host without a
// stack, with root's crontab saved, the update service's stand-in and an installation
// prepared for an update run; what it deployed goes again at its end.
class RealHostUpdateTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    RealHost host_;
    std::unique_ptr<RootCrontabGuard> crontab_;
    std::unique_ptr<UpdateServiceStub> stub_;
    std::unique_ptr<RealHostInstallation> installation_;
};

}  // namespace qvt::test
