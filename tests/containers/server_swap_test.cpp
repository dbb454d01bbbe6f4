// The journaled swap of the server folder: a failed copy restores the previous tree,
// and a run killed at any tool call (or between the renames) leaves a state from which
// the next run settles on one complete release.
#include "containers/server_swap.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>

#include "platform/files.h"
#include "support/file_tree.h"
#include "support/sandbox.h"

namespace qvt::test {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

const std::vector<std::string> SERVER_ENTRIES = {"backend",     "develop",        "dns",     "frontend",
                                                 "letsencrypt", "stagingbackend", "shopapi", "compose.yaml"};
const std::string VERSIONS = "{\n    \"BET\": \"2\"\n}";

// What the run checks: the versions read back are a JSON object.
void check_versions(const std::string& text) {
    if (!nlohmann::json::parse(text).is_object()) throw std::runtime_error("not an object");
}

class ServerSwapTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings_.DOCKER_PATH = sb_.install();
        // The running release: package entries, a certificate folder the new package
        // does not bring, an entry placed by hand, and a folder outside the clean-up
        // list that the new package also has (merged into, not replaced).
        sb_.write("server/compose.yaml", "old compose");
        sb_.write("server/backend/in.sh", "old backend");
        sb_.write("server/backend/var.env", "OLD=1");
        sb_.write("server/dns/update-dns.sh", "old dns");
        sb_.write("server/letsencrypt/acme.json", "certs");
        sb_.write("server/notes.txt", "placed by hand");
        sb_.write("server/server.zip", "old zip");
        sb_.write("server/extra/kept.txt", "old extra");
        // The staged new release, with an entry the old one did not have.
        sb_.write("temp_server/compose.yaml", "new compose");
        sb_.write("temp_server/backend/in.sh", "new backend");
        sb_.write("temp_server/dns/update-dns.sh", "new dns");
        sb_.write("temp_server/shopapi/in.sh", "new shopapi");
        sb_.write("temp_server/server.zip", "new zip");
        sb_.write("temp_server/extra/added.txt", "new extra");
        old_ = tree("server");
        staged_ = tree("temp_server");
        // What the swap has always produced: the listed entries removed, the staged
        // tree copied over the rest.
        new_ = old_;
        for (auto it = new_.begin(); it != new_.end();) {
            const std::string top = it->first.substr(0, it->first.find('/'));
            bool listed = false;
            for (const auto& e : SERVER_ENTRIES) listed = listed || e == top;
            it = listed ? new_.erase(it) : std::next(it);
        }
        for (const auto& [path, content] : staged_) new_[path] = content;
    }

    Tree tree(const std::string& relative) const { return file_tree(sb_.install() + "/" + relative); }

    // Replaces a real tool of the sandbox by a script that runs it, except at the
    // `kill_at`-th call of any wrapped tool, where it kills the calling process (as a
    // kill -9 of the run would, the tool never running). For cp -r, "partial" first
    // copies two staged folders (one replacing an old one, one new), as a copy cut off
    // in the middle would have.
    void wrap_tools() const {
        for (const char* name : {"cp", "rm"}) {
            const std::string real = fs::read_symlink(sb_.bin() + "/" + name).string();
            fs::remove(sb_.bin() + "/" + name);
            const std::string d = sb_.root() + "/kill";
            write_file_atomic(sb_.bin() + "/" + name,
                              "#!/bin/sh\n"
                              "n=$(($(cat '" +
                                  d + "/count' 2>/dev/null || echo 0) + 1)); echo $n > '" + d +
                                  "/count'\n"
                                  "if [ \"$n\" = \"$(cat '" +
                                  d +
                                  "/at' 2>/dev/null)\" ]; then\n"
                                  "  if [ \"$(cat '" +
                                  d +
                                  "/how')\" = partial ] && [ \"$1\" = -r ]; then\n"
                                  "    " +
                                  real +
                                  " -r \"${2%/.}/backend\" \"${2%/.}/shopapi\" \"$3\"\n"
                                  "  fi\n"
                                  "  kill -9 $PPID; exit 137\n"
                                  "fi\n"
                                  "exec " +
                                  real + " \"$@\"\n",
                              0755);
        }
        fs::create_directories(sb_.root() + "/kill");
    }
    void kill_at(int call, const std::string& how = "before") const {
        write_file_atomic(sb_.root() + "/kill/at", std::to_string(call) + "\n", 0644);
        write_file_atomic(sb_.root() + "/kill/how", how + "\n", 0644);
        fs::remove(sb_.root() + "/kill/count");
    }
    int calls_made() const {
        try {
            return std::stoi(read_file(sb_.root() + "/kill/count"));
        } catch (const std::exception&) {
            return 0;
        }
    }

    // `work` in a child process, as a run of its own; true when it was killed.
    static bool killed_in(const std::function<void()>& work) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            try {
                work();
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    void whole_swap() {
        ServerSwap swap = ServerSwap::begin(settings_, SERVER_ENTRIES, VERSIONS);
        ASSERT_FALSE(swap.replace_server_folder().has_value());
        swap.finish();
    }

    // The next run: settles what the killed one left and finishes. Returns which
    // release is in place, checking that it is whole and nothing is left over.
    std::optional<SettledRelease> next_run_settles() {
        std::optional<ServerSwap> pending = ServerSwap::interrupted(settings_, check_versions);
        if (!pending) {
            EXPECT_FALSE(sb_.exists(".server_previous"));
            return std::nullopt;
        }
        const SettledRelease settled = pending->settle();
        if (settled == SettledRelease::New) {
            EXPECT_EQ(pending->versions_text(), VERSIONS);
        }
        pending->finish();
        EXPECT_EQ(tree("server"), settled == SettledRelease::New ? new_ : old_);
        EXPECT_FALSE(sb_.exists(".server_swap.json"));
        EXPECT_FALSE(sb_.exists(".server_previous"));
        return settled;
    }

    Sandbox sb_;
    Settings settings_ = Settings::defaults();
    Tree old_, staged_, new_;
};

