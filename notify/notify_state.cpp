#include "notify/notify_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "platform/fd_io.h"
#include "platform/files.h"

namespace qvt {

NotifyMemory read_notify_memory(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        throw std::runtime_error("the notification state cannot be opened");
    }
    struct stat st {};
    std::string text;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool small = regular && static_cast<std::uint64_t>(st.st_size) <= NOTIFY_STATE_MAX_BYTES;
    const bool read = small && read_all(fd, text);
    ::close(fd);
    if (!regular) throw std::runtime_error("the notification state is not a regular file");
    if (!small || text.size() > NOTIFY_STATE_MAX_BYTES)
        throw std::runtime_error("the notification state is larger than " + std::to_string(NOTIFY_STATE_MAX_BYTES) +
                                 " bytes");
    if (!read) throw std::runtime_error("the notification state cannot be read");
    Json value;
    try {
        value = Json::parse(text, nullptr, true, false);
    } catch (const Json::parse_error&) {
        throw std::runtime_error("the notification state is not JSON");
    }
    return notify_memory_from_json(value);
}

void write_notify_memory(const std::string& path, const NotifyMemory& memory) {
    write_file_atomic(path, notify_memory_text(memory), 0600);
}

}  // namespace qvt
