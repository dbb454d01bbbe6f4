// A mount for the length of a test: a small tmpfs (to run out of blocks or inodes on
// purpose) or a bind mount. Mounting needs root; a test skips where it cannot mount.
#pragma once

#include <string>

namespace qvt::test {

class TemporaryMount {
public:
    // Mounts a tmpfs with `options` ("size=8m,nr_inodes=500") on the folder `target`.
    static TemporaryMount tmpfs(const std::string& target, const std::string& options);
    // Mounts the folder `source` on the folder `target` as well.
    static TemporaryMount bind(const std::string& source, const std::string& target);

    TemporaryMount(TemporaryMount&& other) noexcept;
    TemporaryMount& operator=(TemporaryMount&&) = delete;
    TemporaryMount(const TemporaryMount&) = delete;
    TemporaryMount& operator=(const TemporaryMount&) = delete;
    // Unmounts (lazily: an open file of a killed run does not keep it).
    ~TemporaryMount();

    bool mounted() const { return !target_.empty(); }
    // Why it could not mount, when it could not.
    const std::string& error() const { return error_; }

private:
    TemporaryMount() = default;
    std::string target_;
    std::string error_;
};

// Why this process cannot mount (not root); empty when it can try.
std::string cannot_mount();

}  // namespace qvt::test
