// The registry logins of the installation: a root-only file read when a pull needs it.
#pragma once

#include <string>

namespace qvt {

// Name of the root-only file in the installation folder that holds the registry
// credentials (a JSON object with AZURE_USER, AZURE_TOKEN, GITLAB_USER, GITLAB_TOKEN).
inline constexpr const char* REGISTRY_CREDENTIALS_FILE = "registry_credentials.json";

struct RegistryLogin {
    std::string user;
    std::string password;
};

struct RegistryCredentials {
    RegistryLogin azure;
    RegistryLogin gitlab;
};

// Reads the credentials file from the installation folder. Refuses (throws) a file
// that is missing, not JSON, lacks a key, or that anyone but its owner may read.
RegistryCredentials read_registry_credentials(const std::string& docker_path);

}  // namespace qvt
