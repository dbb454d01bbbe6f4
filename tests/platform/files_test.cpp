#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace qvt {
namespace {


namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/qvt-files-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override { fs::remove_all(dir_); }
    static mode_t mode_of(const std::string& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    std::string dir_;
};

TEST_F(FilesTest, AtomicWriteCreatesAndReplacesWithExactlyTheMode) {
    const std::string p = dir_ + "/var.env";
    const mode_t old_umask = ::umask(0077);
    write_file_atomic(p, "A='1'\n", 0644);
    ::umask(old_umask);
    EXPECT_EQ(mode_of(p), 0644u) << "the umask must not narrow the requested mode";

    write_file_atomic(p, "SECRET='x'\n", 0600);  // replacing a wider file narrows it
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_EQ(read_file(p), "SECRET='x'\n");

    write_file_atomic(p, std::string("\0bin\xff", 5), 0600);
    EXPECT_EQ(read_file(p), std::string("\0bin\xff", 5));
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, AtomicWriteIntoAMissingFolderFailsNamingThePath) {
    try {
        write_file_atomic(dir_ + "/missing/compose.yaml", "x", 0600);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("compose.yaml"), std::string::npos);
    }
}

TEST_F(FilesTest, ReadFileOfAMissingFileThrows) { EXPECT_THROW(read_file(dir_ + "/nope"), std::runtime_error); }

TEST_F(FilesTest, WorkingFolderGuardReturnsOnEveryPath) {
    const auto before = fs::current_path();
    {
        WorkingFolderGuard guard(dir_);
        EXPECT_EQ(fs::current_path(), fs::path(dir_));
    }
    EXPECT_EQ(fs::current_path(), before);
    try {
        WorkingFolderGuard guard(dir_);
        throw std::runtime_error("step failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(fs::current_path(), before);
    EXPECT_THROW(WorkingFolderGuard(dir_ + "/missing"), std::runtime_error);
    EXPECT_EQ(fs::current_path(), before);
}

TEST_F(FilesTest, FolderLockIsExclusiveAndReleasedWithItsHolder) {
    {
        FolderLock first;
        ASSERT_TRUE(first.try_lock(dir_));
        FolderLock second;
        EXPECT_FALSE(second.try_lock(dir_));
    }
    FolderLock third;
    EXPECT_TRUE(third.try_lock(dir_));
    FolderLock missing;
    EXPECT_THROW(missing.try_lock(dir_ + "/missing"), std::runtime_error);
}

}  // namespace
}  // namespace qvt
