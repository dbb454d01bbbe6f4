// The program a power-cut test cuts: replaces a file as the product's state files are
// replaced (write_file_atomic), or, with --no-fsync, the same way without the fsync of
// the new file's data, to show that the power-cut file system catches that gap.
// Usage: atomic_write [--no-fsync] PATH CONTENT
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "platform/files.h"

namespace {

int fail(const char* what, const std::string& path) {
    std::fprintf(stderr, "atomic_write: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    return 1;
}

int write_without_fsync(const std::string& path, const std::string& content) {
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail("cannot create", temp);
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        return fail("cannot write", temp);
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail("cannot rename", temp);
    const std::string folder = path.substr(0, path.rfind('/'));
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || ::fsync(dfd) != 0) return fail("cannot sync", folder);
    ::close(dfd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool no_fsync = argc == 4 && std::string(argv[1]) == "--no-fsync";
    if (argc != 3 && !no_fsync) {
        std::fprintf(stderr, "usage: atomic_write [--no-fsync] PATH CONTENT\n");
        return 2;
    }
    const std::string path = argv[argc - 2];
    const std::string content = argv[argc - 1];
    if (no_fsync) return write_without_fsync(path, content);
    try {
        qvt::write_file_atomic(path, content, 0644);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "atomic_write: %s\n", e.what());
        return 1;
    }
    return 0;
}
