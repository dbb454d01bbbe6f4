// The program's own durable steps on the power-cut file system: what each of them
// changed is still there after a cut right behind it, under the strict model, where
// the same change made without them is lost. And a swap of the server folder cut
// after every operation settles, at the next run, on one whole release.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "containers/server_package.h"
#include "containers/server_swap.h"
#include "containers/swap_steps.h"
#include "core/settings.h"
#include "platform/files.h"
#include "support/file_tree.h"
#include "support/powercut/powercut_fs.h"

namespace qvt::test::powercut {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

// Writes a file as a plain writer does, never synced. Throws on failure (after a cut,
// every request fails).
void put(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    if (::close(fd) != 0 || !written) throw std::runtime_error("cannot write " + path);
}

class DurableSteps : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = fuse_unavailable();
        ASSERT_TRUE(why.empty()) << why;
        ::umask(022);
        char templ[] = "/tmp/qvt-durable-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        root_ = templ;
        backing_ = root_ + "/backing";
        mnt_ = root_ + "/mnt";
        fs::create_directories(backing_);
        fs::create_directories(mnt_);
        settings_ = Settings::defaults();
        settings_.DOCKER_PATH = mnt_;
    }
    void TearDown() override {
        machine_.reset();
        if (!root_.empty()) fs::remove_all(root_);
    }

    Machine& mount(Model model = Model::Strict) {
        machine_ = std::make_unique<Machine>(model);
        machine_->mount(backing_, mnt_, "install");
        return *machine_;
    }

    std::string root_, backing_, mnt_;
    Settings settings_;
    std::unique_ptr<Machine> machine_;
};

// Each step with the same change made plainly beside it: the plain one is lost at the
// cut (so the case proves something), the program's step is not.
TEST_F(DurableSteps, EachStepSurvivesACutRightBehindIt) {
    struct Case {
        std::string name;
        std::function<void(const std::string& mnt, const SwapSteps& steps)> plain;
        std::function<void(const std::string& mnt, const SwapSteps& steps)> durable;
        Tree after;  // what the durable step leaves, below the mount
    };
    const Tree start = {{"a/", ""}, {"a/x", "x"}, {"b/", ""}, {"state.json", "old"}};
    const std::vector<Case> cases = {
        {"a rename across two folders",
         [](const std::string& m, const SwapSteps&) {
             ASSERT_EQ(::rename((m + "/a/x").c_str(), (m + "/b/y").c_str()), 0);
         },
         [](const std::string& m, const SwapSteps& s) { ASSERT_TRUE(s.rename(m + "/a/x", m + "/b/y")); },
         {{"a/", ""}, {"b/", ""}, {"b/y", "x"}, {"state.json", "old"}}},
        {"a rename within one folder",
         [](const std::string& m, const SwapSteps&) { ASSERT_EQ(::rename((m + "/a").c_str(), (m + "/c").c_str()), 0); },
         [](const std::string& m, const SwapSteps& s) { ASSERT_TRUE(s.rename(m + "/a", m + "/c")); },
         {{"c/", ""}, {"c/x", "x"}, {"b/", ""}, {"state.json", "old"}}},
        {"a new folder",
         [](const std::string& m, const SwapSteps&) { ASSERT_EQ(::mkdir((m + "/c").c_str(), 0700), 0); },
         [](const std::string& m, const SwapSteps& s) { s.mkdir("making", m + "/c", 0700); },
         {{"a/", ""}, {"a/x", "x"}, {"b/", ""}, {"c/", ""}, {"state.json", "old"}}},
        {"a state file removed",
         [](const std::string& m, const SwapSteps&) { ASSERT_EQ(::unlink((m + "/state.json").c_str()), 0); },
         [](const std::string& m, const SwapSteps& s) { s.remove_file("removing", m + "/state.json"); },
         {{"a/", ""}, {"a/x", "x"}, {"b/", ""}}},
        {"a state file replaced",
         [](const std::string& m, const SwapSteps&) {
             put(m + "/.state.json.tmp1", "new");
             ASSERT_EQ(::rename((m + "/.state.json.tmp1").c_str(), (m + "/state.json").c_str()), 0);
         },
         [](const std::string& m, const SwapSteps&) { write_file_atomic(m + "/state.json", "new", 0644); },
         {{"a/", ""}, {"a/x", "x"}, {"b/", ""}, {"state.json", "new"}}},
        {"a new tree, then the folder that holds it",
         [](const std::string& m, const SwapSteps&) {
             put(m + "/b/t/u/f", "deep");
             put(m + "/b/t/g", "top");
         },
         [](const std::string& m, const SwapSteps&) {
             put(m + "/b/t/u/f", "deep");
             put(m + "/b/t/g", "top");
             sync_tree(m + "/b/t");
             sync_folder(m + "/b");
         },
         {{"a/", ""},
          {"a/x", "x"},
          {"b/", ""},
          {"b/t/", ""},
          {"b/t/g", "top"},
          {"b/t/u/", ""},
          {"b/t/u/f", "deep"},
          {"state.json", "old"}}},
        {"a copy by cp",
         [](const std::string& m, const SwapSteps& s) {
             s.checked_tool("copying", {"cp", "-a", m + "/a", m + "/b/a"});
         },
         [](const std::string& m, const SwapSteps& s) {
             s.copy("copying", {"cp", "-a", m + "/a", m + "/b/a"}, m + "/b/a");
         },
         {{"a/", ""}, {"a/x", "x"}, {"b/", ""}, {"b/a/", ""}, {"b/a/x", "x"}, {"state.json", "old"}}},
    };
    for (const Case& c : cases) {
        for (const bool durable : {false, true}) {
            SCOPED_TRACE(c.name + (durable ? ", by the program's step" : ", made plainly"));
            for (const auto& e : fs::directory_iterator(backing_)) fs::remove_all(e.path());
            put(backing_ + "/a/x", "x");
            fs::create_directories(backing_ + "/b");
            put(backing_ + "/state.json", "old");
            Machine& m = mount();
            ASSERT_EQ(file_tree(mnt_), start);
            const SwapSteps steps(settings_, nullptr);
            (durable ? c.durable : c.plain)(mnt_, steps);
            m.cut_now();
            m.remount();
            EXPECT_EQ(file_tree(mnt_), durable ? c.after : start);
            m.discard();
        }
    }
}