TEST_F(ServerSwapTest, CompleteSwapLeavesTheNewTreeAndNothingElse) {
    ServerSwap swap = ServerSwap::begin(settings_, SERVER_ENTRIES, VERSIONS);
    // The journal is there before the stack goes down.
    EXPECT_EQ(nlohmann::json::parse(sb_.read(".server_swap.json")).at("phase"), "stopping");
    EXPECT_FALSE(swap.replace_server_folder().has_value());
    EXPECT_EQ(nlohmann::json::parse(sb_.read(".server_swap.json")).at("phase"), "copied");
    EXPECT_EQ(tree("server"), new_);
    EXPECT_FALSE(sb_.exists("temp_server"));
    // The previous release is only deleted at the end.
    EXPECT_EQ(tree(".server_previous/backend"), (Tree{{"in.sh", "old backend"}, {"var.env", "OLD=1"}}));
    swap.finish();
    EXPECT_FALSE(sb_.exists(".server_previous"));
    EXPECT_FALSE(sb_.exists(".server_swap.json"));
    EXPECT_FALSE(ServerSwap::interrupted(settings_, check_versions).has_value());
}

TEST_F(ServerSwapTest, FailedCopyRestoresThePreviousTreeExactly) {
    // A cp that copies part of the tree (disk full) and fails.
    fs::remove(sb_.bin() + "/cp");
    write_file_atomic(sb_.bin() + "/cp",
                      "#!/bin/sh\nif [ \"$1\" = -r ]; then /bin/cp -r \"${2%/.}/backend\" \"${2%/.}/server.zip\" "
                      "\"$3\"; echo 'cp: No space left on device' >&2; exit 1; fi\nexec /bin/cp \"$@\"\n",
                      0755);
    ServerSwap swap = ServerSwap::begin(settings_, SERVER_ENTRIES, VERSIONS);
    try {
        swap.replace_server_folder();
        ADD_FAILURE() << "the failed copy must be reported";
    } catch (const SwapFailure& f) {
        EXPECT_EQ(f.step(), "copying the new release into the server folder");
        EXPECT_EQ(std::string(f.what()), "copying the new release into the server folder: cp -r " + sb_.install() +
                                             "/temp_server/. " + sb_.install() + "/server/ ended with exit status 1");
    }
    swap.restore_previous_release();
    swap.finish();
    EXPECT_EQ(tree("server"), old_);
    EXPECT_EQ(tree("temp_server"), staged_);  // kept for the next deploy, as after a failed pull
    EXPECT_FALSE(sb_.exists(".server_previous"));
    EXPECT_FALSE(sb_.exists(".server_swap.json"));
}

