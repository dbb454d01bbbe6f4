#include "support/file_tree.h"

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

}  // namespace qvt::test
