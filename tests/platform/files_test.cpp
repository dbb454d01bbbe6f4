#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>

#include "support/file_tree.h"
#include "support/temporary_mount.h"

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

// A copied tree holds every kind of entry: files and folders are synced, a FIFO is
// never opened (it would wait for a writer), a link is never followed (here to a FIFO
// outside the tree), and what cannot be synced is named.
TEST_F(FilesTest, SyncTreeReachesEveryFileAndFolderAndNeverWaits) {
    fs::create_directories(dir_ + "/tree/a/b");
    fs::create_directories(dir_ + "/tree/empty");
    write_file_atomic(dir_ + "/tree/a/b/file", "content", 0600);
    write_file_atomic(dir_ + "/tree/top", "", 0000);
    ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir_ + "/tree/a/fifo").c_str(), 0600), 0);
    fs::create_symlink(dir_ + "/fifo", dir_ + "/tree/a/link");
    fs::create_symlink("missing", dir_ + "/tree/dangling");
    EXPECT_NO_THROW(sync_tree(dir_ + "/tree"));
    EXPECT_NO_THROW(sync_tree(dir_ + "/tree/a/b/file"));
    EXPECT_NO_THROW(sync_tree(dir_ + "/tree/a/link"));
    EXPECT_NO_THROW(sync_folder(dir_ + "/tree/a"));
    for (const std::string& bad : {dir_ + "/tree/missing", dir_ + "/tree/top"}) {
        try {
            if (bad.back() == 'p')
                sync_folder(bad);  // a file is no folder
            else
                sync_tree(bad);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
        }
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

// Every state file is read through this one reader: whatever stands in the file's
// place, it answers at once, and it never takes more than its limit.
TEST_F(FilesTest, StateFileReaderRefusesAnythingButASmallRegularFile) {
    const std::string path = dir_ + "/.state.json";
    constexpr std::size_t LIMIT = 16;
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::optional<std::string> content;  // what it reads; none: missing or refused
        std::string refusal;                 // the failure text; empty: no failure
    };
    const std::vector<Case> cases = {
        {"missing", [] {}, std::nullopt, ""},
        {"small", [&] { write_file_atomic(path, "{\"a\": 1}", 0600); }, "{\"a\": 1}", ""},
        {"empty", [&] { write_file_atomic(path, "", 0600); }, "", ""},
        {"at the limit", [&] { write_file_atomic(path, std::string(LIMIT, 'x'), 0600); }, std::string(LIMIT, 'x'), ""},
        {"one byte more", [&] { write_file_atomic(path, "SECRET" + std::string(LIMIT, 'S'), 0600); }, std::nullopt,
         ".state.json is larger than 16 bytes"},
        {"100 MiB",
         [&] {
             write_file_atomic(path, "", 0600);
             fs::resize_file(path, 100u << 20);
         },
         std::nullopt, ".state.json is larger than 16 bytes"},
        {"a fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, std::nullopt,
         ".state.json is not a regular file"},
        {"a folder", [&] { fs::create_directories(path + "/x"); }, std::nullopt, ".state.json is not a regular file"},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); }, std::nullopt,
         ".state.json is a symbolic link"},
        {"a link to a small file",
         [&] {
             write_file_atomic(dir_ + "/elsewhere", "{}", 0600);
             fs::create_symlink(dir_ + "/elsewhere", path);
         },
         std::nullopt, ".state.json is a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(path);
        c.plant();
        // A reader that waited (on a FIFO without a writer, on a device) would hang
        // here: it gets ample time, then a writer that lets it go, and fails.
        auto read = std::async(std::launch::async, [&] {
            try {
                return std::pair(read_state_file(path, LIMIT), std::string());
            } catch (const std::runtime_error& e) {
                return std::pair(std::optional<std::string>(), std::string(e.what()));
            }
        });
        if (read.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the reader waited";
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
        const auto [content, refusal] = read.get();
        EXPECT_EQ(content, c.content);
        EXPECT_EQ(refusal, c.refusal);
    }
}

