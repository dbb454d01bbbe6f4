// Update runs through the real entry against a real Docker engine, registry,
// docker-compose, crontab and 7-Zip (scripts/real_host up). Each test starts from a
// host without a stack and removes what it deployed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/real_host.h"
#include "support/sandbox.h"
#include "support/update_service_stub.h"

namespace qvt::test {
namespace {

using nlohmann::json;

const std::vector<std::string> APP_CONTAINERS = {"traefik", "backend",        "frontend",
                                                 "develop", "stagingbackend", "shopapi"};

bool has_line(const std::string& log, const std::string& line) {
    const auto lines = Sandbox::lines(Sandbox::mask_timestamps(log));
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> lines_starting(const std::string& log, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : Sandbox::lines(Sandbox::mask_timestamps(log)))
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

// The labels a routed service carries, as the proxy reads them.
std::vector<std::string> routed_labels(const std::string& name, const std::string& host) {
    const std::string r = name + "443";
    std::vector<std::string> labels = {
        "traefik.enable=true",
        "traefik.http.routers." + r + ".rule=Host(`" + host + "`)",
        "traefik.http.routers." + r + ".entrypoints=port443",
        "traefik.http.routers." + r + ".tls.certresolver=myresolver",
        "traefik.http.routers." + r + ".tls=true",
        "traefik.http.services." + r + ".loadbalancer.server.port=80",
        "traefik.http.routers." + r + ".middlewares=" + name + "Header",
        "traefik.http.middlewares." + name + "Header.headers.stsSeconds=31536000",
        "traefik.http.middlewares." + name + "Header.headers.stsIncludeSubdomains=true",
        "traefik.http.middlewares." + name + "Header.headers.stsPreload=true",
        "traefik.http.middlewares." + name + "Header.headers.forceSTSHeader=true",
    };
    std::sort(labels.begin(), labels.end());
    return labels;
}

// Registry requests for a manifest that the registry let through with the login.
int authorized_manifest_requests(const std::string& registry_log_part, const std::string& registry,
                                 const std::string& repository, const std::string& tag) {
    int count = 0;
    for (const auto& line : Sandbox::lines(registry_log_part))
        if (line.find("msg=\"authorized request\"") != std::string::npos &&
            line.find("http.request.host=\"" + registry + "\"") != std::string::npos &&
            line.find("http.request.uri=/v2/" + repository + "/manifests/" + tag + " ") != std::string::npos)
            ++count;
    return count;
}

class RealHostUpdate : public RealHostUpdateTest {
protected:
    // A first unconditional run that must bring the stack up.
    EntryResult deploy() {
        EntryResult r = installation_->run_entry({"unconditional"});
        EXPECT_EQ(r.status, 0) << r.log << r.stderr_text;
        for (const auto& name : APP_CONTAINERS) EXPECT_EQ(inspect_container(name).state, "running") << name;
        return r;
    }

    struct Snapshot {
        std::string id, started_at, state;
        bool operator==(const Snapshot&) const = default;
    };
    std::vector<Snapshot> snapshot() const {
        std::vector<Snapshot> out;
        for (const auto& name : APP_CONTAINERS) {
            const ContainerState c = inspect_container(name);
            out.push_back({c.id, c.started_at, c.state});
        }
        return out;
    }

    std::string image(const std::string& base, const std::string& tag) const { return base + ":" + tag; }

    struct Release {
        nlohmann::ordered_json versions;
        std::vector<std::string> images;  // of backend, frontend and develop
        std::vector<std::string> ids;     // of those images
    };
    // A release with images of its own: the stand-in's versions share one image under
    // several tags, which no clean-up by ID removes. `backend_instructions`, when given,
    // are Dockerfile instructions the backend's image is built with.
    Release release(const std::string& bet, const std::string& fet, const std::string& dvt,
                    const std::string& backend_instructions = "") const {
        Release r{offered_versions(host_), {}, {}};
        r.versions["BET"] = bet;
        r.versions["FET"] = fet;
        r.versions["DVT"] = dvt;
        r.images = {image(host_.base_api_image, bet), image(host_.base_frontend_image, fet),
                    image(host_.base_api_image, dvt)};
        if (backend_instructions.empty()) {
            r.ids = push_app_images(host_, r.images);
        } else {
            r.ids = {push_built_app_image(host_, r.images[0], backend_instructions)};
            for (const std::string& id : push_app_images(host_, {r.images[1], r.images[2]})) r.ids.push_back(id);
        }
        return r;
    }
    // The release's backend, frontend and develop run its very images, every
    // application container runs, and versions.json names the release.
    void expect_running(const Release& r) const {
        const std::vector<std::string> names = {"backend", "frontend", "develop"};
        for (std::size_t i = 0; i < names.size(); ++i) {
            const ContainerState c = inspect_container(names[i]);
            EXPECT_EQ(c.image, r.images[i]) << names[i];
            EXPECT_EQ(c.image_id, r.ids[i]) << names[i] << " runs another image under that name";
        }
        for (const auto& name : APP_CONTAINERS) EXPECT_EQ(inspect_container(name).state, "running") << name;
        EXPECT_EQ(json::parse(installation_->read("versions.json")), json::parse(r.versions.dump()));
    }
};

TEST_F(RealHostUpdate, FirstInstallationFindsNoStackToTakeDownAndBringsItUp) {
    const EntryResult r = installation_->run_entry({"unconditional"});

    ASSERT_EQ(r.status, 0) << r.log << r.stderr_text;
    // No compose file in the server folder yet: both down commands fail, which is
    // only an info line, and the stack comes up.
    EXPECT_TRUE(has_line(r.log, "[T] Unable to run docker compose down (server)  ❌")) << r.log;
    EXPECT_TRUE(has_line(r.log, "[T] docker compose up -d (server) ✅ ")) << r.log;
    EXPECT_TRUE(has_line(r.log, "[T] Process Completed | 0 exceptions logged ")) << r.log;
    for (const auto& name : APP_CONTAINERS) EXPECT_EQ(inspect_container(name).state, "running") << name;
    EXPECT_TRUE(stub_->requests("/record_error").empty());
}

TEST_F(RealHostUpdate, UnconditionalRunPullsAndSwapsTheRunningStack) {
    deploy();
    const auto before = snapshot();
    const std::size_t log_offset = installation_->read("logs.txt").size();
    const std::size_t registry_offset = file_size_now(host_.registry_log);
    const std::string root_bashrc_before = path_exists("/root/.bashrc") ? read_file("/root/.bashrc") : "";

    SecretWatch watch(host_.registry_password);
    const EntryResult full = installation_->run_entry({"unconditional"});
    watch.stop();

    ASSERT_EQ(full.status, 0) << full.log << full.stderr_text;
    const std::string log = full.log.substr(log_offset);
    EXPECT_TRUE(has_line(log, "[T] server.zip successfully extracted: method 1 ")) << log;
    EXPECT_TRUE(has_line(log, "[T] docker compose down (server) ✅ ")) << log;
    EXPECT_TRUE(has_line(log, "[T] docker compose up -d (server) ✅ ")) << log;
    EXPECT_TRUE(has_line(log, "[T] Process Completed | 0 exceptions logged ")) << log;
    EXPECT_TRUE(lines_starting(log, "[T] Unable to run docker compose").empty()) << log;
    EXPECT_TRUE(stub_->requests("/record_error").empty());
    // Every container was taken down and created anew.
    const auto after = snapshot();
    for (std::size_t i = 0; i < APP_CONTAINERS.size(); ++i) EXPECT_NE(after[i].id, before[i].id) << APP_CONTAINERS[i];

    // The password went to docker login on standard input only: no process showed it
    // in its arguments or environment while the run was on, and no file kept it.
    EXPECT_TRUE(watch.saw_login_with_stdin());
    EXPECT_EQ(watch.leaks(), std::vector<std::string>{});
    EXPECT_EQ(full.log.find(host_.registry_password), std::string::npos);
    const std::string client_config = installation_->home() + "/.docker/config.json";
    if (path_exists(client_config)) {
        const json config = json::parse(read_file(client_config));
        EXPECT_TRUE(!config.contains("auths") || config["auths"].empty()) << config.dump();
    }

    // Every enabled application image came from the registry with the login.
    const std::string registry_part = read_from(host_.registry_log, registry_offset);
    const std::string bet = host_.versions["BET"], fet = host_.versions["FET"], dvt = host_.versions["DVT"];
    for (const auto& [repository, tag] : std::vector<std::pair<std::string, std::string>>{{"quorvant_frontend", fet},
                                                                                          {"quorvantapi", bet},
                                                                                          {"quorvantapi", dvt},
                                                                                          {"quorvantapi", "staging"},
                                                                                          {"quorvantapi", "51034"}})
        EXPECT_GE(authorized_manifest_requests(registry_part, host_.azure_registry, repository, tag), 1)
            << repository << ":" << tag;

    // The stack runs as the compose file describes it, published on loopback only.
    const std::string domain = "realhost.cloud.qvt.test";
    struct Expected {
        std::string name, image, host, port;
    };
    const std::vector<Expected> routed = {
        {"backend", image(host_.base_api_image, bet), "backend." + domain, "32500"},
        {"frontend", image(host_.base_frontend_image, fet), domain, "32400"},
        {"develop", image(host_.base_api_image, dvt), "develop." + domain, "32100"},
        {"stagingbackend", image(host_.base_api_image, "staging"), "staging." + domain, "32501"},
        {"shopapi", image(host_.base_api_image, "51034"), "shopapi." + domain, "32502"},
    };
    for (const auto& e : routed) {
        const ContainerState c = inspect_container(e.name);
        ASSERT_TRUE(c.exists) << e.name;
        EXPECT_EQ(c.state, "running") << e.name;
        EXPECT_NE(container_status_text(e.name).find("Up"), std::string::npos) << e.name;
        EXPECT_EQ(c.image, e.image);
        EXPECT_EQ(c.labels, routed_labels(e.name, e.host)) << e.name;
        EXPECT_EQ(c.ports, std::vector<std::string>{"127.0.0.1:" + e.port + "->80/tcp"}) << e.name;
        if (e.name != "frontend")
            EXPECT_EQ(c.mounts,
                      std::vector<std::string>{installation_->install() + "/server/" + e.name + "/in.sh:/in.sh"});
        else
            EXPECT_EQ(c.mounts, std::vector<std::string>{});
    }
    const ContainerState proxy = inspect_container("traefik");
    EXPECT_EQ(proxy.state, "running");
    EXPECT_EQ(proxy.image, host_.traefik_image);
    EXPECT_EQ(proxy.labels, std::vector<std::string>{});
    EXPECT_EQ(proxy.ports, (std::vector<std::string>{"127.0.0.1:443->443/tcp", "127.0.0.1:80->80/tcp"}));
    std::vector<std::string> proxy_mounts = {"/var/run/docker.sock:/var/run/docker.sock",
                                             installation_->install() + "/server/dns/update-dns.sh:/dns/update-dns.sh",
                                             "server_acme:/letsencrypt"};
    std::sort(proxy_mounts.begin(), proxy_mounts.end());
    EXPECT_EQ(proxy.mounts, proxy_mounts);

    // The staged package replaced the server folder; the new versions are recorded.
    EXPECT_FALSE(installation_->exists("temp_server"));
    EXPECT_TRUE(installation_->exists("server/server.zip"));
    EXPECT_TRUE(installation_->exists("server/backend/var.env"));
    EXPECT_EQ(installation_->read("versions.json"), offered_versions(host_).dump(4));

    // The aliases went to the sandbox home, never to root's own start-up file.
    EXPECT_NE(read_file(installation_->home() + "/.bashrc").find("alias qvtlogs="), std::string::npos);
    EXPECT_EQ(path_exists("/root/.bashrc") ? read_file("/root/.bashrc") : "", root_bashrc_before);
}

TEST_F(RealHostUpdate, RunKilledWhileTheStackIsDownIsSettledByTheNextConditionalRun) {
    deploy();
    // An rm that kills the run as it removes the staging folder: the new release is
    // in place and the stack is down.
    const std::string bin = installation_->root() + "/bin";
    std::filesystem::create_directories(bin);
    write_file_atomic(bin + "/rm",
                      "#!/bin/sh\ncase \"$2\" in\n  */temp_server) kill -9 $PPID; exit 137;;\nesac\n"
                      "exec /usr/bin/rm \"$@\"\n",
                      0755);
    installation_->put_first_on_path(bin);
    const EntryResult killed = installation_->run_entry({"unconditional"});
    installation_->put_first_on_path("");
    ASSERT_EQ(killed.status, 137) << killed.log;
    for (const auto& name : APP_CONTAINERS) EXPECT_NE(inspect_container(name).state, "running") << name;

    const EntryResult next = installation_->run_entry({"conditional"});
    EXPECT_EQ(next.status, 0) << next.log << next.stderr_text;
    EXPECT_TRUE(has_line(next.log.substr(killed.log.size()),
                         "[T] Settled an interrupted deploy: the new release was completely in place, its versions "
                         "are recorded; starting its stack "))
        << next.log;
    for (const auto& name : APP_CONTAINERS) EXPECT_EQ(inspect_container(name).state, "running") << name;
    EXPECT_FALSE(installation_->exists(".server_swap.json"));
    EXPECT_FALSE(installation_->exists(".server_aside"));
    EXPECT_FALSE(installation_->exists("temp_server"));
    // The release before it is kept, as after any completed deploy.
    EXPECT_TRUE(installation_->exists(".server_previous/compose.yaml"));
}

TEST_F(RealHostUpdate, ConditionalRunWithNothingNewProbesTheRunningStackAndSkipsTheRestart) {
    deploy();
    const auto before = snapshot();
    const std::size_t log_offset = installation_->read("logs.txt").size();
    const std::size_t package_requests = stub_->requests("/replace_container_files").size();

    const EntryResult r = installation_->run_entry({"conditional"});

    ASSERT_EQ(r.status, 0) << r.log;
    const std::string second = r.log.substr(log_offset);
    EXPECT_TRUE(has_line(second, "[T] --> skipping restart ")) << second;
    EXPECT_TRUE(has_line(second, "[T] Process Completed | 0 exceptions logged ")) << second;
    EXPECT_TRUE(lines_starting(second, "[T] docker compose").empty()) << second;
    EXPECT_EQ(stub_->requests("/replace_container_files").size(), package_requests);
    // The probes saw every container "Up": nothing to report.
    EXPECT_TRUE(stub_->requests("/record_error").empty());
    EXPECT_EQ(snapshot(), before);
}

// A stopped container is listed only by `docker ps -a`: the probe has to see its
// "Exited" status for the report to name it.
TEST_F(RealHostUpdate, StoppedFrontendContainerIsReportedWithSeverity4) {
    deploy();
    ASSERT_TRUE(host_command({"docker", "stop", "frontend"}).ok());
    ASSERT_NE(container_status_text("frontend").find("Exited"), std::string::npos);
    const std::size_t log_offset = installation_->read("logs.txt").size();

    const EntryResult r = installation_->run_entry({"conditional"});

    ASSERT_EQ(r.status, 0) << r.log;
    const std::string second = r.log.substr(log_offset);
    EXPECT_TRUE(has_line(second, "[T] --> skipping restart ")) << second;
    EXPECT_TRUE(has_line(second, "[T] frontend container is not running  ")) << second;
    EXPECT_TRUE(has_line(second, "[T] Proccess finished with 1 errors. ")) << second;
    EXPECT_TRUE(has_line(second, "[T] Process Completed | 1 exceptions logged ")) << second;
    const auto reports = stub_->requests("/record_error");
    ASSERT_EQ(reports.size(), 1u);
    json body = json::parse(reports[0].body);
    ASSERT_TRUE(body.contains("error_list"));
    for (auto& entry : body["error_list"]) entry = Sandbox::mask_timestamps(entry.get<std::string>());
    EXPECT_EQ(body, (json{{"number", "4711"},
                          {"apikey", "k-realhost-1"},
                          {"error_list", {"[T] frontend container is not running "}},
                          {"runtime_args", "conditional"},
                          {"severity", "4"}}));
    EXPECT_EQ(inspect_container("backend").state, "running");
}

TEST_F(RealHostUpdate, WrongRegistryPasswordEndsTheRunBeforeTheStackIsTouched) {
    deploy();
    const auto before = snapshot();
    const std::string versions_before = installation_->read("versions.json");
    const std::string server_before = installation_->read("server/compose.yaml");
    const std::string wrong = host_.registry_password + " wrong";
    installation_->write_registry_credentials(host_.registry_user, wrong);
    const std::size_t log_offset = installation_->read("logs.txt").size();

    SecretWatch watch(wrong);
    const EntryResult r = installation_->run_entry({"unconditional"});
    watch.stop();

    EXPECT_EQ(r.status, 1) << r.log;
    const std::string second = r.log.substr(log_offset);
    EXPECT_EQ(lines_starting(second, "[T] error pulling docker images ").size(), 1u) << second;
    EXPECT_TRUE(has_line(second, "[T] Exitting due to previous errors 💔 ")) << second;
    EXPECT_TRUE(lines_starting(second, "[T] docker compose").empty()) << second;
    EXPECT_TRUE(lines_starting(second, "[T] Unable to run docker compose").empty()) << second;
    EXPECT_EQ(watch.leaks(), std::vector<std::string>{});
    EXPECT_EQ(second.find(wrong), std::string::npos);

    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(installation_->read("versions.json"), versions_before);
    EXPECT_EQ(installation_->read("server/compose.yaml"), server_before);
    const auto reports = stub_->requests("/record_error");
    ASSERT_EQ(reports.size(), 1u);
    json body = json::parse(reports[0].body);
    std::vector<std::string> errors;
    for (const auto& entry : body.at("error_list"))
        errors.push_back(Sandbox::mask_timestamps(entry.get<std::string>()));
    EXPECT_EQ(errors, std::vector<std::string>{"[T] error pulling docker images"});
    EXPECT_EQ(body.at("severity"), "0");
}

// The daily clean-up removes the images of the release a deploy left behind; a
// rollback pulls them back from the registry and runs them again, and a second
// rollback returns to the release rolled back from, whose images are still there.
TEST_F(RealHostUpdate, RollbackPullsBackTheImagesTheDailyCleanUpRemovedAndASecondOneReturns) {
    const Release v1 = release("25.1.0", "25.1.1", "25.2.0-dev");
    const Release v2 = release("25.3.0", "25.3.1", "25.4.0-dev");

    stub_->set("/get_versions", {200, v1.versions.dump()});
    deploy();
    expect_running(v1);
    stub_->set("/get_versions", {200, v2.versions.dump()});
    deploy();
    expect_running(v2);

    run_daily_image_cleanup(host_);  // status 1: the running stack's images stay
    for (const auto& name : v1.images) ASSERT_EQ(image_id(name), "") << name << " survived the clean-up";
    for (const auto& name : v2.images) ASSERT_NE(image_id(name), "") << name << " went while in use";

    std::size_t log_offset = installation_->read("logs.txt").size();
    std::size_t registry_offset = file_size_now(host_.registry_log);
    const std::size_t service_requests = stub_->requests().size();
    const EntryResult back = installation_->run_entry({"rollback"});
    ASSERT_EQ(back.status, 0) << back.log << back.stderr_text;
    std::string log = back.log.substr(log_offset);
    // Pulled with the login in a deploy's order (frontend first); the images both
    // releases run (stagingbackend, shopapi) are still on the host.
    std::vector<std::string> pulled;
    for (const std::size_t i : {1, 0, 2})
        pulled.push_back("[T] pulling " + v1.images[i] + ", which is no longer on the host ");
    EXPECT_EQ(lines_starting(log, "[T] pulling "), pulled) << log;
    const std::string registry_part = read_from(host_.registry_log, registry_offset);
    for (const auto& name : v1.images) {
        const std::string path = name.substr(host_.azure_registry.size() + 1);
        const auto colon = path.rfind(':');
        EXPECT_GE(authorized_manifest_requests(registry_part, host_.azure_registry, path.substr(0, colon),
                                               path.substr(colon + 1)),
                  1)
            << name;
    }
    expect_running(v1);
    EXPECT_EQ(stub_->requests().size(), service_requests) << "a rollback talked to the update service";

    log_offset = installation_->read("logs.txt").size();
    registry_offset = file_size_now(host_.registry_log);
    const EntryResult again = installation_->run_entry({"rollback"});
    ASSERT_EQ(again.status, 0) << again.log << again.stderr_text;
    log = again.log.substr(log_offset);
    EXPECT_TRUE(lines_starting(log, "[T] pulling ").empty()) << log;
    EXPECT_TRUE(has_line(log, "[T] Process Completed | 0 exceptions logged ")) << log;
    expect_running(v2);
    EXPECT_EQ(read_from(host_.registry_log, registry_offset).find("/manifests/"), std::string::npos)
        << "the second rollback used the registry";
}

TEST_F(RealHostUpdate, RootCrontabGetsTheJobsOnceAndIsRestoredAfterwards) {
    const std::string foreign = "# kept by the operator\n15 4 * * * /usr/bin/true\n";
    ASSERT_TRUE(host_command({"crontab", "-"}, foreign).ok());

    deploy();

    const std::string p = installation_->install();
    const std::string expected = foreign + "30 23 * * * " + p +
                                 "/linux_updates/update.sh\n"
                                 "@reboot sleep 5m && " +
                                 p +
                                 "/linux_updates/update.sh\n"
                                 "0 */2 * * * " +
                                 p +
                                 "/linux_updates/health_checks.sh\n"
                                 "*/5 * * * * " +
                                 p +
                                 "/linux_updates/check_for_releases.sh\n"
                                 "36 0 * * * " +
                                 p +
                                 "/linux_updates/backup.sh\n"
                                 "3 23 * * 0 cp " +
                                 p + "/logs.txt " + p + "/old-logs.txt && : > " + p +
                                 "/logs.txt\n"
                                 "33 23 * * * docker image rm $(docker image ls -aq)\n"
                                 "\n";
    EXPECT_EQ(RootCrontabGuard::current(), expected);
    // The maintenance scripts the jobs run are in place and executable.
    for (const char* script : {"update.sh", "check_for_releases.sh", "health_checks.sh", "backup.sh"})
        EXPECT_EQ(::access((p + "/linux_updates/" + script).c_str(), X_OK), 0) << script;

    crontab_->restore();
    EXPECT_EQ(RootCrontabGuard::current(), crontab_->saved());
    EXPECT_FALSE(path_exists(host_.crontab_backup));
}


// ---------------------------------------------------------------------------------
// The health gate in rollback mode against the real engine, with a settle window of a
// few seconds from the settings file.
constexpr int GATE_SETTLE_SECONDS = 5;

// How a release fails: its backend's start script ends a few seconds after the start
// (well inside the settle window), or its backend image's HEALTHCHECK fails.
struct FailingRelease {
    const char* name;
    std::string backend_script;        // the package's backend/in.sh; "" keeps it running
    std::string backend_instructions;  // Dockerfile instructions of the backend image
    std::string reason;                // what the gate's error line says of the backend
    std::string health_output;         // the health check's last output, in the run log only
};

void PrintTo(const FailingRelease& release, std::ostream* out) {
    *out << release.name;
}

class RealHostGate : public RealHostUpdate, public testing::WithParamInterface<FailingRelease> {
protected:
    void SetUp() override {
        RealHostUpdate::SetUp();
        if (HasFatalFailure()) return;
        write_file_atomic(installation_->overrides()["SETTINGS_FILE"].get<std::string>(),
                          "# the health gate of the real-host tests\nHEALTH_GATE=rollback\nHEALTH_GATE_SETTLE=" +
                              std::to_string(GATE_SETTLE_SECONDS) + "\nHEALTH_GATE_TIMEOUT=120\n",
                          0600);
        std::filesystem::create_directories(textfile());
    }

    std::string textfile() const { return installation_->overrides()["METRICS_TEXTFILE_DIRECTORY"]; }
    json status() const { return json::parse(installation_->read("status.json")); }
    std::string metrics() const { return read_file(textfile() + "/perform_installation.prom"); }
};

TEST_P(RealHostGate, FailedReleaseIsRolledBackToThePreviousReleaseWhichStays) {
    const FailingRelease& failing = GetParam();
    const Release v1 = release("26.1.0", "26.1.1", "26.2.0-dev");
    const Release v2 = release("26.3.0", "26.3.1", "26.4.0-dev", failing.backend_instructions);

    // A healthy release passes once its containers have run for the settle window.
    stub_->set("/get_versions", {200, v1.versions.dump()});
    deploy();
    expect_running(v1);
    const json passed = status();
    ASSERT_TRUE(passed.contains("last_gate")) << passed.dump(4);
    EXPECT_EQ(passed["last_gate"]["result"], "passed");
    const double healthy_gate = passed["last_gate"]["duration_seconds"];
    // A poll every 1.5 s, and room for a loaded host.
    EXPECT_GE(healthy_gate, GATE_SETTLE_SECONDS);
    EXPECT_LE(healthy_gate, GATE_SETTLE_SECONDS + 20.0);

    stub_->set("/get_versions", {200, v2.versions.dump()});
    stub_->set("/replace_container_files", {200, make_server_package(failing.backend_script), "application/zip"});
    const auto before = snapshot();
    std::size_t log_offset = installation_->read("logs.txt").size();
    const EntryResult failed = installation_->run_entry({"conditional"});

    EXPECT_EQ(failed.status, 1) << failed.log << failed.stderr_text;
    std::string log = failed.log.substr(log_offset);
    const auto gate_lines =
        lines_starting(log, "[T] ERROR: health gate failed: service backend (container backend) " + failing.reason);
    ASSERT_EQ(gate_lines.size(), 1u) << log;
    if (!failing.health_output.empty()) {
        EXPECT_EQ(gate_lines[0].substr(gate_lines[0].size() - failing.health_output.size()), failing.health_output);
        for (const auto& report : stub_->requests("/record_error"))
            EXPECT_EQ(report.body.find(failing.health_output), std::string::npos) << report.body;
        EXPECT_EQ(installation_->read("status.json").find(failing.health_output), std::string::npos);
    }
    EXPECT_TRUE(has_line(log, "[T] The release failed the health gate: rolling back to the kept previous release "))
        << log;
    // The previous release runs again, on its own images, and is the installed one.
    expect_running(v1);
    const auto after = snapshot();
    for (std::size_t i = 0; i < APP_CONTAINERS.size(); ++i) EXPECT_NE(after[i].id, before[i].id) << APP_CONTAINERS[i];
    EXPECT_EQ(stub_->requests("/record_error").size(), 1u);

    const json rolled = status();
    EXPECT_EQ(rolled["last_gate"]["result"], "rolled_back") << rolled.dump(4);
    EXPECT_EQ(rolled["last_gate"]["failing_services"], json::array({"backend"}));
    EXPECT_EQ(rolled["automatic_rollbacks"], 1);
    EXPECT_EQ(rolled["runs"]["conditional"]["exit_status"], 1);
    EXPECT_TRUE(rolled["last_deploy"].contains("rollback_stack_down_seconds")) << rolled.dump(4);
    EXPECT_TRUE(rolled["hold_active"].get<bool>());
    const std::string prom = metrics();
    for (const char* sample : {"\nperform_installation_health_gate_passed 0\n",
                               "\nperform_installation_health_gate_result{result=\"rolled_back\"} 1\n",
                               "\nperform_installation_health_gate_rollbacks_total 1\n"})
        EXPECT_NE(prom.find(sample), std::string::npos) << sample << prom;

    // What an operator weighs: the gate's time beside the stack's down windows.
    std::printf("[ gate     ] %s: healthy release's gate %.3f s (stack down %.3f s); failed release and rollback: "
                "gates %.3f s, stack down %.3f s for the deploy and %.3f s for the rollback\n",
                failing.name, healthy_gate, passed["last_deploy"]["stack_down_seconds"].get<double>(),
                rolled["last_gate"]["duration_seconds"].get<double>(),
                rolled["last_deploy"]["stack_down_seconds"].get<double>(),
                rolled["last_deploy"].value("rollback_stack_down_seconds", 0.0));

    // The next conditional run, offered the failed release again, leaves everything be.
    const auto rolled_back = snapshot();
    log_offset = installation_->read("logs.txt").size();
    const EntryResult next = installation_->run_entry({"conditional"});
    EXPECT_EQ(next.status, 0) << next.log;
    log = next.log.substr(log_offset);
    EXPECT_EQ(lines_starting(log, "[T] --> offered release is on hold since a rollback").size(), 1u) << log;
    EXPECT_TRUE(lines_starting(log, "[T] docker compose").empty()) << log;
    EXPECT_EQ(snapshot(), rolled_back);
    expect_running(v1);
    EXPECT_EQ(status()["last_gate"]["result"], "rolled_back");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RealHostGate,
    testing::Values(FailingRelease{"BackendExits", "#!/bin/sh\nsleep 2\nexit 3\n", "", "exited with code 3", ""},
                    FailingRelease{"HealthcheckFails", "",
                                   "HEALTHCHECK --interval=1s --timeout=5s --retries=1 CMD echo backend not ready; "
                                   "exit 1",
                                   "unhealthy", "backend not ready"}),
    [](const testing::TestParamInfo<FailingRelease>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvt::test