// A copy onto another file system (a mount point in server/) is synced there: syncing
// the installation folder's file system would never reach it.
TEST_F(DurableSteps, ACopyOntoAMountPointSurvivesACut) {
    const std::string inner_backing = root_ + "/inner";
    fs::create_directories(inner_backing);
    fs::create_directories(backing_ + "/server/letsencrypt");
    put(backing_ + "/temp_server/letsencrypt/acme.json", "certs");
    put(backing_ + "/temp_server/letsencrypt/accounts/a.json", "account");
    Machine m(Model::Strict);
    m.mount(backing_, mnt_, "install");
    m.mount(inner_backing, mnt_ + "/server/letsencrypt", "certs");
    const SwapSteps steps(settings_, nullptr);
    steps.copy("copying", {"cp", "-r", mnt_ + "/temp_server/letsencrypt", mnt_ + "/server/"},
               mnt_ + "/server/letsencrypt");
    m.cut_now();
    m.remount();
    EXPECT_EQ(file_tree(mnt_ + "/server/letsencrypt"),
              (Tree{{"accounts/", ""}, {"accounts/a.json", "account"}, {"acme.json", "certs"}}));
}

// The temporary files of state-file writes cut short beside the state files go at the
// next start, for good; nothing else there does.
TEST_F(DurableSteps, LeftoversOfCutWritesGoForGood) {
    put(backing_ + "/.versions.json.tmp123", "half");
    put(backing_ + "/.status.json.tmp", "half");
    put(backing_ + "/versions.json", "whole");
    put(backing_ + "/.tmp", "not ours");
    Machine& m = mount();
    remove_atomic_leftovers_in(mnt_);
    m.cut_now();
    m.remount();
    EXPECT_EQ(file_tree(mnt_), (Tree{{".tmp", "not ours"}, {"versions.json", "whole"}}));
}

const std::string OLD_VERSIONS = "{\"BET\": \"1\"}";
const std::string NEW_VERSIONS = "{\"BET\": \"2\"}";

