// The power-cut file system itself: what survives a cut under each model, the cut's
// kill of the program, the operation log, nested mounts, and write_file_atomic cut
// after every one of its operations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "powercut/powercut_fixture.h"
#include "support/file_tree.h"
#include "support/powercut/powercut_fs.h"
#include "support/sandbox.h"

namespace qvt::test::powercut {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

// Every entry below `root` with its mode: a cut may keep or lose modes too.
Tree tree(const std::string& root) {
    return file_tree_with_modes(root);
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

using PowerCut = PowerCutFixture;

struct Case {
    std::string name;
    std::function<void(const std::string& mnt)> steps;
    // What differs from the starting tree after the cut (nullopt: gone).
    std::map<std::string, std::optional<std::string>> strict;
    std::map<std::string, std::optional<std::string>> delayed;
};

// The starting tree of every case, all of it durable.
const Tree START = {{"a/", "0755"}, {"a/x", "0644 x"}, {"b/", "0755"}, {"cur", "0644 old"}};

Tree with(const std::map<std::string, std::optional<std::string>>& changes) {
    Tree t = START;
    for (const auto& [path, value] : changes) {
        if (value)
            t[path] = *value;
        else
            t.erase(path);
    }
    return t;
}

std::vector<Case> durability_cases() {
    using S = std::optional<std::string>;
    const S gone = std::nullopt;
    const auto tmp_over_cur = [](bool sync_data, bool sync_folder) {
        return [=](const std::string& mnt) {
            write_to(mnt + "/tmp", "data");
            if (sync_data) sync_path(mnt + "/tmp");
            move(mnt + "/tmp", mnt + "/cur");
            if (sync_folder) sync_path(mnt);
        };
    };
    return {
        {"new file, nothing synced",
         [](const std::string& mnt) { write_to(mnt + "/new", "data"); },
         {},
         {{"new", S("0644 ")}}},
        {"new file synced, its folder not",
         [](const std::string& mnt) {
             write_to(mnt + "/new", "data");
             sync_path(mnt + "/new");
         },
         {},
         {{"new", S("0644 data")}}},
        {"new file and its folder synced",
         [](const std::string& mnt) {
             write_to(mnt + "/new", "data");
             sync_path(mnt + "/new");
             sync_path(mnt);
         },
         {{"new", S("0644 data")}},
         {{"new", S("0644 data")}}},
        {"new file's folder synced, its data not",
         [](const std::string& mnt) {
             write_to(mnt + "/new", "data");
             sync_path(mnt);
         },
         {{"new", S("0644 ")}},
         {{"new", S("0644 ")}}},
        {"synced file renamed over another, folder synced",
         tmp_over_cur(true, true),
         {{"cur", S("0644 data")}},
         {{"cur", S("0644 data")}}},
        {"synced file renamed over another, folder not synced",
         tmp_over_cur(true, false),
         {},
         {{"cur", S("0644 data")}}},
        {"unsynced file renamed over another, folder synced",
         tmp_over_cur(false, true),
         {{"cur", S("0644 ")}},
         {{"cur", S("0644 ")}}},
        {"unsynced file renamed over another, nothing synced", tmp_over_cur(false, false), {}, {{"cur", S("0644 ")}}},
        {"file rewritten in place without fsync",
         [](const std::string& mnt) { write_to(mnt + "/cur", "new"); },
         {},
         {{"cur", S("0644 ")}}},
        {"file rewritten in place and synced",
         [](const std::string& mnt) {
             write_to(mnt + "/cur", "new");
             sync_path(mnt + "/cur");
         },
         {{"cur", S("0644 new")}},
         {{"cur", S("0644 new")}}},
        {"file appended without fsync",
         [](const std::string& mnt) { write_to(mnt + "/cur", "more", O_WRONLY | O_APPEND); },
         {},
         {}},
        {"unlink, folder not synced",
         [](const std::string& mnt) { ASSERT_EQ(::unlink((mnt + "/cur").c_str()), 0); },
         {},
         {{"cur", gone}}},
        {"unlink, folder synced",
         [](const std::string& mnt) {
             ASSERT_EQ(::unlink((mnt + "/cur").c_str()), 0);
             sync_path(mnt);
         },
         {{"cur", gone}},
         {{"cur", gone}}},
        {"rename across folders, only the source folder synced",
         [](const std::string& mnt) {
             move(mnt + "/a/x", mnt + "/b/y");
             sync_path(mnt + "/a");
         },
         {{"a/x", gone}, {"b/y", S("0644 x")}},
         {{"a/x", gone}, {"b/y", S("0644 x")}}},
        {"rename across folders, only the target folder synced",
         [](const std::string& mnt) {
             move(mnt + "/a/x", mnt + "/b/y");
             sync_path(mnt + "/b");
         },
         {{"a/x", gone}, {"b/y", S("0644 x")}},
         {{"a/x", gone}, {"b/y", S("0644 x")}}},
        {"rename across folders, nothing synced",
         [](const std::string& mnt) { move(mnt + "/a/x", mnt + "/b/y"); },
         {},
         {{"a/x", gone}, {"b/y", S("0644 x")}}},
        {"file moved twice, only the last folder synced",
         [](const std::string& mnt) {
             move(mnt + "/a/x", mnt + "/b/y");
             move(mnt + "/b/y", mnt + "/z");
             sync_path(mnt);
         },
         {{"a/x", gone}, {"z", S("0644 x")}},
         {{"a/x", gone}, {"z", S("0644 x")}}},
        {"exchange across folders, one folder synced",
         [](const std::string& mnt) {
             ASSERT_EQ(::renameat2(AT_FDCWD, (mnt + "/a/x").c_str(), AT_FDCWD, (mnt + "/cur").c_str(), RENAME_EXCHANGE),
                       0);
             sync_path(mnt);
         },
         {{"a/x", S("0644 old")}, {"cur", S("0644 x")}},
         {{"a/x", S("0644 old")}, {"cur", S("0644 x")}}},
        {"new folder with a synced file, its parent not synced",
         [](const std::string& mnt) {
             ASSERT_EQ(::mkdir((mnt + "/c").c_str(), 0755), 0);
             write_to(mnt + "/c/f", "data");
             sync_path(mnt + "/c/f");
             sync_path(mnt + "/c");
         },
         {},
         {{"c/", S("0755")}, {"c/f", S("0644 data")}}},
        {"new folder with a synced file, its parent synced too",
         [](const std::string& mnt) {
             ASSERT_EQ(::mkdir((mnt + "/c").c_str(), 0755), 0);
             write_to(mnt + "/c/f", "data");
             sync_path(mnt + "/c/f");
             sync_path(mnt + "/c");
             sync_path(mnt);
         },
         {{"c/", S("0755")}, {"c/f", S("0644 data")}},
         {{"c/", S("0755")}, {"c/f", S("0644 data")}}},
        {"mode changed without fsync",
         [](const std::string& mnt) { ASSERT_EQ(::chmod((mnt + "/cur").c_str(), 0600), 0); },
         {},
         {{"cur", S("0600 old")}}},
        {"mode changed and synced",
         [](const std::string& mnt) {
             ASSERT_EQ(::chmod((mnt + "/cur").c_str(), 0600), 0);
             sync_path(mnt + "/cur");
         },
         {{"cur", S("0600 old")}},
         {{"cur", S("0600 old")}}},
        {"hard link, its folder synced",
         [](const std::string& mnt) {
             ASSERT_EQ(::link((mnt + "/a/x").c_str(), (mnt + "/b/x2").c_str()), 0);
             sync_path(mnt + "/b");
         },
         {{"b/x2", S("0644 x")}},
         {{"b/x2", S("0644 x")}}},
        {"symbolic link, folder not synced",
         [](const std::string& mnt) { ASSERT_EQ(::symlink("cur", (mnt + "/l").c_str()), 0); },
         {},
         {{"l", S("-> cur")}}},
        {"folder removed, parent not synced",
         [](const std::string& mnt) { ASSERT_EQ(::rmdir((mnt + "/b").c_str()), 0); },
         {},
         {{"b/", gone}}},
    };
}

TEST_F(PowerCut, WhatSurvivesACutUnderEachModel) {
    for (const Model model : {Model::Strict, Model::DelayedAllocation}) {
        for (const Case& c : durability_cases()) {
            SCOPED_TRACE(c.name + (model == Model::Strict ? " (strict)" : " (delayed allocation)"));
            for (const auto& e : fs::directory_iterator(backing_)) fs::remove_all(e.path());
            fs::create_directories(backing_ + "/a");
            fs::create_directories(backing_ + "/b");
            write_to(backing_ + "/a/x", "x");
            write_to(backing_ + "/cur", "old");
            Machine& m = mount(model);
            ASSERT_EQ(tree(mnt_), START);
            c.steps(mnt_);
            m.cut_now();
            m.remount();
            EXPECT_EQ(tree(mnt_), with(model == Model::Strict ? c.strict : c.delayed));
            // What the remount shows is what the machine leaves in the backing folder.
            const Tree shown = tree(mnt_);
            m.unmount();
            EXPECT_EQ(tree(backing_), shown);
        }
    }
}

// Data larger than one request of the kernel comes back byte for byte when synced, and
// an unsynced overwrite in its middle is dropped whole.
TEST_F(PowerCut, SyncedDataSurvivesByteForByteAndUnsyncedWritesDoNot) {
    std::string bytes(1 << 20 | 7, '\0');
    uint32_t x = 12345;
    for (char& c : bytes) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    Machine& m = mount(Model::Strict);
    const uint64_t before = m.operations_done();
    write_to(mnt_ + "/big", bytes);
    EXPECT_GT(m.operations_done(), before + 2) << "one write() reaches the file system as several requests";
    sync_path(mnt_ + "/big");
    sync_path(mnt_);
    const int fd = ::open((mnt_ + "/big").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "overwritten", 11, 500000), 11);
    ::close(fd);
    EXPECT_EQ(read_file(mnt_ + "/big").substr(500000, 11), "overwritten");
    m.cut_now();
    m.remount();
    EXPECT_TRUE(read_file(mnt_ + "/big") == bytes);
}

TEST_F(PowerCut, TheLogNamesEveryOperationAndCountsOnlyChanges) {
    Machine& m = mount(Model::Strict);
    const std::string d = mnt_ + "/d";
    ASSERT_EQ(::mkdir(d.c_str(), 0750), 0);
    const int fd = ::open((d + "/f").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "hello", 5), 5);
    ASSERT_EQ(::fdatasync(fd), 0);
    ASSERT_EQ(::fchmod(fd, 0600), 0);
    ASSERT_EQ(::ftruncate(fd, 2), 0);
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
    EXPECT_EQ(read_file(d + "/f"), "he");  // reads are no operations
    move(d + "/f", d + "/g");
    ASSERT_EQ(::link((d + "/g").c_str(), (d + "/h").c_str()), 0);
    ASSERT_EQ(::symlink("g", (d + "/s").c_str()), 0);
    sync_path(d);
    ASSERT_EQ(::renameat2(AT_FDCWD, (d + "/g").c_str(), AT_FDCWD, (d + "/s").c_str(), RENAME_EXCHANGE), 0);
    ASSERT_NE(::renameat2(AT_FDCWD, (d + "/g").c_str(), AT_FDCWD, (d + "/s").c_str(), RENAME_NOREPLACE), 0);
    ASSERT_EQ(::unlink((d + "/h").c_str()), 0);
    ASSERT_EQ(::truncate((d + "/s").c_str(), 0), 0);
    for (const char* name : {"/g", "/s"}) ASSERT_EQ(::unlink((d + name).c_str()), 0);
    ASSERT_EQ(::rmdir(d.c_str()), 0);
    EXPECT_EQ(m.log_text(),
              "1 mnt mkdir d\n"
              "2 mnt create d/f\n"
              "3 mnt write d/f 0+5\n"
              "- mnt fdatasync d/f\n"
              "4 mnt setattr d/f mode=0600\n"
              "5 mnt truncate d/f size=2\n"
              "- mnt fsync d/f\n"
              "6 mnt rename d/f d/g\n"
              "7 mnt link d/h d/g\n"
              "8 mnt symlink d/s g\n"
              "- mnt fsyncdir d\n"
              "9 mnt exchange d/g d/s\n"
              "10 mnt unlink d/h\n"
              "11 mnt truncate d/s size=0\n"
              "12 mnt unlink d/g\n"
              "13 mnt unlink d/s\n"
              "14 mnt rmdir d\n");
    EXPECT_EQ(m.operations_done(), 14u);
    const auto ops = m.operations();
    ASSERT_EQ(ops.size(), 17u);
    EXPECT_EQ(ops[9].number, 8u);
    EXPECT_EQ(ops[9].mount, "mnt");
    EXPECT_EQ(ops[9].kind, "symlink");
    EXPECT_EQ(ops[9].path, "d/s");
    EXPECT_EQ(ops[9].detail, "g");
}

