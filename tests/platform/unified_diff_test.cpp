#include "platform/unified_diff.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/files.h"

namespace qvt {
namespace {

TEST(UnifiedDiff, ComparesAFileWithATextThatNeverTouchesTheDisk) {
    char folder_template[] = "/tmp/qvt-diff-XXXXXX";
    const std::string folder = ::mkdtemp(folder_template);
    const std::string old_path = folder + "/old.yaml";
    write_file_atomic(old_path, "a\nb\nc\n", 0600);
    struct Case {
        const char* name;
        std::string path, next, expected;
    } cases[] = {
        {"equal", old_path, "a\nb\nc\n", ""},
        {"one line changed", old_path, "a\nB\nc\n", "--- old\n+++ new\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
        {"no installed file: every line added", folder + "/missing.yaml", "x\n",
         "--- old\n+++ new\n@@ -0,0 +1 @@\n+x\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unified_diff(c.path, c.next, "old", "new", std::nullopt), c.expected);
    }
    EXPECT_EQ(std::filesystem::directory_iterator(folder)->path(), old_path);  // nothing written beside it
    EXPECT_THROW(unified_diff(folder, "x\n", "old", "new", std::nullopt), std::runtime_error);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace qvt