void check_versions(const std::string& text) {
    if (text.empty() || text.front() != '{') throw std::runtime_error("not an object");
}

// A deploy's swap (begin, exchange, versions recorded, finish) cut after every one of
// its operations; the next run settles what it finds. Every time server/ is one whole
// release, versions.json names it, and no journal or aside folder is left.
TEST_F(DurableSteps, ASwapCutAfterEveryOperationSettlesOnOneWholeRelease) {
    const Tree old_release = {
        {"backend/", ""},         {"backend/in.sh", "old backend"}, {"compose.yaml", "old compose"},
        {"extra/", ""},           {"extra/kept.txt", "old extra"},  {"notes.txt", "by hand"},
        {"server.zip", "old zip"}};
    const Tree staged = {{"backend/", ""}, {"backend/in.sh", "new backend"}, {"compose.yaml", "new compose"},
                         {"extra/", ""},   {"extra/added.txt", "new extra"}, {"server.zip", "new zip"},
                         {"shopapi/", ""}, {"shopapi/in.sh", "new shopapi"}};
    Tree new_release = staged;
    new_release["notes.txt"] = "by hand";
    new_release["extra/kept.txt"] = "old extra";
    for (const auto& [path, content] : old_release)
        if (path.back() != '/') put(backing_ + "/server/" + path, content);
    put(backing_ + "/versions.json", OLD_VERSIONS);

    // The staged tree is written as the run writes it, never synced: making it durable
    // before the stack goes down is the swap's business.
    const auto run_swap = [&] {
        for (const auto& [path, content] : staged)
            if (path.back() != '/') put(mnt_ + "/temp_server/" + path, content);
        ServerSwap swap = ServerSwap::begin(settings_, server_cleanup_list(), NEW_VERSIONS, nullptr);
        swap.replace_server_folder();
        write_file_atomic(mnt_ + "/versions.json", NEW_VERSIONS, 0644);
        swap.finish();
    };
    for (const Model model : {Model::Strict, Model::DelayedAllocation}) {
        const std::string model_name = model == Model::Strict ? "strict" : "delayed allocation";
        SCOPED_TRACE(model_name);
        // The reference run tells how many operations there are.
        Machine* m = &mount(model);
        const uint64_t first = m->operations_done();
        run_swap();
        const uint64_t last = m->operations_done();
        ASSERT_EQ(file_tree(mnt_ + "/server"), new_release);
        m->discard();
        ASSERT_GT(last - first, 40u);

        std::string outcomes;
        for (uint64_t k = first + 1; k <= last + 1; ++k) {
            SCOPED_TRACE("cut after operation " + std::to_string(k));
            m = &mount(model);
            if (k <= last) m->cut_after(k);
            try {
                run_swap();
            } catch (const std::exception&) {
            }
            if (!m->cut_happened()) m->cut_now();
            m->remount();
            try {
                if (std::optional<ServerSwap> pending = ServerSwap::interrupted(settings_, check_versions, nullptr)) {
                    if (pending->settle() == SettledRelease::New)
                        write_file_atomic(mnt_ + "/versions.json", pending->versions_text(), 0644);
                    pending->finish();
                }
            } catch (const std::exception& e) {
                ADD_FAILURE() << "the next run could not settle: " << e.what();
            }
            const Tree server = file_tree(mnt_ + "/server");
            const bool is_old = server == old_release, is_new = server == new_release;
            EXPECT_TRUE(is_old || is_new) << "not one whole release";
            EXPECT_EQ(read_file(mnt_ + "/versions.json"), is_new ? NEW_VERSIONS : OLD_VERSIONS);
            EXPECT_FALSE(path_exists(mnt_ + "/.server_swap.json"));
            EXPECT_FALSE(path_exists(mnt_ + "/.server_aside"));
            outcomes += is_new ? "N" : is_old ? "O" : "?";
            m->discard();
        }
        std::cout << model_name << ": swap cut after each of " << last - first << " operations: " << outcomes << "\n";
        EXPECT_EQ(outcomes.front(), 'O');
        EXPECT_EQ(outcomes.back(), 'N');
    }
}

}  // namespace
}  // namespace qvt::test::powercut
