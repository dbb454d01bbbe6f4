// The power-cut file system itself: what survives a cut under each model, the cut's
// kill of the program, the operation log, nested mounts, and write_file_atomic cut
// after every one of its operations.
#include "support/powercut/powercut_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "support/sandbox.h"

namespace qvt::test::powercut {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

// Every entry below `root`: folders "name/" -> "0755", files "0644 content", links
// "-> target". Modes are part of what a cut may keep or lose.
Tree tree(const std::string& root) {
    Tree out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        if (S_ISLNK(st.st_mode))
            out[rel] = "-> " + fs::read_symlink(e.path()).string();
        else if (S_ISDIR(st.st_mode))
            out[rel + "/"] = mode;
        else
            out[rel] = std::string(mode) + " " + read_file(e.path());
    }
    return out;
}

void write_to(const std::string& path, const std::string& content, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size())) << path;
    ASSERT_EQ(::close(fd), 0);
}

// fsync of a file or a folder.
void sync_path(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    EXPECT_EQ(::fsync(fd), 0) << path;
    ::close(fd);
}

void move(const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to << ": " << std::strerror(errno);
}

class PowerCut : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = fuse_unavailable();
        ASSERT_TRUE(why.empty()) << why;
        ::umask(022);
        char templ[] = "/tmp/qvt-powercut-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        root_ = templ;
        backing_ = root_ + "/backing";
        mnt_ = root_ + "/mnt";
        fs::create_directories(backing_);
        fs::create_directories(mnt_);
    }
    void TearDown() override {
        machine_.reset();
        if (!root_.empty()) fs::remove_all(root_);
    }

    Machine& mount(Model model) {
        machine_ = std::make_unique<Machine>(model);
        machine_->mount(backing_, mnt_);
        return *machine_;
    }

    std::string root_, backing_, mnt_;
    std::unique_ptr<Machine> machine_;
};

TEST_F(PowerCut, Smoke) {
    Machine& m = mount(Model::Strict);
    write_to(mnt_ + "/a", "hello");
    sync_path(mnt_ + "/a");
    sync_path(mnt_);
    write_to(mnt_ + "/b", "lost");
    EXPECT_EQ(read_file(mnt_ + "/b"), "lost");
    m.cut_now();
    m.remount();
    EXPECT_EQ(tree(mnt_), (Tree{{"a", "0644 hello"}}));
    std::cout << m.log_text();
}

}  // namespace
}  // namespace qvt::test::powercut