TEST_F(ServerSwapTest, FailedStagingRemovalIsReportedWithTheNewTreeInPlace) {
    fs::remove(sb_.bin() + "/rm");
    write_file_atomic(sb_.bin() + "/rm", "#!/bin/sh\necho 'rm: Read-only file system' >&2\nexit 1\n", 0755);
    ServerSwap swap = ServerSwap::begin(settings_, SERVER_ENTRIES, VERSIONS);
    const std::optional<std::string> failure = swap.replace_server_folder();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, "rm -rf " + sb_.install() + "/temp_server ended with exit status 1");
    EXPECT_EQ(tree("server"), new_);
}

TEST_F(ServerSwapTest, KilledAtEveryToolCallTheNextRunSettlesOnOneWholeRelease) {
    wrap_tools();
    kill_at(0);
    whole_swap();
    const int calls = calls_made();
    ASSERT_GE(calls, 3);  // copy aside, copy, staging removal, previous release removal
    std::string settled_as;
    for (int at = 1; at <= calls + 1; ++at) {
        for (const std::string how : {"before", "partial"}) {
            SCOPED_TRACE(std::to_string(at) + " " + how);
            fs::remove_all(sb_.install() + "/server");
            fs::remove_all(sb_.install() + "/temp_server");
            for (const auto& [path, content] : old_)
                if (path.back() != '/') sb_.write("server/" + path, content);
            for (const auto& [path, content] : staged_)
                if (path.back() != '/') sb_.write("temp_server/" + path, content);
            kill_at(at, how);
            const bool killed = killed_in([&] { whole_swap(); });
            EXPECT_EQ(killed, at <= calls);
            kill_at(0);
            const auto settled = next_run_settles();
            settled_as += !settled ? "-" : *settled == SettledRelease::New ? "N" : "P";
            if (!settled) {
                EXPECT_EQ(tree("server"), new_);
            }
        }
    }
    // Killed before the copy completed: the previous release; after: the new one; once
    // the journal was gone: nothing to settle.
    EXPECT_EQ(settled_as.front(), 'P');
    EXPECT_EQ(settled_as.back(), '-');
    EXPECT_NE(settled_as.find('N'), std::string::npos) << settled_as;
}

TEST_F(ServerSwapTest, KilledWhileSettlingTheNextRunSettlesAgain) {
    // A swap killed in the middle of its copy, then every settling run killed at one
    // more of its tool calls: the last run still ends with the previous release whole.
    wrap_tools();
    int at = 1;
    for (;; ++at) {
        SCOPED_TRACE(at);
        kill_at(2, "partial");  // the copy aside of extra/ is call 1, the copy call 2
        if (at == 1) {
            ASSERT_TRUE(killed_in([&] { whole_swap(); }));
        }
        kill_at(at);
        const bool killed = killed_in([&] {
            std::optional<ServerSwap> pending = ServerSwap::interrupted(settings_, check_versions);
            if (pending) {
                pending->settle();
                pending->finish();
            }
        });
        if (!killed) break;
    }
    EXPECT_GE(at, 3);  // at least two settling runs were killed
    EXPECT_EQ(tree("server"), old_);
    EXPECT_FALSE(sb_.exists(".server_swap.json"));
    EXPECT_FALSE(sb_.exists(".server_previous"));
}

