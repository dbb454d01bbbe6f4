#include "support/trusted_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "platform/files.h"
#include "platform/trusted_program.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;

namespace qvt::test {

TrustedFolder::TrustedFolder() {
    std::string templ = std::string(QVT_TEST_BINARY_DIR) + "/trusted-XXXXXX";
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed below " + std::string(QVT_TEST_BINARY_DIR));
    path_ = templ;
    ::chmod(path_.c_str(), 0755);
    // Fails here, naming the reason, when the build folder is somewhere the rule
    // cannot accept (below /tmp, say): every test built on it would fail obscurely.
    try {
        (void)open_trusted_program(path_ + "/probe");
    } catch (const UntrustedProgram& e) {
        fs::remove_all(path_);
        throw std::runtime_error("the build folder cannot hold trusted programs: " + std::string(e.what()));
    }
}

TrustedFolder::~TrustedFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string TrustedFolder::write_program(const std::string& relative, const std::string& content, int mode) const {
    const fs::path target = fs::path(path_) / relative;
    for (fs::path p = target.parent_path(); p.string().size() > path_.size(); p = p.parent_path()) {
        fs::create_directories(p);
        ::chmod(p.c_str(), 0755);
    }
    write_file_atomic(target.string(), content, static_cast<mode_t>(mode));
    ::chmod(target.c_str(), static_cast<mode_t>(mode));
    return target.string();
}

std::string TrustedFolder::copy_recorder(const std::string& relative) const {
    return write_program(relative, read_file(tool_path("recording_stub")));
}

}  // namespace qvt::test
