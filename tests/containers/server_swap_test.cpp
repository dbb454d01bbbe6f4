// The journaled swap of the server folder: a failed copy restores the previous tree,
// a run killed at any tool call (or between the renames) leaves a state from which
// the next run settles on one complete release, an unusable journal deletes nothing
// by what it says, and the previous release is kept for a rollback.
#include "containers/server_swap.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "platform/files.h"
#include "support/file_tree.h"
#include "support/journal_damage.h"
#include "support/sandbox.h"
#include "support/temporary_mount.h"

namespace qvt::test {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

const std::vector<std::string> SERVER_ENTRIES = {"backend",     "develop",        "dns",     "frontend",
                                                 "letsencrypt", "stagingbackend", "shopapi", "compose.yaml"};
const std::string OLD_VERSIONS = "{\n    \"BET\": \"1\"\n}";
const std::string OLDER_VERSIONS = "{\n    \"BET\": \"0\"\n}";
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
        sb_.write("server/backend/in.sh", "old backend", 0755);
        sb_.write("server/backend/var.env", "OLD=1");
        sb_.write("server/dns/update-dns.sh", "old dns");
        sb_.write("server/letsencrypt/acme.json", "certs");
        sb_.write("server/notes.txt", "placed by hand");
        sb_.write("server/server.zip", "old zip");
        sb_.write("server/extra/kept.txt", "old extra");
        sb_.write("versions.json", OLD_VERSIONS);
        // The release before it, kept by an earlier deploy.
        sb_.write(".server_previous/compose.yaml", "older compose");
        sb_.write(".server_previous.json", nlohmann::json{{"versions", OLDER_VERSIONS}, {"brought", {"compose.yaml"}}}.dump());
        // The staged new release, with an entry the old one did not have.
        sb_.write("temp_server/compose.yaml", "new compose");
        sb_.write("temp_server/backend/in.sh", "new backend", 0755);
        sb_.write("temp_server/dns/update-dns.sh", "new dns", 0755);
        sb_.write("temp_server/shopapi/in.sh", "new shopapi", 0755);
        sb_.write("temp_server/server.zip", "new zip");
        sb_.write("temp_server/extra/added.txt", "new extra");
        old_ = tree("server");
        staged_ = tree("temp_server");
        older_kept_ = tree(".server_previous");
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
        // What goes aside and is kept: the replaced entries and a copy of the merged folder.
        for (const auto& [path, content] : old_)
            if (path.rfind("notes.txt", 0) != 0) old_aside_[path] = content;
    }

    Tree tree(const std::string& relative) const { return file_tree(sb_.install() + "/" + relative); }

    // The running release and the staged one as SetUp left them.
    void reset_trees() const {
        for (const char* folder : {"server", "temp_server", ".server_aside", ".server_previous"})
            fs::remove_all(sb_.install() + "/" + folder);
        for (const auto& [path, content] : old_)
            if (path.back() != '/') sb_.write("server/" + path, content, path == "backend/in.sh" ? 0755 : 0644);
        for (const auto& [path, content] : staged_)
            if (path.back() != '/') sb_.write("temp_server/" + path, content, 0755);
        for (const auto& [path, content] : older_kept_)
            if (path.back() != '/') sb_.write(".server_previous/" + path, content);
        sb_.write(".server_previous.json", nlohmann::json{{"versions", OLDER_VERSIONS}, {"brought", {"compose.yaml"}}}.dump());
        sb_.write("versions.json", OLD_VERSIONS);
    }

    // Replaces a real tool of the sandbox by a script that runs it, except at the
    // `kill_at`-th call of any wrapped tool, where it kills the calling process (as a
    // kill -9 of the run would). "before": the tool never runs; "partial": a cp -r
    // does its copy first, as a copy whose end was never marked.
    void wrap_tools() const {
        for (const char* name : {"cp", "rm"}) {
            const std::string real = fs::read_symlink(sb_.bin() + "/" + name).string();
            fs::remove(sb_.bin() + "/" + name);
            const std::string d = sb_.root() + "/kill";
            write_file_atomic(sb_.bin() + "/" + name,
                              "#!/bin/sh\n"
                              "n=$(($(cat '" + d + "/count' 2>/dev/null || echo 0) + 1)); echo $n > '" + d + "/count'\n"
                              "if [ \"$n\" = \"$(cat '" + d + "/at' 2>/dev/null)\" ]; then\n"
                              "  if [ \"$(cat '" + d + "/how')\" = partial ] && [ \"$1\" = -r ]; then " + real + " \"$@\"; fi\n"
                              "  kill -9 $PPID; exit 137\n"
                              "fi\n"
                              "exec " + real + " \"$@\"\n",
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
    // A tool that fails (`script`) or, with an empty script, cannot be started.
    void replace_tool(const std::string& name, const std::string& script) const {
        fs::remove(sb_.bin() + "/" + name);
        if (!script.empty()) write_file_atomic(sb_.bin() + "/" + name, script, 0755);
    }
    void real_tool(const std::string& name) const {
        fs::remove(sb_.bin() + "/" + name);
        fs::create_symlink("/bin/" + name, sb_.bin() + "/" + name);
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

    // As the deploy does it: versions.json written between the stack-up and finish().
    void whole_swap(SwapStepHook hook = {}) {
        ServerSwap swap = ServerSwap::begin(settings_, SERVER_ENTRIES, VERSIONS, std::move(hook));
        ASSERT_FALSE(swap.replace_server_folder().has_value());
        write_file_atomic(sb_.install() + "/versions.json", swap.versions_text(), 0644);
        swap.finish();
    }
    void whole_rollback(SwapStepHook hook = {}) {
        ServerSwap swap =
            ServerSwap::begin_rollback(settings_, read_file(sb_.install() + "/versions.json"), std::move(hook));
        ASSERT_FALSE(swap.replace_server_folder().has_value());
        write_file_atomic(sb_.install() + "/versions.json", swap.versions_text(), 0644);
        swap.finish();
    }

    // A hook that notes each step of the swap in `seen` and kills the process (as a
    // kill -9 of the run would) just before its `at`-th step; 0: never.
    static SwapStepHook kill_before_step(int at, std::vector<std::string>* seen = nullptr) {
        return [at, seen, taken = 0](const std::string& step) mutable {
            if (seen) seen->push_back(step);
            if (++taken == at) ::raise(SIGKILL);
        };
    }

    // A hook that kills the process just after the step `after` was taken.
    static SwapStepHook kill_after_step(std::string after) {
        return [after = std::move(after), taken = false](const std::string& step) mutable {
            if (taken) ::raise(SIGKILL);
            taken = step == after;
        };
    }

    // Every file of `release` (paths below the server folder) is in one of `folders`
    // (below the installation folder), byte for byte.
    void expect_each_file_in(const Tree& release, const std::vector<std::string>& folders,
                             const std::string& what) const {
        std::vector<Tree> trees;
        for (const std::string& folder : folders) trees.push_back(tree(folder));
        for (const auto& [path, content] : release) {
            if (path.back() == '/') continue;
            const bool found = std::any_of(trees.begin(), trees.end(), [&, &p = path, &c = content](const Tree& t) {
                const auto it = t.find(p);
                return it != t.end() && it->second == c;
            });
            EXPECT_TRUE(found) << what << ": " << path << " is lost";
        }
    }

    // The kept release, when it is offered to a rollback; none when it is not (also
    // when it is refused as incomplete).
    std::optional<KeptRelease> offered() const {
        try {
            return kept_release(settings_);
        } catch (const std::runtime_error&) {
            return std::nullopt;
        }
    }

    // The next run: settles what the killed one left and finishes, as the update run
    // does. Returns which release is in place, checking that it is whole, that
    // versions.json and the kept release match it, and that nothing is left over.
    std::optional<SettledRelease> next_run_settles() {
        std::optional<ServerSwap> pending = ServerSwap::interrupted(settings_, check_versions);
        if (!pending) {
            EXPECT_FALSE(sb_.exists(".server_aside"));  // without a journal it was empty
            return std::nullopt;
        }
        EXPECT_EQ(pending->unreadable_journal(), "");
        const SettledRelease settled = pending->settle();
        if (settled == SettledRelease::New)
            write_file_atomic(sb_.install() + "/versions.json", pending->versions_text(), 0644);
        pending->finish();
        EXPECT_FALSE(sb_.exists(".server_swap.json"));
        EXPECT_FALSE(sb_.exists(".server_aside"));
        EXPECT_FALSE(sb_.exists(".server_previous.old"));
        if (settled == SettledRelease::New) {
            expect_new_release_with_old_kept();
        } else {
            EXPECT_EQ(tree("server"), old_);
            EXPECT_EQ(sb_.read("versions.json"), OLD_VERSIONS);
            // The staged release is whole again for the next deploy, the kept one untouched.
            EXPECT_EQ(tree("temp_server"), staged_);
            EXPECT_EQ(tree(".server_previous"), older_kept_);
        }
        return settled;
    }

    void expect_new_release_with_old_kept() const {
        EXPECT_EQ(tree("server"), new_);
        EXPECT_EQ(sb_.read("versions.json"), VERSIONS);
        EXPECT_FALSE(sb_.exists("temp_server"));
        EXPECT_EQ(tree(".server_previous"), old_aside_);
        const std::optional<KeptRelease> kept = kept_release(settings_);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->versions_text, OLD_VERSIONS);
        EXPECT_EQ(kept->folder, sb_.install() + "/.server_previous");
    }

    Sandbox sb_;
    Settings settings_ = Settings::defaults();
    Tree old_, staged_, new_, old_aside_, older_kept_;
};

TEST_F(ServerSwapTest, CompleteSwapRenamesTheNewTreeInAndKeepsThePreviousRelease) {
    ServerSwap swap = ServerSwap::begin(settings_, SERVER_ENTRIES, VERSIONS);
    // The journal is there before the stack goes down.
    EXPECT_EQ(nlohmann::json::parse(sb_.read(".server_swap.json")).at("phase"), "stopping");
    const auto staged_inode = fs::status(sb_.install() + "/temp_server/backend/in.sh");
    struct stat before {};
    ASSERT_EQ(::stat((sb_.install() + "/temp_server/backend/in.sh").c_str(), &before), 0);
    (void)staged_inode;
    EXPECT_FALSE(swap.replace_server_folder().has_value());
    EXPECT_EQ(nlohmann::json::parse(sb_.read(".server_swap.json")).at("phase"), "copied");
    EXPECT_EQ(tree("server"), new_);
    // Renamed, not copied; the start scripts executable as staged.
    struct stat after {};
    ASSERT_EQ(::stat((sb_.install() + "/server/backend/in.sh").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 0111, 0111u);
    EXPECT_FALSE(sb_.exists("temp_server"));
    // The release kept before stays until this one is complete.
    EXPECT_EQ(tree(".server_previous"), older_kept_);
    EXPECT_EQ(tree(".server_aside"), old_aside_);
    write_file_atomic(sb_.install() + "/versions.json", VERSIONS, 0644);
    swap.finish();
    EXPECT_FALSE(sb_.exists(".server_aside"));
    EXPECT_FALSE(sb_.exists(".server_swap.json"));
    expect_new_release_with_old_kept();
    // Kept, not mistaken for the leftovers of a swap.
    EXPECT_FALSE(ServerSwap::interrupted(settings_, check_versions).has_value());
    expect_new_release_with_old_kept();
}

TEST_F(ServerSwapTest, FailedMergeRestoresThePreviousTreeExactly) {
    // A cp that merges into the folder outside the clean-up list and then fails.
    replace_tool("cp", "#!/bin/sh\nif [ \"$1\" = -r ]; then /bin/cp \"$@\"; echo 'cp: No space left on device' >&2; "
                       "exit 1; fi\nexec /bin/cp \"$@\"\n");
    ServerSwap swap = ServerSwap::begin(settings_, SERVER_ENTRIES, VERSIONS);
    try {
        swap.replace_server_folder();
        ADD_FAILURE() << "the failed copy must be reported";
    } catch (const SwapFailure& f) {
        EXPECT_EQ(std::string(f.what()), "putting the new release into the server folder: cp -r " + sb_.install() +
                                             "/temp_server/extra " + sb_.install() +
                                             "/server/ ended with exit status 1");
    }
    swap.restore_previous_release();
    swap.finish();
    EXPECT_EQ(tree("server"), old_);
    EXPECT_EQ(tree("temp_server"), staged_);  // whole again for the next deploy, as after a failed pull
    EXPECT_EQ(tree(".server_previous"), older_kept_);
    EXPECT_FALSE(sb_.exists(".server_aside"));
    EXPECT_FALSE(sb_.exists(".server_swap.json"));
}

TEST_F(ServerSwapTest, AFailingRestoreKeepsTheJournalAndTheNextRunRestores) {
    replace_tool("cp", "#!/bin/sh\nif [ \"$1\" = -r ]; then /bin/cp \"$@\"; exit 1; fi\nexec /bin/cp \"$@\"\n");
    ServerSwap swap = ServerSwap::begin(settings_, SERVER_ENTRIES, VERSIONS);
    EXPECT_THROW(swap.replace_server_folder(), SwapFailure);
    // The merged folder must give way to its copy aside: rm fails, then cannot start.
    for (const std::string script : {"#!/bin/sh\necho 'rm: Input/output error' >&2\nexit 1\n", ""}) {
        SCOPED_TRACE(script.empty() ? "rm cannot start" : "rm fails");
        replace_tool("rm", script);
        try {
            swap.restore_previous_release();
            ADD_FAILURE() << "the failed restore must be reported";
        } catch (const SwapFailure& f) {
            EXPECT_EQ(f.step(), "moving the previous release back");
        }
        EXPECT_EQ(nlohmann::json::parse(sb_.read(".server_swap.json")).at("phase"), "stopping");
    }
    real_tool("rm");
    real_tool("cp");
    EXPECT_EQ(next_run_settles(), SettledRelease::Previous);
}

TEST_F(ServerSwapTest, AFailedStagingRemovalAfterTheCopyIsReportedNeverRestored) {
    struct Case {
        const char* name;
        std::string rm_script;  // empty: rm cannot be started
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"rm fails", "#!/bin/sh\necho 'rm: Read-only file system' >&2\nexit 1\n",
         "rm -rf " + sb_.install() + "/temp_server ended with exit status 1"},
        {"rm cannot start", "", "putting the new release into the server folder: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_trees();
        replace_tool("rm", c.rm_script);
        ServerSwap swap = ServerSwap::begin(settings_, SERVER_ENTRIES, VERSIONS);
        const std::optional<std::string> failure = swap.replace_server_folder();
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->substr(0, c.failure.size()), c.failure);
        EXPECT_EQ(tree("server"), new_);
        // Once copied, nothing can start a restore; a killed run settles on the new one.
        EXPECT_THROW(swap.restore_previous_release(), SwapFailure);
        EXPECT_EQ(tree("server"), new_);
        real_tool("rm");
        EXPECT_EQ(next_run_settles(), SettledRelease::New);
    }
}

TEST_F(ServerSwapTest, KilledAtEveryToolCallTheNextRunSettlesOnOneWholeRelease) {
    wrap_tools();
    kill_at(0);
    whole_swap();
    const int calls = calls_made();
    // Copy aside of the merged folder, the merge, the staging removal, the removal of
    // the release kept before.
    ASSERT_EQ(calls, 4);
    std::string settled_as;
    for (int at = 1; at <= calls + 1; ++at) {
        for (const std::string how : {"before", "partial"}) {
            SCOPED_TRACE(std::to_string(at) + " " + how);
            reset_trees();
            kill_at(at, how);
            const bool killed = killed_in([&] { whole_swap(); });
            EXPECT_EQ(killed, at <= calls);
            kill_at(0);
            const auto settled = next_run_settles();
            settled_as += !settled ? "-" : *settled == SettledRelease::New ? "N" : "P";
            if (!settled) expect_new_release_with_old_kept();
        }
    }
    // Killed before the merge was marked: the previous release; after: the new one;
    // once the journal was gone: nothing to settle.
    EXPECT_EQ(settled_as, "PPPPNNNN--");
}

TEST_F(ServerSwapTest, KilledWhileSettlingTheNextRunSettlesAgain) {
    // A swap killed in the middle of its merge, then every settling run killed at one
    // more of its tool calls: the last run still ends with the previous release whole.
    wrap_tools();
    int at = 1;
    for (;; ++at) {
        SCOPED_TRACE(at);
        if (at == 1) {
            kill_at(2, "partial");  // the copy aside of extra/ is call 1, the merge call 2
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
    kill_at(0);
    EXPECT_FALSE(ServerSwap::interrupted(settings_, check_versions).has_value());
    EXPECT_EQ(tree("server"), old_);
    EXPECT_EQ(tree("temp_server"), staged_);
    EXPECT_EQ(tree(".server_previous"), older_kept_);
    EXPECT_FALSE(sb_.exists(".server_swap.json"));
    EXPECT_FALSE(sb_.exists(".server_aside"));
}

// Journals as a kill, a bad disk or a hand could leave them: none may make the next
// run delete by what it says.
struct JournalCase {
    const char* name;
    std::function<std::string(nlohmann::json)> text;  // from the journal the swap wrote
};
const std::vector<JournalCase> UNUSABLE_JOURNALS = {
    {"truncated", [](nlohmann::json j) { const std::string t = j.dump(4); return t.substr(0, t.size() / 2); }},
    {"not JSON", [](nlohmann::json) { return std::string("not json"); }},
    {"an empty name", [](nlohmann::json j) { j["staged"].push_back(""); return j.dump(); }},
    {"\".\"", [](nlohmann::json j) { j["staged"].push_back("."); return j.dump(); }},
    {"\"..\"", [](nlohmann::json j) { j["aside"].push_back(".."); return j.dump(); }},
    {"../versions.json", [](nlohmann::json j) { j["staged"].push_back("../versions.json"); return j.dump(); }},
    {"a/b", [](nlohmann::json j) { j["aside"].push_back("a/b"); return j.dump(); }},
    {"versions not a document", [](nlohmann::json j) { j["phase"] = "copied"; j["versions"] = "{\"BET\":"; return j.dump(); }},
    {"nested", [](nlohmann::json j) { j["staged"] = nlohmann::json::parse("[[[[\"backend\"]]]]"); return j.dump(); }},
};

TEST_F(ServerSwapTest, StatesBetweenRenamesSettleOnThePreviousReleaseAndUnusableJournalsDeleteNothing) {
    // Points a tool call cannot mark: the renames aside and in, copies aside and back
    // cut short. Built by hand from a begun swap.
    struct Case {
        const char* name;
        std::function<void(const std::string& server, const std::string& aside, const std::string& staging)> state;
    };
    const std::vector<Case> cases = {
        {"nothing aside yet", [](const std::string&, const std::string&, const std::string&) {}},
        {"half the entries renamed aside",
         [](const std::string& server, const std::string& aside, const std::string&) {
             fs::rename(server + "/backend", aside + "/backend");
             fs::rename(server + "/compose.yaml", aside + "/compose.yaml");
         }},
        {"a copy aside cut short",
         [](const std::string& server, const std::string& aside, const std::string&) {
             fs::create_directories(aside + "/.partial-extra");
             fs::rename(server + "/backend", aside + "/backend");
         }},
        {"copied aside, deletion in place cut short",
         [](const std::string& server, const std::string& aside, const std::string&) {
             fs::copy(server + "/backend", aside + "/backend", fs::copy_options::recursive);
             fs::remove(server + "/backend/in.sh");
         }},
        {"all aside, half the new entries renamed in",
         [](const std::string& server, const std::string& aside, const std::string& staging) {
             for (const char* name : {"compose.yaml", "backend", "dns", "letsencrypt", "server.zip"})
                 fs::rename(server + "/" + name, aside + "/" + name);
             fs::copy(server + "/extra", aside + "/extra", fs::copy_options::recursive);
             fs::rename(staging + "/backend", server + "/backend");
             fs::rename(staging + "/shopapi", server + "/shopapi");
         }},
        {"putting back cut short, a new entry still there",
         [](const std::string& server, const std::string& aside, const std::string& staging) {
             fs::rename(staging + "/shopapi", server + "/shopapi");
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
        for (size_t j = 0; j <= UNUSABLE_JOURNALS.size(); ++j) {
            const bool usable = j == UNUSABLE_JOURNALS.size();
            SCOPED_TRACE(std::string(c.name) + ", journal " + (usable ? "usable" : UNUSABLE_JOURNALS[j].name));
            reset_trees();
            {
                ServerSwap swap = ServerSwap::begin(settings_, SERVER_ENTRIES, VERSIONS);
                (void)swap;
            }
            c.state(sb_.install() + "/server", sb_.install() + "/.server_aside", sb_.install() + "/temp_server");
            if (usable) {
                EXPECT_EQ(next_run_settles(), SettledRelease::Previous);
                continue;
            }
            sb_.write(".server_swap.json",
                      UNUSABLE_JOURNALS[j].text(nlohmann::json::parse(sb_.read(".server_swap.json"))));
            std::optional<ServerSwap> pending = ServerSwap::interrupted(settings_, check_versions);
            ASSERT_TRUE(pending.has_value());
            EXPECT_NE(pending->unreadable_journal(), "");
            EXPECT_EQ(pending->settle(), SettledRelease::Previous);
            pending->finish();
            // Every entry of the previous release is back whole, every entry of the new
            // one is still there (staged again, or left in place), the kept one untouched.
            expect_each_file_in(old_, {"server"}, "the previous release");
            expect_each_file_in(staged_, {"temp_server", "server"}, "the new release");
            EXPECT_EQ(sb_.read("versions.json"), OLD_VERSIONS);
            EXPECT_EQ(tree(".server_previous"), older_kept_);
            EXPECT_FALSE(sb_.exists(".server_swap.json"));
            EXPECT_FALSE(sb_.exists(".server_aside"));
        }
    }
}

// For deploy and rollback alike: a kill before every step the swap takes (its renames,
// journal and record writes, its child calls), then the journal as the kill
// left it or made unusable, then the next run. No entry of either release is lost,
// versions.json matches the server folder (or, from an unusable journal, stays as it
// was), and the kept release is offered only when it is one whole release with its
// own versions.
TEST_F(ServerSwapTest, KilledBeforeEveryStepThenAnyJournalTheNextRunLosesNoEntry) {
    const std::vector<JournalDamage> variants = journal_damages();
    for (const bool rollback : {false, true}) {
        const std::string kind = rollback ? "rollback" : "deploy";
        // Deploy: the old release runs, the new one is staged. Rollback: the new one
        // runs, the old one is kept.
        const auto prepare = [&] {
            reset_trees();
            if (rollback) whole_swap();
        };
        const auto swap = [&](SwapStepHook hook) {
            if (rollback)
                whole_rollback(std::move(hook));
            else
                whole_swap(std::move(hook));
        };
        prepare();
        const Tree running = tree("server");
        const Tree other = rollback ? old_ : staged_;
        const Tree other_in_place = rollback ? old_ : new_;
        const std::string running_versions = rollback ? VERSIONS : OLD_VERSIONS;
        const std::string other_versions = rollback ? OLD_VERSIONS : VERSIONS;
        // The whole kept releases there can be, each with its versions.
        Tree running_aside = running;
        running_aside.erase("notes.txt");
        const std::vector<std::pair<Tree, std::string>> kept_whole = {
            {rollback ? old_aside_ : older_kept_, rollback ? OLD_VERSIONS : OLDER_VERSIONS},
            {running_aside, running_versions}};

        std::vector<std::string> steps;
        swap(kill_before_step(0, &steps));
        ASSERT_GT(steps.size(), 15u);
        RecordProperty(kind + "_steps", static_cast<int>(steps.size()));
        for (size_t at = 1; at <= steps.size(); ++at) {
            // A kill keeps what was written: before a sync it leaves what it leaves
            // before the next step.
            if (steps[at - 1].rfind("sync ", 0) == 0) continue;
            for (const JournalDamage& variant : variants) {
                SCOPED_TRACE(kind + " killed before step " + std::to_string(at) + " (" + steps[at - 1] + "), journal " +
                             variant.name);
                prepare();
                ASSERT_TRUE(killed_in([&] { swap(kill_before_step(static_cast<int>(at))); }));
                const bool journal_left = sb_.exists(".server_swap.json");
                if (variant.damage) {
                    if (!journal_left) continue;
                    sb_.write(".server_swap.json", variant.damage(sb_.read(".server_swap.json")), 0600);
                }
                const std::string versions_left = sb_.read("versions.json");

                std::optional<ServerSwap> pending = ServerSwap::interrupted(settings_, check_versions);
                ASSERT_EQ(pending.has_value(), journal_left);
                if (pending) {
                    EXPECT_EQ(pending->unreadable_journal().empty(), !variant.damage);
                    try {
                        if (pending->settle() == SettledRelease::New)
                            write_file_atomic(sb_.install() + "/versions.json", pending->versions_text(), 0644);
                        pending->finish();
                    } catch (const SwapFailure& f) {
                        FAIL() << "the next run could not settle: " << f.what();
                    }
                }
                EXPECT_FALSE(sb_.exists(".server_swap.json"));
                EXPECT_FALSE(sb_.exists(".server_aside"));

                expect_each_file_in(running, {"server", ".server_previous"}, "the release that ran");
                expect_each_file_in(other, {"server", ".server_previous", "temp_server"}, "the other release");
                const Tree server = tree("server");
                if (!variant.damage) {
                    ASSERT_TRUE(server == running || server == other_in_place) << "not one whole release";
                    EXPECT_EQ(sb_.read("versions.json"), server == running ? running_versions : other_versions);
                } else {
                    EXPECT_EQ(sb_.read("versions.json"), versions_left);
                }
                if (const auto kept = offered()) {
                    const Tree kept_tree = tree(".server_previous");
                    EXPECT_TRUE(std::any_of(kept_whole.begin(), kept_whole.end(), [&](const auto& k) {
                        return k.first == kept_tree && k.second == kept->versions_text;
                    })) << "a kept release that is not one whole release with its versions is offered";
                }
            }
        }
    }
}

// A rollback killed after all its renames, its journal then unusable: the settling
// puts the release it rolled back from in place again and the kept one back whole,
// which a later rollback then brings in completely.
TEST_F(ServerSwapTest, AnUnusableRollbackJournalKeepsTheKeptReleaseWhole) {
    whole_swap();
    const Tree deployed = tree("server");
    // Where the rollback marks its release as completely in place; back again after.
    std::vector<std::string> steps;
    whole_rollback(kill_before_step(0, &steps));
    whole_rollback();
    ASSERT_EQ(tree("server"), deployed);
    const auto mark = std::find(steps.begin(), steps.end(), "write .server_swap.json copied");
    ASSERT_NE(mark, steps.end());
    const int copied_mark = static_cast<int>(mark - steps.begin()) + 1;

    for (const std::string damage : {"truncated", "not JSON", "hostile name"}) {
        SCOPED_TRACE(damage);
        ASSERT_TRUE(killed_in([&] { whole_rollback(kill_before_step(copied_mark)); }));
        ASSERT_EQ(tree("server"), old_) << "the rollback did not get its release in place";
        const std::string text = sb_.read(".server_swap.json");
        sb_.write(".server_swap.json",
                  damage == "truncated"  ? text.substr(0, text.size() / 2)
                  : damage == "not JSON" ? std::string("not json")
                                         : [&] {
                                               nlohmann::json j = nlohmann::json::parse(text);
                                               j["aside"].push_back("..");
                                               return j.dump();
                                           }(),
                  0600);
        std::optional<ServerSwap> pending = ServerSwap::interrupted(settings_, check_versions);
        ASSERT_TRUE(pending.has_value());
        EXPECT_NE(pending->unreadable_journal(), "");
        EXPECT_EQ(pending->settle(), SettledRelease::Previous);
        pending->finish();
        EXPECT_EQ(tree("server"), deployed);
        EXPECT_EQ(sb_.read("versions.json"), VERSIONS);
        EXPECT_EQ(tree(".server_previous"), old_aside_);
        ASSERT_TRUE(offered().has_value());
        EXPECT_EQ(offered()->versions_text, OLD_VERSIONS);
    }
    whole_rollback();
    EXPECT_EQ(tree("server"), old_);
    EXPECT_EQ(sb_.read("versions.json"), OLD_VERSIONS);
}

TEST_F(ServerSwapTest, AKeptReleaseThatIsNotWholeIsRefusedByName) {
    whole_swap();
    fs::remove(sb_.install() + "/.server_previous/compose.yaml");
    const Tree before = tree("");
    try {
        ServerSwap::begin_rollback(settings_, VERSIONS);
        ADD_FAILURE() << "an incomplete kept release was rolled back to";
    } catch (const SwapFailure& f) {
        EXPECT_EQ(std::string(f.what()),
                  "taking the kept previous release: it is incomplete, compose.yaml is missing "
                  "from " +
                      sb_.install() + "/.server_previous");
    }
    EXPECT_EQ(tree(""), before);
    // Any entry the record lists counts, not only compose.yaml.
    sb_.write(".server_previous/compose.yaml", "old compose");
    fs::remove_all(sb_.install() + "/.server_previous/letsencrypt");
    EXPECT_THROW(ServerSwap::begin_rollback(settings_, VERSIONS), SwapFailure);
    EXPECT_THROW((void)kept_release(settings_), std::runtime_error);
}

// An entry on another file system (a mount point in the server folder) cannot be
// renamed: it is copied aside and emptied in place, and the new one is copied onto
// it. Each copy is made durable where it lies (syncing the installation folder's file
// system never reaches a mount point) before anything relies on it: the copy aside
// before its original is removed, the copy in before the "copied" mark. A rollback
// brings the kept one back the same way.
TEST_F(ServerSwapTest, CopiesOffAndOntoAMountPointAreDurableBeforeAnythingReliesOnThem) {
    const std::string mount_point = sb_.install() + "/server/letsencrypt";
    ASSERT_EQ(::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1m"), 0)
        << "mounting a tmpfs needs root: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mount_point};
    sb_.write("server/letsencrypt/acme.json", "certs");
    sb_.write("server/letsencrypt/accounts/a.json", "account");
    sb_.write("temp_server/letsencrypt/.keep", "new keep");
    const Tree old_certs = tree("server/letsencrypt");
    const Tree new_certs = {{".keep", "new keep"}};

    // Killed once the certificates are out of the mount point and the new ones not yet
    // in: the next run puts the certificates back into it.
    ASSERT_TRUE(killed_in([&] { whole_swap(kill_after_step("rm -rf server/letsencrypt")); }));
    EXPECT_EQ(tree("server/letsencrypt"), Tree{});
    std::optional<ServerSwap> pending = ServerSwap::interrupted(settings_, check_versions);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->settle(), SettledRelease::Previous);
    pending->finish();
    EXPECT_EQ(tree("server/letsencrypt"), old_certs);
    EXPECT_EQ(sb_.read("versions.json"), OLD_VERSIONS);

    std::vector<std::string> steps;
    whole_swap(kill_before_step(0, &steps));
    EXPECT_EQ(tree("server/letsencrypt"), new_certs);
    EXPECT_EQ(tree(".server_previous/letsencrypt"), old_certs);
    const auto at = [&](const std::string& step) {
        const auto it = std::find(steps.begin(), steps.end(), step);
        EXPECT_NE(it, steps.end()) << "no step " << step;
        return it - steps.begin();
    };
    EXPECT_LT(at("cp -a server/letsencrypt .server_aside/.partial-letsencrypt"),
              at("sync .server_aside/.partial-letsencrypt"));
    EXPECT_LT(at("sync .server_aside/.partial-letsencrypt"),
              at("rename .server_aside/.partial-letsencrypt .server_aside/letsencrypt"));
    // The rename that completes the copy aside is synced right after it, before the
    // original goes.
    const size_t completed =
        static_cast<size_t>(at("rename .server_aside/.partial-letsencrypt .server_aside/letsencrypt"));
    ASSERT_LT(completed + 1, steps.size());
    EXPECT_EQ(steps[completed + 1], "sync .server_aside");
    EXPECT_LT(completed + 1, static_cast<size_t>(at("rm -rf server/letsencrypt")));
    EXPECT_LT(at("cp -r temp_server/letsencrypt server/"), at("sync server/letsencrypt"));
    EXPECT_LT(at("sync server/letsencrypt"), at("write .server_swap.json copied"));

    whole_rollback();
    EXPECT_EQ(tree("server/letsencrypt"), old_certs);
    whole_rollback();
    EXPECT_EQ(tree("server/letsencrypt"), new_certs);
    EXPECT_EQ(tree(".server_previous/letsencrypt"), old_certs);
}

TEST_F(ServerSwapTest, AJournalOfTheEarlierVersionIsSettledFromItsAsideFolder) {
    // Killed by the program's earlier version: its journal has no kind, and what it set
    // aside lies in .server_previous, with no record beside it.
    fs::remove_all(sb_.install() + "/.server_previous");
    fs::remove(sb_.install() + "/.server_previous.json");
    older_kept_.clear();
    fs::create_directories(sb_.install() + "/.server_previous");
    for (const char* name : {"backend", "compose.yaml"})
        fs::rename(sb_.install() + "/server/" + name, sb_.install() + "/.server_previous/" + name);
    sb_.write(".server_swap.json", nlohmann::json{{"phase", "stopping"},
                                                  {"staged", {"backend", "compose.yaml", "dns", "extra", "server.zip", "shopapi"}},
                                                  {"aside", {"backend", "compose.yaml", "dns", "letsencrypt", "server.zip", "extra"}},
                                                  {"versions", VERSIONS}}.dump(4));
    EXPECT_EQ(next_run_settles(), SettledRelease::Previous);
    EXPECT_FALSE(kept_release(settings_).has_value());
}

TEST_F(ServerSwapTest, WithoutAJournalOnlyLeftoversGoAndTheKeptReleaseStays) {
    sb_.write(".server_aside/backend/in.sh", "from a swap killed before its journal");
    sb_.write("..server_swap.json.tmp123", "{");
    sb_.write("..server_previous.json.tmp77", "{");
    sb_.write(".server_previous.old/compose.yaml", "half deleted");
    EXPECT_FALSE(ServerSwap::interrupted(settings_, check_versions).has_value());
    for (const char* gone : {".server_aside", "..server_swap.json.tmp123", "..server_previous.json.tmp77",
                             ".server_previous.old"})
        EXPECT_FALSE(sb_.exists(gone)) << gone;
    EXPECT_EQ(tree(".server_previous"), older_kept_);
    ASSERT_TRUE(kept_release(settings_).has_value());
    EXPECT_EQ(kept_release(settings_)->versions_text, OLDER_VERSIONS);

    ServerSwap first = ServerSwap::begin(settings_, SERVER_ENTRIES, VERSIONS);
    EXPECT_THROW(ServerSwap::begin(settings_, SERVER_ENTRIES, VERSIONS), SwapFailure);
    EXPECT_THROW(ServerSwap::begin_rollback(settings_, OLD_VERSIONS), SwapFailure);
    // While a swap is unsettled there is no kept release to roll back to.
    EXPECT_FALSE(kept_release(settings_).has_value());
    (void)first;
}

// Counted in blocks of 64 KiB, more than any file system here hands out, so that the
// figures do not depend on where the sandbox lies.
constexpr uint64_t BLOCK = 64 * 1024;

TEST_F(ServerSwapTest, RoomNeededCountsTheBlocksAndInodesOfTheCopiesNotTheRenames) {
    const std::string mib(1 << 20, 'x');
    sb_.write("server/extra/big", mib);  // copied aside: merged into
    for (int i = 0; i < 300; ++i) std::ofstream(sb_.install() + "/server/extra/small" + std::to_string(i)) << "x";
    sb_.write("temp_server/extra/big2", mib + mib + mib);  // copied in: the merge
    // Renamed: nothing written, however large or many.
    sb_.write("temp_server/backend/big", mib + mib + mib + mib);
    for (int i = 0; i < 200; ++i) std::ofstream(sb_.install() + "/temp_server/backend/many" + std::to_string(i)) << "x";
    const ServerSwap swap = ServerSwap::begin(settings_, SERVER_ENTRIES, VERSIONS);
    const Room needed = swap.room_needed(BLOCK);
    // Aside: extra/, kept.txt, big (16 blocks) and 300 small files, one block each.
    // In: extra/, added.txt and big2 (48 blocks). Then the margin of 1 MiB.
    const uint64_t copies = (1 + 1 + 16 + 300) + (1 + 1 + 48);
    EXPECT_GE(needed.bytes, copies * BLOCK + (1u << 20));
    EXPECT_LT(needed.bytes, copies * BLOCK + (2u << 20));
    EXPECT_GE(needed.inodes, 303u + 3u);
    EXPECT_LT(needed.inodes, 303u + 3u + 200u);
}

// An entry of the server folder that is a bind mount of the same device cannot be
// renamed aside (EXDEV): it is copied, and its copy is counted.
TEST_F(ServerSwapTest, RoomNeededCountsABindMountThatIsCopiedAside) {
    if (const std::string why = cannot_mount(); !why.empty()) GTEST_SKIP() << why;
    const Room plain = ServerSwap::begin(settings_, SERVER_ENTRIES, VERSIONS).room_needed(BLOCK);
    fs::remove(sb_.install() + "/.server_swap.json");
    fs::remove_all(sb_.install() + "/.server_aside");

    fs::create_directories(sb_.root() + "/certificates");
    for (int i = 0; i < 100; ++i) std::ofstream(sb_.root() + "/certificates/c" + std::to_string(i)) << "cert";
    const TemporaryMount certificates =
        TemporaryMount::bind(sb_.root() + "/certificates", sb_.install() + "/server/letsencrypt");
    ASSERT_TRUE(certificates.mounted()) << certificates.error();
    ServerSwap swap = ServerSwap::begin(settings_, SERVER_ENTRIES, VERSIONS);
    const Room bound = swap.room_needed(BLOCK);
    EXPECT_GE(bound.inodes, plain.inodes + 101);
    EXPECT_GE(bound.bytes, plain.bytes + 101 * BLOCK);

    // And copied it is: the swap goes through, the certificates aside.
    EXPECT_FALSE(swap.replace_server_folder().has_value());
    EXPECT_EQ(tree(".server_aside/letsencrypt").size(), 100u);
}

TEST_F(ServerSwapTest, RollbackExchangesTheReleasesBothWays) {
    whole_swap();
    expect_new_release_with_old_kept();
    whole_rollback();
    EXPECT_EQ(tree("server"), old_);
    EXPECT_EQ(sb_.read("versions.json"), OLD_VERSIONS);
    // The release rolled back from is the kept one now, with its versions.
    Tree new_aside;
    for (const auto& [path, content] : new_)
        if (path.rfind("notes.txt", 0) != 0) new_aside[path] = content;
    EXPECT_EQ(tree(".server_previous"), new_aside);
    ASSERT_TRUE(kept_release(settings_).has_value());
    EXPECT_EQ(kept_release(settings_)->versions_text, VERSIONS);
    whole_rollback();
    expect_new_release_with_old_kept();
    EXPECT_EQ(fs::status(sb_.install() + "/server/backend/in.sh").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
}

TEST_F(ServerSwapTest, RollbackWithoutAKeptReleaseTouchesNothing) {
    fs::remove(sb_.install() + "/.server_previous.json");
    const Tree before = tree("");
    EXPECT_FALSE(kept_release(settings_).has_value());
    try {
        ServerSwap::begin_rollback(settings_, OLD_VERSIONS);
        ADD_FAILURE() << "no kept release";
    } catch (const SwapFailure& f) {
        EXPECT_EQ(std::string(f.what()), "taking the kept previous release: there is no previous release");
    }
    EXPECT_EQ(tree(""), before);
}

TEST_F(ServerSwapTest, KilledRollbackSettlesOnOneWholeReleaseWithItsVersions) {
    whole_swap();
    const Tree deployed = tree("");
    // Kill points of a rollback: its one tool call (the removal of what is left of the
    // kept release), and every state between its renames, built from its journal.
    wrap_tools();
    kill_at(1);
    ASSERT_TRUE(killed_in([&] { whole_rollback(); }));
    kill_at(0);
    std::optional<ServerSwap> pending = ServerSwap::interrupted(settings_, check_versions);
    ASSERT_TRUE(pending.has_value());
    ASSERT_EQ(pending->settle(), SettledRelease::New);
    write_file_atomic(sb_.install() + "/versions.json", pending->versions_text(), 0644);
    pending->finish();
    EXPECT_EQ(tree("server"), old_);
    EXPECT_EQ(sb_.read("versions.json"), OLD_VERSIONS);
    EXPECT_EQ(kept_release(settings_)->versions_text, VERSIONS);

    // Back to the deployed state, then a rollback cut off after each of its renames:
    // the next run puts the deployed release back, the kept one whole again.
    whole_rollback();
    ASSERT_EQ(tree(""), deployed);
    for (size_t renames = 0;; ++renames) {
        SCOPED_TRACE(renames);
        ServerSwap swap = ServerSwap::begin_rollback(settings_, read_file(sb_.install() + "/versions.json"));
        const nlohmann::json journal = nlohmann::json::parse(sb_.read(".server_swap.json"));
        std::vector<std::pair<std::string, std::string>> steps;
        for (const auto& name : journal.at("aside"))
            steps.emplace_back("/server/" + name.get<std::string>(), "/.server_aside/" + name.get<std::string>());
        for (const auto& name : journal.at("staged"))
            steps.emplace_back("/.server_previous/" + name.get<std::string>(), "/server/" + name.get<std::string>());
        ASSERT_GT(steps.size(), 10u);
        for (size_t i = 0; i < renames && i < steps.size(); ++i)
            fs::rename(sb_.install() + steps[i].first, sb_.install() + steps[i].second);
        std::optional<ServerSwap> settling = ServerSwap::interrupted(settings_, check_versions);
        ASSERT_TRUE(settling.has_value());
        EXPECT_EQ(settling->settle(), SettledRelease::Previous);
        settling->finish();
        EXPECT_EQ(tree(""), deployed);
        if (renames >= steps.size()) break;
    }
}

}  // namespace
}  // namespace qvt::test