// The limit holds for what is read, not for what the file claims: a /proc file says
// it is empty and is longer than the limit.
TEST_F(FilesTest, StateFileReaderCountsWhatItReadsNotTheSizeTheFileClaims) {
    struct stat st {};
    ASSERT_EQ(::stat("/proc/self/maps", &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(st.st_size, 0);
    try {
        (void)read_state_file("/proc/self/maps", 64);
        ADD_FAILURE() << "read in full";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "maps is larger than 64 bytes");
    }
    EXPECT_FALSE(read_state_file("/proc/self/maps", 1 << 20)->empty());
}

// Counted in blocks of 64 KiB, more than any file system here hands out, so that the
// figures do not depend on where the temporary folder lies.
TEST_F(FilesTest, TreeRoomCountsBlocksAndInodesNotSizes) {
    constexpr uint64_t BLOCK = 64 * 1024;
    const std::string t = dir_ + "/tree";
    fs::create_directories(t + "/small");
    for (int i = 0; i < 300; ++i) std::ofstream(t + "/small/f" + std::to_string(i)) << "x";
    write_file_atomic(t + "/empty", "", 0644);
    write_file_atomic(t + "/two blocks", std::string(BLOCK + 1, 'x'), 0644);
    write_file_atomic(dir_ + "/outside", std::string(4 * BLOCK, 'x'), 0644);
    fs::create_symlink(dir_ + "/outside", t + "/link");  // one inode, its target not followed
    // A sparse file: copied, it may come out whole; counted at its length.
    write_file_atomic(t + "/sparse", "", 0644);
    fs::resize_file(t + "/sparse", 10 * BLOCK);

    const Room room = tree_room(t, BLOCK);
    // Folders tree and small; 300 small files; empty, two blocks, link, sparse.
    EXPECT_EQ(room.inodes, 2u + 300u + 4u);
    EXPECT_EQ(room.bytes, (2 + 300 + 0 + 2 + 1 + 10) * BLOCK);
    // 300 bytes by their sizes, 300 blocks on any file system.
    EXPECT_GE(tree_room(t + "/small", 4096).bytes, 301u * 4096);

    const Room one = tree_room(t + "/two blocks", BLOCK);
    EXPECT_EQ(one.inodes, 1u);
    EXPECT_EQ(one.bytes, 2 * BLOCK);
    const Room none = tree_room(dir_ + "/missing", BLOCK);
    EXPECT_EQ(none.inodes, 0u);
    EXPECT_EQ(none.bytes, 0u);
}

// A rename fails between two mounts even of one device (EXDEV), so the swap copies
// there: a bind mount must not pass for the same place.
TEST_F(FilesTest, SameMountTellsABindMountOfTheSameDeviceApart) {
    if (const std::string why = test::cannot_mount(); !why.empty()) GTEST_SKIP() << why;
    fs::create_directories(dir_ + "/source/inner");
    fs::create_directories(dir_ + "/target");
    fs::create_directories(dir_ + "/plain");
    const test::TemporaryMount bound = test::TemporaryMount::bind(dir_ + "/source", dir_ + "/target");
    ASSERT_TRUE(bound.mounted()) << bound.error();
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat((dir_ + "/plain").c_str(), &a), 0);
    ASSERT_EQ(::stat((dir_ + "/target").c_str(), &b), 0);
    ASSERT_EQ(a.st_dev, b.st_dev) << "not the same device";

    EXPECT_TRUE(same_mount(dir_ + "/plain", dir_ + "/source/inner"));
    EXPECT_FALSE(same_mount(dir_ + "/plain", dir_ + "/target"));
    EXPECT_FALSE(same_mount(dir_ + "/plain", dir_ + "/target/inner"));
    EXPECT_TRUE(same_mount(dir_ + "/target", dir_ + "/target/inner"));
    EXPECT_FALSE(same_mount(dir_ + "/plain", dir_ + "/missing"));
    EXPECT_NE(::rename((dir_ + "/target/inner").c_str(), (dir_ + "/plain/inner").c_str()), 0) << "renamed across";
}

// What a process killed between an AtomicFile's first write and its rename leaves
// is taken away; nothing else is, whatever it is called.
TEST_F(FilesTest, AtomicLeftoversAreRemovedAndNothingElse) {
    // Killed writers, as a kill -9 leaves them: no destructor runs.
    for (const std::string& target : {dir_ + "/compose.yaml", dir_ + "/shopapi/var.env", dir_ + "/a/b/server.zip"}) {
        fs::create_directories(fs::path(target).parent_path());
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            AtomicFile file(target, 0600);
            file.write("SECRET=1\n");
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    std::set<std::string> leftovers;
    for (const auto& [path, content] : test::file_tree(dir_))
        if (path.back() != '/') {
            const std::string name = fs::path(path).filename().string();
            leftovers.insert(name.substr(0, name.rfind(".tmp") + 4));
        }
    ASSERT_EQ(leftovers, (std::set<std::string>{".compose.yaml.tmp", ".var.env.tmp", ".server.zip.tmp"}));
    const std::vector<std::string> others = {
        "compose.yaml", ".keep", "x.tmp1", ".tmp5", ".a.tmpx", "shopapi/.var.env.tmp12a", "shopapi/in.sh"};
    for (const std::string& name : others) write_file_atomic(dir_ + "/" + name, "keep", 0644);
    // An earlier version's downloads named theirs without the number.
    write_file_atomic(dir_ + "/.server.zip.tmp", "half a package", 0600);
    fs::create_directories(dir_ + "/.folder.tmp3");
    fs::create_directories(dir_ + "/far");
    write_file_atomic(dir_ + "/far/.far.tmp9", "not below the folder", 0600);
    fs::create_directory_symlink(dir_ + "/far", dir_ + "/a/through");

    remove_atomic_leftovers(dir_ + "/a");
    EXPECT_TRUE(path_exists(dir_ + "/far/.far.tmp9")) << "followed a link";
    remove_atomic_leftovers(dir_);
    std::set<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(dir_))
        left.insert(entry.path().lexically_relative(dir_).string() +
                    (entry.is_directory() && !entry.is_symlink() ? "/" : ""));
    const std::set<std::string> expected = {"a/",           "a/b/",          "a/through",    "shopapi/",
                                            "far/",         ".folder.tmp3/", "compose.yaml", ".keep",
                                            "x.tmp1",       ".tmp5",         ".a.tmpx",      "shopapi/.var.env.tmp12a",
                                            "shopapi/in.sh"};
    EXPECT_EQ(left, expected);
}

}  // namespace
}  // namespace qvt
