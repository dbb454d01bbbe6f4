#include "config/registry_credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "config/json_text.h"
#include "core/settings.h"
#include "platform/fd_io.h"

namespace qvt {

RegistryCredentials read_registry_credentials(const std::string& docker_path) {
    const std::string path = docker_path + "/" + REGISTRY_CREDENTIALS_FILE;
    // The checks look at the file that was opened, not at the path again, so the file
    // cannot be swapped between check and read. O_NONBLOCK: a FIFO put in its place
    // must not hang the run before it is refused as not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw std::runtime_error("registry credentials file " + path + " cannot be opened");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::runtime_error("registry credentials file " + path + " cannot be read");
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("registry credentials file " + path + " is not a regular file");
    // A credentials file that others can read has leaked already; refuse to use it
    // so the operator notices instead of deploying with exposed tokens.
    if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid())
        throw std::runtime_error("registry credentials file " + path +
                                 " must belong to this user and be readable by its owner only (mode 0600)");
    std::string text;
    if (!read_all(fd, text)) throw std::runtime_error("registry credentials file " + path + " cannot be read");
    Json doc;
    try {
        doc = parse_json_limited(text, "registry credentials file " + path);
    } catch (const Json::exception&) {
        // The parser's own messages quote the bytes near the fault, which may be a token.
        throw std::runtime_error("registry credentials file " + path + " is not valid JSON");
    }
    auto field = [&](const char* key) {
        if (!doc.is_object() || !doc.contains(key) || !doc[key].is_string())
            throw std::runtime_error(std::string("registry credentials file lacks the text '") + key + "'");
        return doc[key].get<std::string>();
    };
    return RegistryCredentials{{field("AZURE_USER"), field("AZURE_TOKEN")},
                               {field("GITLAB_USER"), field("GITLAB_TOKEN")}};
}

}  // namespace qvt
