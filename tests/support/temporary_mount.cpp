#include "support/temporary_mount.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace qvt::test {

TemporaryMount TemporaryMount::tmpfs(const std::string& target, const std::string& options) {
    TemporaryMount m;
    if (::mount("tmpfs", target.c_str(), "tmpfs", 0, options.c_str()) == 0)
        m.target_ = target;
    else
        m.error_ = "cannot mount a tmpfs on " + target + ": " + std::strerror(errno);
    return m;
}

TemporaryMount TemporaryMount::bind(const std::string& source, const std::string& target) {
    TemporaryMount m;
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0)
        m.target_ = target;
    else
        m.error_ = "cannot bind " + source + " to " + target + ": " + std::strerror(errno);
    return m;
}

TemporaryMount::TemporaryMount(TemporaryMount&& other) noexcept
    : target_(std::move(other.target_)), error_(std::move(other.error_)) {
    other.target_.clear();
}

TemporaryMount::~TemporaryMount() {
    if (!target_.empty()) ::umount2(target_.c_str(), MNT_DETACH);
}

std::string cannot_mount() {
    return ::geteuid() == 0 ? std::string() : std::string("mounting needs root");
}

}  // namespace qvt::test
