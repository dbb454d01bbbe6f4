#include "config/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "deployment.h"

namespace qvt {

std::string text_form(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', true);
}

Settings Settings::defaults() {
    Settings s;
    s.ALLOWED_API_URLS = {deployment::ALLOWED_API_URL_PRODUCTION, deployment::ALLOWED_API_URL_BETA};
    s.CLOUD_DOMAIN = deployment::CLOUD_DOMAIN;
    s.AZURE_REGISTRY = deployment::AZURE_REGISTRY;
    s.GITLAB_REGISTRY = deployment::GITLAB_REGISTRY;
    s.ACME_EMAIL = deployment::ACME_EMAIL;
    s.BASE_API_IMAGE = s.AZURE_REGISTRY + "/quorvantapi";
    s.BASE_FRONTEND_IMAGE = s.AZURE_REGISTRY + "/quorvant_frontend";
    s.MSSQL_IMAGE = s.GITLAB_REGISTRY + "/quorvant/on-premise-cr/mssql:v1.9";
    s.BACKEND_HOST = "backend.customername." + s.CLOUD_DOMAIN;
    s.FRONTEND_HOST = "customername." + s.CLOUD_DOMAIN;
    s.DEVELOP_HOST = "develop.customername." + s.CLOUD_DOMAIN;
    s.STAGINGBACKEND_HOST = "staging.customername." + s.CLOUD_DOMAIN;
    s.SHOPAPI_HOST = "shopapi.customername." + s.CLOUD_DOMAIN;
    return s;
}

RegistryCredentials read_registry_credentials(const std::string& docker_path) {
    const std::string path = docker_path + "/" + REGISTRY_CREDENTIALS_FILE;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("registry credentials file " + path + " cannot be opened");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("registry credentials file " + path + " cannot be read");
    // A credentials file that others can read has leaked already; refuse to use it
    // so the operator notices instead of deploying with exposed tokens.
    if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid())
        throw std::runtime_error("registry credentials file " + path +
                                 " must belong to this user and be readable by its owner only (mode 0600)");
    std::stringstream buffer;
    buffer << in.rdbuf();
    // The parser's own message quotes the bytes near the fault, which may be a token.
    const Json doc = Json::parse(buffer.str(), nullptr, false);
    if (doc.is_discarded()) throw std::runtime_error("registry credentials file " + path + " is not valid JSON");
    auto field = [&](const char* key) {
        if (!doc.is_object() || !doc.contains(key) || !doc[key].is_string())
            throw std::runtime_error(std::string("registry credentials file lacks the text '") + key + "'");
        return doc[key].get<std::string>();
    };
    return RegistryCredentials{{field("AZURE_USER"), field("AZURE_TOKEN")},
                               {field("GITLAB_USER"), field("GITLAB_TOKEN")}};
}

}  // namespace qvt
