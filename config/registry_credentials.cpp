#include "config/registry_credentials.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/settings.h"

namespace qvt {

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
