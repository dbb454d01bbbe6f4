#include "support/deploy_scenario.h"

#include <filesystem>

#include "platform/files.h"

namespace qvt::test {

namespace fs = std::filesystem;

const std::string SCENARIO_NEW_VERSIONS =
    R"({"infrastructure_version": "1.0", "update_client_version": "2.0", "BET": "2025.2", "FET": "2025.1", )"
    R"("DVT": "2025.2-dev"})";
const std::string SCENARIO_INSTALLED_VERSIONS =
    R"({"infrastructure_version": "1.0", "update_client_version": "2.0", "BET": "b1", "FET": "f1", "DVT": "d1"})";

const std::vector<ZipEntry>& scenario_package() {
    static const std::string script = "#!/bin/sh\nexec app\n";
    static const std::vector<ZipEntry> entries = {
        {"backend/in.sh", script},         {"develop/in.sh", script}, {"dns/update-dns.sh", script},
        {"frontend/index.html", "<html>"}, {"letsencrypt/.keep", ""}, {"shopapi/in.sh", script},
        {"stagingbackend/in.sh", script},
    };
    return entries;
}

std::string scenario_package_file(const Sandbox& sb) {
    return sb.root() + "/package.zip";
}

void set_deploy_overrides(Sandbox& sb, const UpdateServiceStub& service) {
    sb.overrides().update(service.overrides());
    sb.overrides()["probe_wait_ms"] = 0;
    sb.overrides()["CLOUD_DOMAIN"] = "cloud.test";
    sb.overrides()["ACME_EMAIL"] = "acme@cloud.test";
    sb.overrides()["AZURE_REGISTRY"] = "reg.test";
    sb.overrides()["BASE_API_IMAGE"] = "reg.test/quorvantapi";
    sb.overrides()["BASE_FRONTEND_IMAGE"] = "reg.test/quorvant_frontend";
}

void set_up_deploy_scenario(Sandbox& sb, UpdateServiceStub& service) {
    set_deploy_overrides(sb, service);
    sb.overrides()["ALLOWED_API_URLS"] = {service.domain()};

    sb.write("versions.json", SCENARIO_INSTALLED_VERSIONS);
    sb.write("config.json",
             R"({"general": {"business_name": "acme", "customer_number": 4711, "apikey": "k-1", )"
             R"("update_url": ")" +
                 service.domain() + R"("},
"containers": {"traefik": {"enabled": true, "log_level": "ERROR", "delay_before_check": 60},
  "backend": {"enabled": true, "nodeport": 32500, "ingress_port": 443},
  "frontend": {"enabled": true, "nodeport": 32400, "ingress_port": 443},
  "develop": {"enabled": false, "nodeport": 32100, "ingress_port": 443},
  "stagingbackend": {"enabled": false, "nodeport": 32501, "ingress_port": 443},
  "shopapi": {"enabled": false, "nodeport": 32502, "ingress_port": 443},
  "mssql": {"enabled": false, "port": 1433, "pid": "Express"}},
"database": {"host": "sql.internal", "port": "1433", "user": "qvt", "password": "pw"}})",
             0600);
    sb.write("registry_credentials.json",
             R"({"AZURE_USER": "puller", "AZURE_TOKEN": "token-xyz", "GITLAB_USER": "g", "GITLAB_TOKEN": "gt"})", 0600);
    sb.write("volumes.json", "{}");
    sb.mkdir("linux_updates");
    sb.write("server/compose.yaml", "old compose");
    sb.write("server/backend/old.txt", "old");
    write_file_atomic(sb.home() + "/.bashrc", "# bashrc\n", 0644);

    const std::string zip = scenario_package_file(sb);
    make_zip(zip, scenario_package());
    const std::string unpacked = sb.root() + "/unpacked";
    for (const ZipEntry& e : scenario_package()) {
        const fs::path p = fs::path(unpacked) / e.name;
        fs::create_directories(p.parent_path());
        write_file_atomic(p.string(), e.content, 0644);
    }

    service.set("/verify_access", {.status = 200, .body = "{}"});
    service.set("/get_versions", {.status = 200, .body = SCENARIO_NEW_VERSIONS});
    service.set("/update_crons", {.status = 200, .body = "#!/bin/sh\n", .content_type = "text/plain"});
    service.set("/record_error", {.status = 200, .body = "{}"});
    service.set("/replace_container_files", {.status = 200, .content_type = "application/zip", .body_file = zip});

    sb.set_rules({StubRule{.program = "docker", .args_prefix = {"ps"}, .stdout_text = "Up 2 minutes\n"},
                  StubRule{.program = "7z", .unpack_from = unpacked}});
}

std::string release_offer(const std::string& release) {
    return R"({"infrastructure_version": "1.0", "update_client_version": "2.0", "BET": "b-)" + release +
           R"(", "FET": "f-)" + release + R"(", "DVT": "d", "update_type": "patch"})";
}

}  // namespace qvt::test
