// A folder the trust rule of programs run as root accepts: below the build folder
// (its ancestors belong to root and nobody else writes them), mode 0755, removed
// with everything in it when the object goes. Never below /tmp: others can write
// /tmp, so nothing below it is trusted.
#pragma once

#include <string>

namespace qvt::test {

class TrustedFolder {
public:
    TrustedFolder();
    ~TrustedFolder();
    TrustedFolder(const TrustedFolder&) = delete;
    TrustedFolder& operator=(const TrustedFolder&) = delete;

    const std::string& path() const { return path_; }
    // Writes an executable (mode 0755 unless given) at `relative`, parents created 0755.
    std::string write_program(const std::string& relative, const std::string& content, int mode = 0755) const;
    // A copy of the recording stand-in at `relative`: it records its calls as the
    // program named like the file, in the sandbox's stand-in folder.
    std::string copy_recorder(const std::string& relative) const;

private:
    std::string path_;
};

}  // namespace qvt::test
