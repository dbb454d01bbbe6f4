// The services of the server stack: one row each, and every per-service list of the
// program is a loop over these rows.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "core/settings.h"

namespace qvt {

enum class Service : size_t { traefik, backend, frontend, develop, stagingbackend, shopapi };
inline constexpr size_t SERVICE_COUNT = 6;

// One value per service, indexed by Service.
template <typename T>
struct PerService {
    std::array<T, SERVICE_COUNT> values{};
    T& operator[](Service s) { return values[static_cast<size_t>(s)]; }
    const T& operator[](Service s) const { return values[static_cast<size_t>(s)]; }
};

// The `enabled` switches of config.json.
using ServiceSwitches = PerService<bool>;

// The variable sets of the server services (TRAEFIK_ENV_VARS, BACKEND_ENV_VARS, ...).
using ServerEnvVars = PerService<EnvVars>;

struct ServiceRow {
    Service id;
    // Container name, compose service key and config.json block.
    const char* name;
    // The folder of the service in the server package (its var.env goes there).
    const char* folder;
    // Its start script in the package, made executable before the swap; null: none.
    const char* start_script;
    // One of the four API services: the same image, variable set shape and compose
    // entry; their env files leave out variables whose value is "None".
    bool api;
    // Label of its ingress port in the port rules' messages; null: not routed.
    const char* port_label;
    // Image of the service: Settings fields of the base and the tag. The proxy's
    // image is fixed (tag null) and never pulled by the deploy.
    std::string Settings::*image;
    std::string Settings::*tag;
    // Member of the versions document that sets the tag on a deploy; null: the tag
    // keeps its built-in default.
    const char* version_key;
    // Public host name, ingress port and node port settings; null for the proxy.
    std::string Settings::*host;
    // The public host name is host_prefix + customer name + "." + CLOUD_DOMAIN.
    const char* host_prefix;
    Json Settings::*ingress_port;
    Json Settings::*nodeport;
    // Built-in node port and whether the block is optional in config.json (an optional
    // block that cannot be read counts as disabled with defaults).
    int default_nodeport;
    bool optional_block;
    // Settings flag that says whether the error report probes the container.
    bool Settings::*probed;
    // Its bit in the severity figure; the probes run in the order of these bits.
    int severity_bit;
    // Position of the image in the deploy's pull sequence; 0: not pulled.
    int pull_rank;
    // Position of the service folder among the package entries that the clean-ups
    // remove (the clean-up lists keep the package's own order).
    int package_rank;
    // Whether the staging clean-up removes the folder before a new package is
    // unpacked. shopapi's folder is deliberately left in the staging folder: the
    // package's extraction replaces its files anyway, and installations rely on a
    // shopapi folder staged by an interrupted run surviving the next one. The server
    // clean-up does take it, so the live stack never keeps a stale shop API.
    bool staging_cleanup;
};

// In deploy order: the compose entries, env files and port rules follow it.
extern const std::array<ServiceRow, SERVICE_COUNT> SERVICES;

const ServiceRow& service_row(Service id);

}  // namespace qvt
