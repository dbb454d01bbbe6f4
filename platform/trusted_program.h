// Programs that root runs on an operator's word (the notification command, the deploy
// hooks) are trusted only as sshd trusts its authorized keys, and stricter: the file
// and every folder above it belong to root and nobody else can write them, and no
// component of the path is a symbolic link. Anyone who could write any of them could
// otherwise have root run what they like.
//
// A folder writable by others is refused even when its sticky bit is set (/tmp):
// the sticky bit stops others from removing or renaming what root put there, but not
// from creating a name root looks up later, so a path below /tmp is never trusted.
//
// The check is made on descriptors, one component after the other from /, without
// following links, and the descriptor of the file checked is the one that runs
// (fexecve): a path exchanged between the check and the start changes nothing.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace qvt {

// Why a program is not trusted; what() names the path and, where it is a folder
// above, that folder.
class UntrustedProgram : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An open, checked program: the descriptor (close-on-exec) stays open as long as the
// object lives.
class TrustedProgram {
public:
    TrustedProgram(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    TrustedProgram(TrustedProgram&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }
    TrustedProgram& operator=(TrustedProgram&&) = delete;
    TrustedProgram(const TrustedProgram&) = delete;
    TrustedProgram& operator=(const TrustedProgram&) = delete;
    ~TrustedProgram();
    const std::string& path() const { return path_; }
    int fd() const { return fd_; }

private:
    std::string path_;
    int fd_ = -1;
};

// Opens the program at the absolute `path` and checks it and every folder above it.
// nullopt when the program itself does not exist (its folders do, and are trusted);
// throws UntrustedProgram otherwise: a relative path, a folder above missing or not
// trusted, a symbolic link anywhere, a file that is not a regular executable file,
// not owned by root, or writable by group or others.
std::optional<TrustedProgram> open_trusted_program(const std::string& path);

}  // namespace qvt
