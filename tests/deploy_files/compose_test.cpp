#include "deploy_files/compose.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "config/network_volumes.h"
#include "platform/files.h"
#include "run/exits.h"
#include "support/log_capture.h"
#include "support/run_steps.h"
#include "support/sandbox.h"

namespace qvt {
namespace {

using namespace test;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string with_constants(const Run& run, std::string text) {
    text = replace_all(text, "{CLOUD_DOMAIN}", run.settings.CLOUD_DOMAIN);
    text = replace_all(text, "{AZURE_REGISTRY}", run.settings.AZURE_REGISTRY);
    text = replace_all(text, "{GITLAB_REGISTRY}", run.settings.GITLAB_REGISTRY);
    return replace_all(text, "{ACME_EMAIL}", run.settings.ACME_EMAIL);
}

std::string labels(const std::string& name, const std::string& port, const std::string& host) {
    const std::string r = name + port, m = name + "Header";
    return "    labels:\n"
           "    - \"traefik.enable=true\"\n"
           "    - \"traefik.http.routers." + r + ".rule=Host(`" + host + "`)\"\n"
           "    - \"traefik.http.routers." + r + ".entrypoints=port" + port + "\"\n"
           "    - \"traefik.http.routers." + r + ".tls.certresolver=myresolver\"\n"
           "    - \"traefik.http.routers." + r + ".tls=true\"\n"
           "    - \"traefik.http.services." + r + ".loadbalancer.server.port=80\"\n"
           "    - \"traefik.http.routers." + r + ".middlewares=" + m + "\"\n"
           "    - \"traefik.http.middlewares." + m + ".headers.stsSeconds=31536000\"\n"
           "    - \"traefik.http.middlewares." + m + ".headers.stsIncludeSubdomains=true\"\n"
           "    - \"traefik.http.middlewares." + m + ".headers.stsPreload=true\"\n"
           "    - \"traefik.http.middlewares." + m + ".headers.forceSTSHeader=true\"\n";
}

const std::string kTraefikHead =
    "  traefik:\n"
    "    command:\n"
    "    - \"--log.level=ERROR\"\n"
    "    - \"--providers.docker=true\"\n"
    "    - \"--providers.docker.exposedbydefault=true\"\n"
    "    - \"--certificatesresolvers.myresolver.acme.dnschallenge=true\"\n"
    "    - \"--certificatesresolvers.myresolver.acme.dnschallenge.propagation.delayBeforeChecks=60\"\n"
    "    - \"--certificatesresolvers.myresolver.acme.email={ACME_EMAIL}\"\n"
    "    - \"--certificatesresolvers.myresolver.acme.storage=/letsencrypt/acme.json\"\n"
    "    - \"--certificatesresolvers.myresolver.acme.dnschallenge.provider=exec\"\n"
    "    - \"--entrypoints.port80.address=:80\"\n"
    "    - \"--entrypoints.port443.address=:443\"\n";

const std::string kTraefikTail =
    "    container_name: traefik\n"
    "    env_file:\n"
    "    - ./dns/var.env\n"
    "    environment:\n"
    "      EXEC_PATH: /dns/update-dns.sh\n"
    "    image: traefik:v3.6.2\n"
    "    networks:\n"
    "    - quorvant_network\n"
    "    ports:\n"
    "    - \"80:80\"\n"
    "    - \"443:443\"\n";

const std::string kTraefikVolumes =
    "    volumes:\n"
    "    - \"/var/run/docker.sock:/var/run/docker.sock:ro\"\n"
    "    - acme:/letsencrypt\n"
    "    - \"./dns/update-dns.sh:/dns/update-dns.sh\"\n";

std::string server_sample() {
    return "networks:\n"
           "  quorvant_network:\n"
           "    external: true\n"
           "services:\n"
           "  backend:\n"
           "    container_name: backend\n"
           "    entrypoint: /bin/bash /in.sh\n"
           "    env_file:\n"
           "    - ./backend/var.env\n"
           "    image: {AZURE_REGISTRY}/quorvantapi:prod\n" +
           labels("backend", "443", "backend.customername.{CLOUD_DOMAIN}") +
           "    networks:\n"
           "    - quorvant_network\n"
           "    ports:\n"
           "    - 32500:80\n"
           "    volumes:\n"
           "    - ./backend/in.sh:/in.sh\n"
           "  frontend:\n"
           "    container_name: frontend\n"
           "    env_file:\n"
           "    - ./frontend/var.env\n"
           "    image: {AZURE_REGISTRY}/quorvant_frontend:prod\n" +
           labels("frontend", "443", "customername.{CLOUD_DOMAIN}") +
           "    networks:\n"
           "    - quorvant_network\n"
           "    ports:\n"
           "    - 32400:80\n" +
           kTraefikHead + kTraefikTail + kTraefikVolumes +
           "volumes:\n"
           "  acme: \n";
}

const std::string kProtectedSample =
    "networks:\n"
    "  quorvant_network:\n"
    "    external: true\n"
    "services:\n"
    "  mssql:\n"
    "    container_name: mssql\n"
    "    env_file:\n"
    "    - ./mssql/var.env\n"
    "    image: {GITLAB_REGISTRY}/quorvant/on-premise-cr/mssql:v1.9\n"
    "    networks:\n"
    "    - quorvant_network\n"
    "    ports:\n"
    "    - 1433:1433\n"
    "    restart: unless-stopped\n"
    "    volumes:\n"
    "    - /mnt/database/data:/var/opt/mssql/data\n"
    "    - /mnt/database/backup:/var/opt/mssql/backup\n"
    "    - /mnt/database/translogs:/var/opt/mssql/translogs\n";

// What docker-compose (v1, no engine needed) makes of a compose text: its `config`
// output as JSON (the real /usr/bin/docker-compose, not the sandbox stand-in), with compose's "$$" read back as "$". Every env file it names exists.
nlohmann::json compose_config(const test::Sandbox& sb, const std::string& text) {
    const std::string dir = sb.root() + "/stack";
    std::filesystem::create_directories(dir);
    for (const char* s : {"dns", "backend", "frontend", "develop", "stagingbackend", "shopapi", "mssql"}) {
        std::filesystem::create_directories(dir + "/" + s);
        std::ofstream(dir + "/" + s + "/var.env") << "X='1'\n";
    }
    write_file_atomic(dir + "/compose.yaml", text, 0600);
    const std::string cmd = "cd " + dir +
                            " && /usr/bin/docker-compose -f compose.yaml config 2>/dev/null | /usr/bin/python3 -c "
                            "'import sys,yaml,json\n"
                            "def u(v):\n"
                            "  if isinstance(v,dict): return {k:u(x) for k,x in v.items()}\n"
                            "  if isinstance(v,list): return [u(x) for x in v]\n"
                            "  if isinstance(v,str): return v.replace(\"$$\",\"$\")\n"
                            "  return v\n"
                            "print(json.dumps(u(yaml.safe_load(sys.stdin))))'";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    const int rc = ::pclose(pipe);
    if (rc != 0 || out.empty()) throw std::runtime_error("docker-compose config refused:\n" + text);
    return nlohmann::json::parse(out);
}

class ComposeTest : public ::testing::Test {
protected:
    test::Sandbox sb_;
    test::LoggedRun logged_{sb_};
    qvt::Run& run_ = logged_.run;
};

TEST_F(ComposeTest, ServerSampleByteForByteAndAcceptedByCompose) {
    const std::string text = generate_server_compose(run_, true, true, true, false, false, false);
    EXPECT_EQ(text, with_constants(run_, server_sample()));
    EXPECT_EQ(run_.settings.VOLUME_DEFINITIONS, Json::parse(R"({"acme": ""})"));
    const auto config = compose_config(sb_, text);
    EXPECT_EQ(config["services"]["backend"]["labels"]["traefik.http.routers.backend443.rule"],
              "Host(`backend.customername." + run_.settings.CLOUD_DOMAIN + "`)");
    EXPECT_EQ(config["services"]["traefik"]["command"].size(), 10u);
}

TEST_F(ComposeTest, ProxySampleWithTwoOtherPorts) {
    run_.settings.BACKEND_INGRESS_PORT = 4000;
    run_.settings.DEVELOP_INGRESS_PORT = 4001;
    const std::string text = generate_server_compose(run_, true, false, false, false, false, false);
    const std::string expected = "networks:\n  quorvant_network:\n    external: true\nservices:\n" + kTraefikHead +
                                 "    - \"--entrypoints.port80.http.redirections.entrypoint.to=port443\"\n"
                                 "    - \"--entrypoints.port80.http.redirections.entrypoint.scheme=https\"\n"
                                 "    - \"--entrypoints.port4000.address=:4000\"\n"
                                 "    - \"--entrypoints.port4001.address=:4001\"\n" +
                                 kTraefikTail + "    - \"4000:4000\"\n    - \"4001:4001\"\n" + kTraefikVolumes +
                                 "volumes:\n  acme: \n";
    EXPECT_EQ(text, with_constants(run_, expected));
    compose_config(sb_, text);
}

TEST_F(ComposeTest, PortVariantsGiveTheFlagAndPortCounts) {
    struct Case {
        std::vector<int> ports;  // backend, frontend, develop, stagingbackend, shopapi
        size_t flags;
        std::vector<std::string> published;
        std::string last_flag;
    } cases[] = {
        {{443, 443, 443, 443, 443}, 10, {"80:80", "443:443"}, "--entrypoints.port443.address=:443"},
        {{443, 4500, 443, 443, 443}, 13, {"80:80", "443:443", "4500:4500"}, "--entrypoints.port4500.address=:4500"},
        {{4000, 4001, 4002, 4003, 4004}, 13, {"4000:4000", "4001:4001", "4002:4002", "4003:4003", "4004:4004"},
         "--entrypoints.port4004.address=:4004"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags + c.ports[0]);
        qvt::Run run;
        run.log.fd = run_.log.fd;
        run.settings.BACKEND_INGRESS_PORT = c.ports[0];
        run.settings.FRONTEND_INGRESS_PORT = c.ports[1];
        run.settings.DEVELOP_INGRESS_PORT = c.ports[2];
        run.settings.STAGINGBACKEND_INGRESS_PORT = c.ports[3];
        run.settings.SHOPAPI_INGRESS_PORT = c.ports[4];
        // stagingbackend and shopapi disabled: their ports count all the same.
        const auto config = compose_config(sb_, generate_server_compose(run, true, true, true, true, false, false));
        const auto& traefik = config["services"]["traefik"];
        ASSERT_EQ(traefik["command"].size(), c.flags);
        EXPECT_EQ(traefik["command"].back(), c.last_flag);
        std::vector<std::string> published;
        for (const auto& p : traefik["ports"])
            published.push_back(std::to_string(p["published"].get<int>()) + ":" + std::to_string(p["target"].get<int>()));
        EXPECT_EQ(published, c.published);
        EXPECT_EQ(config["services"]["backend"]["labels"]["traefik.http.routers.backend" + std::to_string(c.ports[0]) +
                                                           ".entrypoints"],
                  "port" + std::to_string(c.ports[0]));
    }
}

TEST_F(ComposeTest, ProtectedSampleAndItsEnvFile) {
    run_.settings.DATABASE_DATA_PATH = "/mnt/database/data";
    run_.settings.DATABASE_BACKUP_PATH = "/mnt/database/backup";
    run_.settings.DATABASE_TRANSLOGS_PATH = "/mnt/database/translogs";
    run_.MSSQL_ENV_VARS = {{"ACCEPT_EULA", "Y"}};
    const std::string text = generate_protected_compose(run_, true);
    EXPECT_EQ(text, with_constants(run_, kProtectedSample));
    EXPECT_EQ(sb_.read("protected/mssql/var.env"), "ACCEPT_EULA='Y'\n");
    compose_config(sb_, text);
}

TEST_F(ComposeTest, NothingEnabledOrDatabaseOffTakeTheErrorExit) {
    try {
        generate_server_compose(run_, false, false, false, false, false, false);
        FAIL() << "returned";
    } catch (const RunExit& e) {
        EXPECT_EQ(e.status, 1);
    }
    try {
        generate_protected_compose(run_, false);
        FAIL() << "returned";
    } catch (const RunExit& e) {
        EXPECT_EQ(e.status, 1);
    }
    EXPECT_FALSE(sb_.exists("protected"));
    EXPECT_EQ(logged_.lines(), (std::vector<std::string>{
                                   "[T] ERROR: You have less than 1 activated container, cannot Generate a valid "
                                   "compose file ",
                                   "[T] Exitting due to previous errors 💔 ",
                                   "[T] ERROR: MSSQL is disabled, cannot generate a compose file for it. ",
                                   "[T] Exitting due to previous errors 💔 ",
                               }));
    // Both messages are info lines despite their wording.
    EXPECT_TRUE(run_.log.ERROR_LIST.empty());
}

// A share password whose quotes sit where the options text is folded in the compose
// file but not where the carrier would have tried it alone: it still reads back as given.
TEST_F(ComposeTest, SharePasswordReadsBackWhereverTheFoldFalls) {
    for (const size_t xs : {37u, 38u, 39u, 40u, 41u}) {
        const std::string password = "S3cure" + std::string(xs, 'x') + "\u00e4yyyy\"'z";
        SCOPED_TRACE(password);
        test::Sandbox sb;
        test::LoggedRun logged{sb};
        Json volumes = Json::object();
        volumes["shares"] = {{"ENABLED", true},
                             {"MOUNT_TYPE", "cifs"},
                             {"EXTERNAL_PATH", ""},
                             {"WINDOWS_HOST", "srv"},
                             {"FOLDER_NAME", "share"},
                             {"WINDOWS_USERNAME", "u"},
                             {"WINDOWS_PASSWORD", password},
                             {"USERNAME_DOMAIN", ""}};
        apply_volumes_config(logged.run, volumes);
        const std::string text = generate_server_compose(logged.run, true, true, false, false, false, false);
        const auto config = compose_config(sb, text);
        EXPECT_EQ(config["volumes"]["shares"]["driver_opts"]["o"],
                  "username=u,password=" + password + ",vers=3.0,file_mode=0777,dir_mode=0777,nobrl")
            << text;
    }
}

TEST_F(ComposeTest, VolumesAndOddValuesReachComposeUnchanged) {
    // Odd but legal installation values: a password with $ and quotes, a share path
    // with spaces and umlauts past the width, a customer host with spaces.
    const std::string password = "p$w'\"x\\y";
    apply_volumes_config(run_, Json::parse(R"({
        "shares": {"ENABLED": true, "MOUNT_TYPE": "cifs", "EXTERNAL_PATH": "", "WINDOWS_HOST": "srv",
                   "FOLDER_NAME": "Gro\u00dfe Ablage mit einem sehr langen Namen der \u00fcber die Breite geht ok",
                   "WINDOWS_USERNAME": "u", "WINDOWS_PASSWORD": "p$w'\"x\\y", "USERNAME_DOMAIN": "",
                   "WINDOWS_PATH": "\\\\srv\\work", "DIRECTORY_TYPE": "work"},
        "Archive": {"ENABLED": true, "MOUNT_TYPE": "external", "EXTERNAL_PATH": "/mnt/arch ive'",
                    "INTERNAL_PATH": "/app/archive"}})"));
    run_.settings.BACKEND_HOST = "backend.customer name with spaces that goes on and on." + run_.settings.CLOUD_DOMAIN;
    run_.settings.BACKEND_TAG = "\"v1\"";
    const std::string text = generate_server_compose(run_, true, true, true, false, false, false);
    // Volume names sorted by code point around the proxy's own; the external volume has no definition.
    EXPECT_TRUE(text.find("\nvolumes:\n  acme: \n  shares:\n    driver_opts:\n") != std::string::npos) << text;
    const auto config = compose_config(sb_, text);
    EXPECT_EQ(config["volumes"]["shares"]["driver_opts"]["o"],
              "username=u,password=" + password + ",vers=3.0,file_mode=0777,dir_mode=0777,nobrl");
    EXPECT_EQ(config["volumes"]["shares"]["driver_opts"]["device"],
              "//srv/Gro\u00dfe Ablage mit einem sehr langen Namen der \u00fcber die Breite geht ok");
    EXPECT_EQ(config["services"]["backend"]["labels"]["traefik.http.routers.backend443.rule"],
              "Host(`" + run_.settings.BACKEND_HOST + "`)");
    EXPECT_EQ(config["services"]["backend"]["image"], run_.settings.AZURE_REGISTRY + "/quorvantapi:\"v1\"");
    const auto& volumes = config["services"]["backend"]["volumes"];
    ASSERT_EQ(volumes.size(), 3u);
    EXPECT_EQ(volumes[0], sb_.root() + "/stack/backend/in.sh:/in.sh:rw");
    EXPECT_EQ(volumes[1], "shares:/app/network_volumes/shares:rw");
    EXPECT_EQ(volumes[2], "/mnt/arch ive':/app/archive:rw");
    EXPECT_FALSE(config["services"]["frontend"].contains("volumes"));
    // The installation's own record is unchanged but for the proxy's volume.
    EXPECT_EQ(run_.settings.VOLUME_DEFINITIONS["shares"]["driver_opts"]["o"],
              "username=u,password=" + password + ",vers=3.0,file_mode=0777,dir_mode=0777,nobrl");
    EXPECT_EQ(run_.settings.CONTAINER_VOLUMES,
              (std::vector<std::string>{"shares:/app/network_volumes/shares", "/mnt/arch ive':/app/archive"}));
}

TEST_F(ComposeTest, ProxyOffWithoutVolumesEndsWithEmptyMapping) {
    const std::string text = generate_server_compose(run_, false, false, true, false, false, false);
    EXPECT_TRUE(text.ends_with("\nvolumes: {}\n")) << text;
    EXPECT_EQ(text, generate_server_compose(run_, false, false, true, false, false, false));
    compose_config(sb_, text);
}

}  // namespace
}  // namespace qvt
