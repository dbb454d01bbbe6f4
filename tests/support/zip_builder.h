// ZIP archives built in tests, with entry names taken exactly as given (so a test can
// make hostile ones: "../x", absolute names, links).
#pragma once

#include <string>
#include <vector>

namespace qvt::test {

struct ZipEntry {
    std::string name;
    std::string content;  // file content, or the link target for a symlink
    char kind = 'f';      // 'f' file, 'd' folder, 'l' symlink
};

// Writes a ZIP archive at `path` holding exactly these entries, in this order.
// Throws when the archive cannot be written.
void make_zip(const std::string& path, const std::vector<ZipEntry>& entries);

}  // namespace qvt::test