TEST_F(PowerCut, TheCutComesRightAfterTheChosenOperationAndAnswersNothingMore) {
    Machine& m = mount(Model::Strict);
    write_to(mnt_ + "/kept", "kept");
    sync_path(mnt_ + "/kept");
    sync_path(mnt_);
    const uint64_t done = m.operations_done();
    EXPECT_THROW(m.cut_after(done), std::logic_error);
    m.cut_after(done + 2);

    const int fd = ::open((mnt_ + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);  // done + 1
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(m.cut_happened());
    EXPECT_EQ(::write(fd, "abc", 3), -1);  // done + 2: the power goes before the answer
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(m.cut_happened());
    EXPECT_EQ(m.cut_point(), done + 2);
    struct stat st {};
    EXPECT_NE(::stat((mnt_ + "/kept").c_str(), &st), 0) << "nothing is answered after the cut";
    ::close(fd);
    EXPECT_EQ(m.operations().back().text(), "- cut after " + std::to_string(done + 2));

    m.remount();
    EXPECT_EQ(tree(mnt_), (Tree{{"kept", "0644 kept"}}));
    // Counting goes on after the remount.
    write_to(mnt_ + "/later", "x");
    EXPECT_EQ(m.operations_done(), done + 4);
}

// The switch a sweep uses to show it would find a missing sync: the sync is answered,
// logged as ignored, and the data it should have made durable is gone after a cut.
TEST_F(PowerCut, AnIgnoredSyncIsAnsweredButMakesNothingDurable) {
    Machine& m = mount(Model::Strict);
    m.ignore_syncs([](const Operation& op) { return op.kind == "fsync" && op.path == "skipped"; });
    for (const char* name : {"skipped", "synced"}) {
        write_to(mnt_ + "/" + name, "data");
        sync_path(mnt_ + "/" + name);
    }
    sync_path(mnt_);
    EXPECT_NE(m.log_text().find("- mnt fsync skipped ignored\n"), std::string::npos)
        << m.log_text();
    m.cut_now();
    m.remount();
    EXPECT_EQ(tree(mnt_), (Tree{{"skipped", "0644 "}, {"synced", "0644 data"}}));
}

bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && line.compare(close + 2, 1, "Z") == 0;  // a zombie is dead
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

TEST_F(PowerCut, TheCutKillsTheProgramWithEverythingItStarted) {
    Machine& m = mount(Model::Strict);
    m.cut_after(m.operations_done() + 20);
    // The program writes on the mount; one helper stays in its process group, one
    // leaves it for a session of its own (as time-limited children of the product do).
    const std::string script = "sleep 1000 & echo $! > " + root_ + "/in_group; setsid sleep 1000 & echo $! > " + root_ +
                               "/own_session; i=0; while :; do echo $i >> " + mnt_ + "/counter; i=$((i+1)); done";
    ProcessOptions o;
    o.output = Output::Drop;
    o.working_dir = mnt_;                                                          // the mount is busy when it goes
    o.time_limit = TimeLimit{std::chrono::seconds(120), std::chrono::seconds(1)};  // its own process group
    const ProcessResult r = run_process({"sh", "-c", script}, o);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(m.cut_happened());
    for (const char* name : {"/in_group", "/own_session"}) {
        const pid_t pid = static_cast<pid_t>(std::stol(slurp(root_ + name)));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!process_gone(pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(process_gone(pid)) << name;
    }
    m.remount();
    EXPECT_EQ(tree(mnt_), Tree{});  // the counter was never synced
}

TEST_F(PowerCut, TwoMountsShareOneCounterAndOnePowerSupply) {
    const std::string outer_backing = backing_;
    const std::string inner_backing = root_ + "/inner";
    fs::create_directories(outer_backing + "/server/data");
    fs::create_directories(inner_backing);
    Machine m(Model::Strict);
    m.mount(outer_backing, mnt_, "install");
    const std::string data = mnt_ + "/server/data";
    m.mount(inner_backing, data, "data");

    write_to(mnt_ + "/server/a", "outer");  // 1, 2
    write_to(data + "/b", "inner");         // 3, 4
    sync_path(data + "/b");
    sync_path(data);                        // the root of the inner mount
    write_to(mnt_ + "/server/a", "again");  // 5 (truncate), 6 (write)
    std::vector<std::string> labels;
    for (const Operation& op : m.operations())
        if (op.number) labels.push_back(std::to_string(op.number) + " " + op.mount);
    EXPECT_EQ(labels,
              (std::vector<std::string>{"1 install", "2 install", "3 data", "4 data", "5 install", "6 install"}));

    // An operation on the inner mount cuts the power of both.
    m.cut_after(9);
    write_to(mnt_ + "/server/c", "lost");                                               // 7, 8
    EXPECT_LT(::open((data + "/d").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644), 0);  // 9: the power goes
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(m.cut_happened());
    m.remount();
    EXPECT_EQ(tree(mnt_), (Tree{{"server/", "0755"}, {"server/data/", "0755"}, {"server/data/b", "0644 inner"}}));
    write_to(data + "/after", "x");  // 10, 11
    EXPECT_EQ(m.operations().back().text(), "11 data write after 0+1");
    m.unmount();
    EXPECT_EQ(tree(inner_backing), (Tree{{"after", "0644 x"}, {"b", "0644 inner"}}));
    EXPECT_EQ(tree(outer_backing), (Tree{{"server/", "0755"}, {"server/data/", "0755"}}));
}

TEST_F(PowerCut, AnUnmountWithoutACutKeepsEverythingInTheBackingFolder) {
    Machine& m = mount(Model::Strict);
    ASSERT_EQ(::mkdir((mnt_ + "/d").c_str(), 0700), 0);
    write_to(mnt_ + "/d/f", std::string("bin\0ary", 7));
    ASSERT_EQ(::chmod((mnt_ + "/d/f").c_str(), 0640), 0);
    ASSERT_EQ(::link((mnt_ + "/d/f").c_str(), (mnt_ + "/g").c_str()), 0);
    ASSERT_EQ(::symlink("d/f", (mnt_ + "/l").c_str()), 0);
    const Tree before = tree(mnt_);
    m.unmount();
    EXPECT_EQ(tree(backing_), before);
    struct stat st {};
    ASSERT_EQ(::stat((backing_ + "/g").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u) << "a hard link stays one file";
    // Mounted again, it is all durable.
    Machine again(Model::Strict);
    again.mount(backing_, mnt_);
    again.cut_now();
    again.remount();
    EXPECT_EQ(tree(mnt_), before);
}

// write_file_atomic cut after each of its operations, and once after its end: the file
// is always the old or the new content, whole, under both models. The same sweep of a
// writer that skips the fsync of the data finds the loss, so the check is not vacuous.
TEST_F(PowerCut, WriteFileAtomicSurvivesACutAfterEveryOperation) {
    const std::string old_content = "{\"version\": 1}\n";
    const std::string new_content = "{\"version\": 2, \"padding\": \"" + std::string(5000, 'x') + "\"}\n";
    const std::string target = mnt_ + "/state.json";
    struct After {
        std::string content;   // of state.json after the cut
        std::string leftover;  // the other names beside it
    };
    write_to(backing_ + "/state.json", old_content);
    const auto sweep = [&](Model model, const std::vector<std::string>& flags) {
        std::vector<After> seen;
        std::chrono::nanoseconds spent{0};
        for (uint64_t k = 1;; ++k) {
            const auto start = std::chrono::steady_clock::now();
            Machine& m = mount(model);  // the same starting tree every time: each cut is discarded
            m.cut_after(k);
            std::vector<std::string> argv{tool_path("atomic_write")};
            argv.insert(argv.end(), flags.begin(), flags.end());
            argv.push_back(target);
            argv.push_back(new_content);
            ProcessOptions o;
            o.output = Output::Capture;
            o.time_limit = TimeLimit{std::chrono::seconds(60), std::chrono::seconds(1)};
            const ProcessResult r = run_process(argv, o);
            const bool finished = !m.cut_happened();
            if (finished) {
                EXPECT_EQ(r.exit_status, 0) << r.err;
                m.cut_now();
            } else {
                EXPECT_EQ(r.signal, SIGKILL) << "cut after " << k;
            }
            m.remount();
            After after{path_exists(target) ? read_file(target) : "(missing)", ""};
            for (const auto& e : fs::directory_iterator(mnt_))
                if (e.path().filename() != "state.json") after.leftover += e.path().filename().string() + " ";
            seen.push_back(after);
            m.discard();
            spent += std::chrono::steady_clock::now() - start;
            if (finished) break;
        }
        std::cout << (model == Model::Strict ? "strict" : "delayed allocation") << (flags.empty() ? "" : " --no-fsync")
                  << ", cut after 1.." << seen.size() << ":";
        for (const After& a : seen)
            std::cout << " "
                      << (a.content == old_content   ? "old"
                          : a.content == new_content ? "new"
                                                     : "'" + a.content + "'")
                      << (a.leftover.empty() ? "" : "+temp");
        std::cout << "; one cycle (mount, run, cut, remount, discard) "
                  << std::chrono::duration_cast<std::chrono::microseconds>(spent).count() / seen.size() / 1000.0
                  << " ms\n";
        return seen;
    };
    for (const Model model : {Model::Strict, Model::DelayedAllocation}) {
        SCOPED_TRACE(model == Model::Strict ? "strict" : "delayed allocation");
        const auto seen = sweep(model, {});
        ASSERT_GE(seen.size(), 4u) << "create, chmod, write and rename, then the end";
        for (size_t k = 0; k < seen.size(); ++k) {
            EXPECT_TRUE(seen[k].content == old_content || seen[k].content == new_content)
                << "cut after " << k + 1 << ": " << seen[k].content;
            // The temporary file's name is durable only with the journal of the delayed
            // model; left behind, it is always the writer's own hidden name.
            if (model == Model::Strict) {
                EXPECT_EQ(seen[k].leftover, "") << "cut after " << k + 1;
            } else if (!seen[k].leftover.empty()) {
                EXPECT_EQ(seen[k].leftover.rfind(".state.json.tmp", 0), 0u) << seen[k].leftover;
            }
        }
        EXPECT_EQ(seen.front().content, old_content);
        EXPECT_EQ(seen.back().content, new_content);
        EXPECT_EQ(seen.back().leftover, "");

        const auto broken = sweep(model, {"--no-fsync"});
        EXPECT_TRUE(std::any_of(broken.begin(), broken.end(), [](const After& a) { return a.content.empty(); }))
            << "a rename of data never synced loses it";
    }
    EXPECT_EQ(tree(backing_), (Tree{{"state.json", "0644 " + old_content}})) << "discarded cuts leave no trace";
}

// One mount, cut and remount, the unit of every sweep.
TEST_F(PowerCut, ACycleOfCutAndRemountIsCheap) {
    Machine& m = mount(Model::Strict);
    constexpr int CYCLES = 20;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < CYCLES; ++i) {
        write_to(mnt_ + "/f", std::to_string(i));
        sync_path(mnt_ + "/f");
        sync_path(mnt_);
        write_to(mnt_ + "/f", "lost");
        m.cut_now();
        m.remount();
        ASSERT_EQ(read_file(mnt_ + "/f"), std::to_string(i));
    }
    const auto each =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start) / CYCLES;
    std::cout << "cut and remount: " << each.count() / 1000.0 << " ms a cycle\n";
    EXPECT_LT(each, std::chrono::seconds(2)) << "hundreds of cuts must stay affordable";
}

}  // namespace
}  // namespace qvt::test::powercut