TEST_F(ServerSwapTest, StatesBetweenRenamesSettleOnThePreviousRelease) {
    // Points a tool call cannot mark: the renames aside and back, copies aside and back
    // cut short. Built by hand from a begun swap.
    struct Case {
        const char* name;
        std::function<void(const std::string& server, const std::string& aside)> state;
    };
    const std::vector<Case> cases = {
        {"half the entries renamed aside",
         [](const std::string& server, const std::string& aside) {
             fs::rename(server + "/backend", aside + "/backend");
             fs::rename(server + "/compose.yaml", aside + "/compose.yaml");
         }},
        {"a copy aside cut short",
         [](const std::string& server, const std::string& aside) {
             fs::create_directories(aside + "/.partial-extra");
             fs::rename(server + "/backend", aside + "/backend");
         }},
        {"copied aside, deletion in place cut short",
         [](const std::string& server, const std::string& aside) {
             fs::copy(server + "/backend", aside + "/backend", fs::copy_options::recursive);
             fs::remove(server + "/backend/in.sh");
         }},
        {"putting back cut short, a new entry still there",
         [](const std::string& server, const std::string& aside) {
             fs::create_directories(server + "/shopapi");
             write_file_atomic(server + "/shopapi/in.sh", "new shopapi", 0644);
             for (const char* name : {"compose.yaml", "backend", "dns", "letsencrypt", "server.zip"})
                 fs::rename(server + "/" + name, aside + "/" + name);
             fs::copy(server + "/extra", aside + "/extra", fs::copy_options::recursive);
             // Two entries back already, one half deleted after its copy back.
             fs::rename(aside + "/backend", server + "/backend");
             fs::rename(aside + "/compose.yaml", server + "/compose.yaml");
             fs::copy(aside + "/dns", server + "/dns", fs::copy_options::recursive);
             fs::rename(aside + "/dns", aside + "/.done-dns");
             fs::remove(aside + "/.done-dns/update-dns.sh");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(sb_.install() + "/server");
        for (const auto& [path, content] : old_)
            if (path.back() != '/') sb_.write("server/" + path, content);
        {
            ServerSwap swap = ServerSwap::begin(settings_, SERVER_ENTRIES, VERSIONS);
            (void)swap;
        }
        c.state(sb_.install() + "/server", sb_.install() + "/.server_previous");
        EXPECT_EQ(next_run_settles(), SettledRelease::Previous);
    }
}

TEST_F(ServerSwapTest, LeftoversOfAFinishedSwapAreDeletedAndAnUnsettledOneBlocksANewSwap) {
    sb_.write(".server_previous/backend/in.sh", "stale");
    sb_.write("..server_swap.json.tmp123", "{");
    EXPECT_FALSE(ServerSwap::interrupted(settings_, check_versions).has_value());
    EXPECT_FALSE(sb_.exists(".server_previous"));
    EXPECT_FALSE(sb_.exists("..server_swap.json.tmp123"));

    ServerSwap first = ServerSwap::begin(settings_, SERVER_ENTRIES, VERSIONS);
    EXPECT_THROW(ServerSwap::begin(settings_, SERVER_ENTRIES, VERSIONS), SwapFailure);
    (void)first;
}

TEST_F(ServerSwapTest, AnUnreadableJournalRestoresThePreviousRelease) {
    {
        ServerSwap swap = ServerSwap::begin(settings_, SERVER_ENTRIES, VERSIONS);
        wrap_tools();
        kill_at(2, "partial");
        ASSERT_TRUE(killed_in([&] { swap.replace_server_folder(); }));
    }
    sb_.write(".server_swap.json", "not json");
    kill_at(0);
    EXPECT_EQ(next_run_settles(), SettledRelease::Previous);
}

}  // namespace
}  // namespace qvt::test
