#include "support/file_tree.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "platform/files.h"

namespace qvt::test {

namespace fs = std::filesystem;

std::map<std::string, std::string> file_tree(const std::string& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(fs::symlink_status(root))) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        if (e.is_symlink())
            out[rel] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_directory())
            out[rel + "/"] = "";
        else
            out[rel] = read_file(e.path().string());
    }
    return out;
}

std::map<std::string, std::string> file_tree_with_modes(const std::string& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(fs::symlink_status(root))) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = e.path().lexically_relative(root).string();  // relative() follows links
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        if (S_ISLNK(st.st_mode))
            out[rel] = "-> " + fs::read_symlink(e.path()).string();
        else if (S_ISDIR(st.st_mode))
            out[rel + "/"] = mode;
        else
            out[rel] = std::string(mode) + " " + read_file(e.path().string());
    }
    return out;
}

}  // namespace qvt::test
