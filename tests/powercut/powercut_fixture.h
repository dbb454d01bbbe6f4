// A test on the power-cut file system: a temporary folder with a backing folder and a
// mount point, and a machine mounting one onto the other. Fails at once, saying why,
// where FUSE file systems cannot be mounted.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/powercut/powercut_fs.h"

namespace qvt::test::powercut {

class PowerCutFixture : public ::testing::Test {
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
        std::filesystem::create_directories(backing_);
        std::filesystem::create_directories(mnt_);
    }
    void TearDown() override {
        machine_.reset();
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }

    // A new machine with the backing folder's content mounted (the one before goes).
    Machine& mount(Model model) {
        machine_ = std::make_unique<Machine>(model);
        machine_->mount(backing_, mnt_);
        return *machine_;
    }

    std::string root_, backing_, mnt_;
    std::unique_ptr<Machine> machine_;
};

}  // namespace qvt::test::powercut
