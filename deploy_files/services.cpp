#include "deploy_files/services.h"

#include <string>
#include <vector>

#include "deploy_files/compose_values.h"

namespace qvt {

namespace {

Json text_list(std::initializer_list<std::string> texts) {
    Json list = Json::array();
    for (const auto& t : texts) list.push_back(t);
    return list;
}

Json network_list(const Settings& settings) { return text_list({compose_text(settings.DOCKER_NETWORK_NAME)}); }

// The eleven labels that route a service through the proxy.
Json routing_labels(const std::string& name, const Json& ingress_port, const std::string& host) {
    const std::string port = text_form(ingress_port);
    const std::string router = name + port;
    const std::string middleware = name + "Header";
    const std::vector<std::string> labels = {
        "traefik.enable=true",
        "traefik.http.routers." + router + ".rule=Host(`" + host + "`)",
        "traefik.http.routers." + router + ".entrypoints=port" + port,
        "traefik.http.routers." + router + ".tls.certresolver=myresolver",
        "traefik.http.routers." + router + ".tls=true",
        "traefik.http.services." + router + ".loadbalancer.server.port=80",
        "traefik.http.routers." + router + ".middlewares=" + middleware,
        "traefik.http.middlewares." + middleware + ".headers.stsSeconds=31536000",
        "traefik.http.middlewares." + middleware + ".headers.stsIncludeSubdomains=true",
        "traefik.http.middlewares." + middleware + ".headers.stsPreload=true",
        "traefik.http.middlewares." + middleware + ".headers.forceSTSHeader=true",
    };
    Json list = Json::array();
    for (const auto& label : labels) list.push_back(compose_marked(label));
    return list;
}

}  // namespace

Json get_api_attributes(const Settings& st, const ServiceRow& row, Json doc) {
    const std::string name = row.name;
    Json entry = Json::object();
    entry["container_name"] = compose_text(name);
    entry["image"] = compose_text(st.*row.image + ":" + st.*row.tag);
    entry["env_file"] = text_list({"./" + name + "/var.env"});
    // A fresh list: the installation's mounts are appended, never changed.
    Json volumes = text_list({"./" + name + "/in.sh:/in.sh"});
    for (const auto& mount : st.CONTAINER_VOLUMES) volumes.push_back(compose_text(mount));
    entry["volumes"] = std::move(volumes);
    entry["entrypoint"] = "/bin/bash /in.sh";
    entry["labels"] = routing_labels(name, st.*row.ingress_port, st.*row.host);
    entry["ports"] = text_list({compose_text(text_form(st.*row.nodeport) + ":80")});
    entry["networks"] = network_list(st);
    doc["services"][name] = std::move(entry);
    return doc;
}

Json get_traefik_attributes(const Settings& st, Json current_json) {
    Json entry = Json::object();
    entry["container_name"] = "traefik";
    entry["image"] = compose_text(st.TRAEFIK_IMAGE);
    entry["volumes"] = text_list({compose_marked("/var/run/docker.sock:/var/run/docker.sock:ro"), "acme:/letsencrypt",
                                  compose_marked("./dns/update-dns.sh:/dns/update-dns.sh")});
    Json environment = Json::object();
    environment["EXEC_PATH"] = "/dns/update-dns.sh";
    entry["environment"] = std::move(environment);

    std::vector<std::string> flags = {
        "--log.level=" + text_form(st.TRAEFIK_LOG_LEVEL),
        "--providers.docker=true",
        "--providers.docker.exposedbydefault=true",
        "--certificatesresolvers.myresolver.acme.dnschallenge=true",
        "--certificatesresolvers.myresolver.acme.dnschallenge.propagation.delayBeforeChecks=" +
            text_form(st.TRAEFIK_DELAY_BEFORE_CHECK),
        "--certificatesresolvers.myresolver.acme.email=" + st.ACME_EMAIL,
        "--certificatesresolvers.myresolver.acme.storage=/letsencrypt/acme.json",
        "--certificatesresolvers.myresolver.acme.dnschallenge.provider=exec",
    };
    std::vector<std::string> ports;
    // All five ingress ports count, whether their services are enabled or not.
    std::vector<std::string> ingress;
    for (const ServiceRow& row : SERVICES)
        if (row.ingress_port) ingress.push_back(text_form(st.*row.ingress_port));
    int on_443 = 0;
    for (const auto& p : ingress) on_443 += p == "443" ? 1 : 0;
    if (on_443 > 0) {
        ports = {"80:80", "443:443"};
        flags.push_back("--entrypoints.port80.address=:80");
        flags.push_back("--entrypoints.port443.address=:443");
        if (on_443 < 5) {
            flags.push_back("--entrypoints.port80.http.redirections.entrypoint.to=port443");
            flags.push_back("--entrypoints.port80.http.redirections.entrypoint.scheme=https");
        }
    }
    for (const auto& p : ingress) {
        if (p == "443") continue;
        ports.push_back(p + ":" + p);
        flags.push_back("--entrypoints.port" + p + ".address=:" + p);
    }
    Json command = Json::array();
    for (const auto& f : flags) command.push_back(compose_marked(f));
    entry["command"] = std::move(command);
    Json published = Json::array();
    for (const auto& p : ports) published.push_back(compose_marked(p));
    entry["ports"] = std::move(published);
    entry["env_file"] = text_list({"./dns/var.env"});
    entry["networks"] = network_list(st);

    current_json["services"]["traefik"] = std::move(entry);
    // The empty text comes out as "acme: ", a named volume without options.
    current_json["volumes"]["acme"] = "";
    return current_json;
}

Json get_frontend_attributes(const Settings& st, Json current_json) {
    Json entry = Json::object();
    entry["container_name"] = "frontend";
    entry["image"] = compose_text(st.BASE_FRONTEND_IMAGE + ":" + st.FRONTEND_TAG);
    entry["env_file"] = text_list({"./frontend/var.env"});
    entry["labels"] = routing_labels("frontend", st.FRONTEND_INGRESS_PORT, st.FRONTEND_HOST);
    entry["ports"] = text_list({compose_text(text_form(st.FRONTEND_NODEPORT) + ":80")});
    entry["networks"] = network_list(st);
    current_json["services"]["frontend"] = std::move(entry);
    return current_json;
}

Json get_mssql_attributes(const Settings& st, Json current_json) {
    Json entry = Json::object();
    entry["container_name"] = "mssql";
    entry["image"] = compose_text(st.MSSQL_IMAGE);
    entry["env_file"] = text_list({"./mssql/var.env"});
    entry["ports"] = text_list({compose_text(std::to_string(st.MSSQL_PORT) + ":1433")});
    entry["restart"] = "unless-stopped";
    entry["networks"] = network_list(st);
    entry["volumes"] = text_list({compose_text(text_form(st.DATABASE_DATA_PATH) + ":/var/opt/mssql/data"),
                                  compose_text(text_form(st.DATABASE_BACKUP_PATH) + ":/var/opt/mssql/backup"),
                                  compose_text(text_form(st.DATABASE_TRANSLOGS_PATH) + ":/var/opt/mssql/translogs")});
    current_json["services"]["mssql"] = std::move(entry);
    return current_json;
}

Json get_service_attributes(const Settings& settings, const ServiceRow& row, Json current_json) {
    if (row.id == Service::traefik) return get_traefik_attributes(settings, std::move(current_json));
    if (row.id == Service::frontend) return get_frontend_attributes(settings, std::move(current_json));
    return get_api_attributes(settings, row, std::move(current_json));
}

}  // namespace qvt
