// Power cuts at every operation of a deploy and of a rollback. The installation folder
// lies on the power-cut file system, and so does the proxy's certificate folder in
// server/, as a mount point of its own (a second volume that shares the count of
// operations), so the swap copies onto and off another file system; server/extra is a
// folder the new release is merged into, and a release is kept beside server/. For
// each cut point the run is cut there, the volumes come back with what was durable,
// and the next conditional run takes over. Then the installation must hold one whole
// release with its versions, the kept release whole or none, the hold that goes with
// what runs, and every state file it held before: only the run log may lose its last
// lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "containers/swap_journal.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/deploy_scenario.h"
#include "support/file_tree.h"
#include "support/powercut/powercut_fs.h"
#include "support/sandbox.h"
#include "support/update_service_stub.h"
#include "support/zip_builder.h"

namespace qvt::test::powercut {

// Test names and failure lines show the model by name.
void PrintTo(Model model, std::ostream* out) {
    *out << (model == Model::Strict ? "strict" : "delayed allocation");
}

namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;
using nlohmann::json;

const std::string SCRIPT = "#!/bin/sh\nexec app\n";

std::string versions_body(const std::string& release) {
    return R"({"infrastructure_version": "1.0", "update_client_version": "2.0", "BET": "b-)" + release +
           R"(", "FET": "f-)" + release + R"(", "DVT": "d1", "update_type": "patch"})";
}

// A package that differs from release to release in every kind of entry the swap
// moves: renamed folders, the merged folder and the certificate folder on its mount.
std::vector<ZipEntry> release_package(const std::string& release) {
    return {{"backend/in.sh", SCRIPT},
            {"backend/only-" + release + ".txt", release},
            {"develop/in.sh", SCRIPT},
            {"dns/update-dns.sh", SCRIPT},
            {"extra/added-" + release + ".txt", "extra " + release},
            {"frontend/index.html", "<html>" + release},
            {"letsencrypt/acme.json", R"({"certificate": ")" + release + R"("})"},
            {"shopapi/in.sh", SCRIPT},
            {"stagingbackend/in.sh", SCRIPT}};
}

// A name write_file_atomic gives its temporary file: ".NAME.tmp" and a number.
bool temporary_name(const std::string& name) {
    static const std::regex temporary(R"(^\..+\.tmp[0-9]*$)");
    return std::regex_match(name, temporary);
}

// An operation's path without the number of a temporary name, which differs from run
// to run.
std::string same_in_every_run(const std::string& path) {
    static const std::regex number(R"(\.tmp[0-9]+)");
    return std::regex_replace(path, number, ".tmp");
}

std::string model_name(Model model) {
    return ::testing::PrintToString(model);
}

// A text in one line, shortened.
std::string shown(const std::string& text) {
    std::string line;
    for (const char c : text.substr(0, 60)) line += c == '\n' ? std::string("\\n") : std::string(1, c);
    return text.size() > 60 ? line + "..." : line;
}

// What differs between two trees, a few paths at most.
std::string difference(const Tree& found, const Tree& expected) {
    std::vector<std::string> lines;
    for (const auto& [path, value] : expected) {
        const auto it = found.find(path);
        if (it == found.end())
            lines.push_back(path + " missing");
        else if (it->second != value)
            lines.push_back(path + " is '" + shown(it->second) + "', not '" + shown(value) + "'");
    }
    for (const auto& [path, value] : found)
        if (!expected.count(path)) lines.push_back(path + " is extra");
    std::string text;
    for (size_t i = 0; i < lines.size() && i < 4; ++i) text += (i ? "; " : "") + lines[i];
    if (lines.size() > 4) text += "; and " + std::to_string(lines.size() - 4) + " more";
    return text;
}

size_t differences(const Tree& a, const Tree& b) {
    size_t n = 0;
    for (const auto& [path, value] : a) n += !b.count(path) || b.at(path) != value;
    for (const auto& [path, value] : b) n += !a.count(path);
    return n;
}

struct Release {
    std::string name;
    Tree server;           // server/, mount point included, with modes
    std::string versions;  // versions.json
};

// The kept release and its hold, as they go with one release running.
struct Beside {
    std::optional<Tree> kept;                // .server_previous/; none: nothing kept
    std::string kept_versions;               // what a rollback to it would record
    std::optional<json> hold;                // the versions held; none: no hold
    std::map<std::string, std::string> state;  // the state files (name, content)
};

// One run that is cut: where it starts, what it does uncut, and what may come of it.
struct Phase {
    std::string name;               // "deploy", "rollback"
    std::string start;              // backing folders of the starting state
    std::vector<std::string> args;  // of the run that is cut
    std::vector<Operation> ops;     // of the run uncut
    uint64_t first = 0, last = 0;   // the cut points: start of staging to end of swap
    // The run log's lines written once the stack is down and once it is up again: the
    // operations from `down` to before `up` are those of the stack's down time.
    uint64_t down = 0, up = 0;
    Release before, after;
    Beside with_before, with_after;
    std::string log_before;
};

class PowerCutSweep : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = fuse_unavailable();
        ASSERT_TRUE(why.empty()) << why;
        ::umask(022);
        set_up_deploy_scenario(sb_, stub_);
        sb_.write("server/extra/kept.txt", "placed by hand");
        sb_.write("server/notes.txt", "placed by hand");
    }
    void TearDown() override { machine_.reset(); }

    void offer(const std::string& release) {
        stub_.set("/get_versions", {.status = 200, .body = versions_body(release)});
        const std::string zip = sb_.root() + "/package-" + release + ".zip";
        const std::string unpacked = sb_.root() + "/unpacked-" + release;
        if (!fs::exists(zip)) {
            make_zip(zip, release_package(release));
            for (const ZipEntry& e : release_package(release)) {
                const fs::path p = fs::path(unpacked) / e.name;
                fs::create_directories(p.parent_path());
                write_file_atomic(p.string(), e.content, 0644);
            }
        }
        stub_.set("/replace_container_files", {.status = 200, .content_type = "application/zip", .body_file = zip});
        sb_.set_rules({StubRule{.program = "docker", .args_prefix = {"ps"}, .stdout_text = "Up 2 minutes\n"},
                       StubRule{.program = "7z", .unpack_from = unpacked}});
    }

    void run_ok(const std::vector<std::string>& args) {
        const EntryResult r = sb_.run_entry(args);
        ASSERT_EQ(r.status, 0) << r.log;
    }

    // The installation moves to `start`: install/ and, as the content of its own
    // volume, the certificate folder, which stays in server/ as an empty mount point.
    void move_installation_to(const std::string& start) {
        fs::create_directories(start);
        fs::rename(sb_.install(), start + "/install");
        fs::rename(start + "/install/server/letsencrypt", start + "/letsencrypt");
        fs::create_directory(start + "/install/server/letsencrypt");
        fs::create_directory(sb_.install());
    }

    Machine& mount(Model model, const std::string& start) {
        machine_.reset();
        machine_ = std::make_unique<Machine>(model);
        machine_->mount(start + "/install", sb_.install(), "install");
        machine_->mount(start + "/letsencrypt", sb_.install() + "/server/letsencrypt", "letsencrypt");
        return *machine_;
    }

    std::string path(const std::string& relative) const { return sb_.install() + "/" + relative; }

    std::string read_or_none(const std::string& relative) const {
        try {
            return path_exists(path(relative)) ? read_file(path(relative)) : "(none)";
        } catch (const std::exception& e) {
            return std::string("(unreadable: ") + e.what() + ")";
        }
    }

    Settings settings() const {
        Settings s = Settings::defaults();
        s.DOCKER_PATH = sb_.install();
        return s;
    }

    // The state files: every file at the top of the installation folder but the run
    // log and the hold, which a deploy lifts.
    std::map<std::string, std::string> state_files() const {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::directory_iterator(sb_.install())) {
            const std::string name = e.path().filename().string();
            if (!e.is_regular_file() || name == "logs.txt" || name == ".release_hold.json") continue;
            files[name] = read_file(e.path().string());
        }
        return files;
    }

    Release release(const std::string& name) const {
        return {name, file_tree_with_modes(path("server")), read_or_none("versions.json")};
    }

    std::optional<json> hold() const {
        if (!path_exists(path(".release_hold.json"))) return std::nullopt;
        return json::parse(read_file(path(".release_hold.json"))).at("versions");
    }

    Beside beside() const {
        Beside b;
        if (const std::optional<KeptRelease> kept = kept_release(settings())) {
            b.kept = file_tree_with_modes(kept->folder);
            b.kept_versions = kept->versions_text;
        }
        b.hold = hold();
        b.state = state_files();
        return b;
    }

    // Runs `args` uncut on the starting state in `start`, which holds release `from`
    // and leaves release `to`, and tells what it did. With `keep`, the state it leaves
    // becomes the backing folders' content.
    Phase reference(const std::string& name, const std::string& start, const std::vector<std::string>& args,
                    const std::string& from, const std::string& to, bool keep) {
        Phase p;
        p.name = name;
        p.start = start;
        p.args = args;
        Machine& m = mount(Model::Strict, start);
        p.before = release(from);
        p.with_before = beside();
        p.log_before = read_file(path("logs.txt"));
        const size_t logged = m.operations().size();
        const EntryResult r = sb_.run_entry(args);
        EXPECT_EQ(r.status, 0) << r.log;
        p.after = release(to);
        p.with_after = beside();
        const std::vector<Operation> ops = m.operations();
        p.ops.assign(ops.begin() + static_cast<long>(logged), ops.end());
        // The cut points: from the start of the staging (the staging folder's first
        // operation; a rollback stages nothing, its swap starts with the aside folder)
        // to the journal's removal that ends the swap.
        const std::string first_path = name == "deploy" ? "temp_server" : ".server_aside";
        for (const Operation& op : p.ops) {
            if (!op.number) continue;
            if (!p.first && op.path.rfind(first_path, 0) == 0) p.first = op.number;
            if (op.path == ".server_swap.json" && op.kind == "unlink") p.last = op.number;
        }
        // The stack's down and up: the run log's lines that follow them.
        const std::string log = read_file(path("logs.txt"));
        const auto write_of = [&](const std::string& line) -> uint64_t {
            const size_t at = log.find(line, p.log_before.size());
            if (at == std::string::npos) return 0;
            for (const Operation& op : p.ops) {
                if (op.kind != "write" || op.path != "logs.txt") continue;
                const size_t plus = op.detail.find('+');
                const uint64_t offset = std::stoull(op.detail.substr(0, plus));
                if (offset <= at && at < offset + std::stoull(op.detail.substr(plus + 1))) return op.number;
            }
            return 0;
        };
        p.down = write_of("docker compose down (server)");
        p.up = write_of("docker compose up -d (server)");
        if (keep)
            m.unmount();
        else
            m.discard();
        return p;
    }

    // What is wrong with the installation as the run after a cut left it; nothing when
    // all is well.
    std::vector<std::string> settled_problems(const Phase& p) const {
        std::vector<std::string> problems;
        const Tree server = file_tree_with_modes(path("server"));
        const Release* running = server == p.before.server ? &p.before : server == p.after.server ? &p.after : nullptr;
        if (!running) {
            const Release& nearer = differences(server, p.before.server) < differences(server, p.after.server)
                                        ? p.before
                                        : p.after;
            problems.push_back("server/ is not one whole release; against the " + nearer.name +
                               " release: " + difference(server, nearer.server));
        }
        const std::string versions = read_or_none("versions.json");
        if (running && versions != running->versions)
            problems.push_back("versions.json does not match the " + running->name + " release in server/: " +
                               shown(versions));
        for (const auto& e : fs::recursive_directory_iterator(path("server")))
            if (temporary_name(e.path().filename().string()))
                problems.push_back("a temporary file is left in server/: " + e.path().lexically_relative(path("server")).string());

        const Beside* expected = running == &p.before ? &p.with_before : running == &p.after ? &p.with_after : nullptr;
        // The kept release: whole (the one that goes with what runs) or none, and
        // offered to a rollback with its versions exactly when it is whole.
        if (path_exists(path(".server_previous"))) {
            const Tree kept = file_tree_with_modes(path(".server_previous"));
            std::optional<KeptRelease> offered;
            std::string refused;
            try {
                offered = kept_release(settings());
            } catch (const std::exception& e) {
                refused = e.what();
            }
            if (expected && expected->kept) {
                if (kept != *expected->kept)
                    problems.push_back("the kept release is not whole: " + difference(kept, *expected->kept));
                else if (!offered)
                    problems.push_back("the kept release is whole but not offered to a rollback " + refused);
                else if (offered->versions_text != expected->kept_versions)
                    problems.push_back("the kept release is offered with other versions: " +
                                       shown(offered->versions_text));
            } else if (offered) {
                const bool known = (p.with_before.kept && kept == *p.with_before.kept &&
                                    offered->versions_text == p.with_before.kept_versions) ||
                                   (p.with_after.kept && kept == *p.with_after.kept &&
                                    offered->versions_text == p.with_after.kept_versions);
                if (!known) problems.push_back("a kept release that is not one whole release is offered");
            }
        }
        if (expected) {
            std::optional<json> held;
            try {
                held = hold();
            } catch (const std::exception& e) {
                problems.push_back(std::string("the hold cannot be read: ") + e.what());
            }
            if (held != expected->hold)
                problems.push_back("the hold is " + (held ? held->dump() : "none") + " while the " + running->name +
                                   " release runs (expected " + (expected->hold ? expected->hold->dump() : "none") +
                                   ")");
        }
        for (const char* left : {".server_swap.json", ".server_aside"})
            if (path_exists(path(left))) problems.push_back(std::string(left) + " is left");
        return problems;
    }

    // The state files that were there before: none empty or partial (each as it was,
    // as the uncut run left it, or, for those a run rewrites with its times, a whole
    // JSON document), and once the next run is over, none missing (while a swap is
    // unsettled its journal stands for the kept release's record). The run log keeps
    // what it held before.
    std::vector<std::string> state_problems(const Phase& p, bool settled) const {
        std::vector<std::string> problems;
        for (const auto& [name, before] : p.with_before.state) {
            if (!path_exists(path(name))) {
                if (settled) problems.push_back(name + " is missing");
                continue;
            }
            const std::string now = read_or_none(name);
            const auto after = p.with_after.state.find(name);
            if (now.empty())
                problems.push_back(name + " is empty");
            else if (now != before && (after == p.with_after.state.end() || now != after->second) &&
                     !json::accept(now))
                problems.push_back(name + " is partial: " + shown(now));
        }
        const std::string log = read_or_none("logs.txt");
        if (log.compare(0, p.log_before.size(), p.log_before) != 0)
            problems.push_back("the run log lost lines it held before the run");
        return problems;
    }

    // Cuts the run of `p` after each of `points` under `model` and lets the next
    // conditional run take over. Returns what each cut lost, naming the cut point.
    std::vector<std::string> sweep(const Phase& p, Model model, const std::vector<uint64_t>& points,
                                   const std::function<bool(const Operation&)>& ignored_sync = {}) {
        std::vector<std::string> findings;
        for (const uint64_t point : points) {
            const Operation& op = *std::find_if(p.ops.begin(), p.ops.end(),
                                                [point](const Operation& o) { return o.number == point; });
            std::string where = model_name(model) + ", " + p.name + " cut after operation " + op.text();
            Machine& m = mount(model, p.start);
            if (ignored_sync) m.ignore_syncs(ignored_sync);
            m.cut_after(point);
            sb_.clear_calls();
            const EntryResult cut = sb_.run_entry(p.args);
            if (!m.cut_happened()) {
                findings.push_back(where + ": the run ended (status " + std::to_string(cut.status) +
                                   ") before the cut");
                m.discard();
                continue;
            }
            for (const Operation& seen : m.operations())
                if (seen.number == point &&
                    (seen.kind != op.kind || same_in_every_run(seen.path) != same_in_every_run(op.path)))
                    where += " (this run's: " + seen.text() + ")";
            m.remount();
            for (const std::string& problem : state_problems(p, false))
                findings.push_back(where + ", right after the cut: " + problem);
            const EntryResult next = sb_.run_entry({"conditional"});
            std::vector<std::string> problems = state_problems(p, true);
            for (const std::string& problem : settled_problems(p)) problems.push_back(problem);
            if (next.status != 0) {
                const std::vector<std::string> lines = Sandbox::lines(next.log);
                problems.push_back("the next run ended with status " + std::to_string(next.status) +
                                   (lines.empty() ? "" : ": " + shown(lines.back())));
            }
            for (const std::string& problem : problems) findings.push_back(where + ", after the next run: " + problem);
            m.discard();
        }
        return findings;
    }

    // The history (A, then C, then back to A, which puts a hold on C), and the two runs
    // the sweeps cut: the deploy of B over A, and the rollback from B to A after it.
    void prepare() {
        offer("A");
        run_ok({"unconditional"});
        offer("C");
        run_ok({"unconditional"});
        run_ok({"rollback"});
        const std::string deploy_start = sb_.root() + "/deploy-start";
        const std::string rollback_start = sb_.root() + "/rollback-start";
        move_installation_to(deploy_start);
        ASSERT_TRUE(run_process({"/bin/cp", "-a", deploy_start, rollback_start}).ok());
        offer("B");
        // The deploy runs on the copy, which it leaves as the rollback's start.
        deploy_ = reference("deploy", rollback_start, {"conditional"}, "A", "B", true);
        deploy_.start = deploy_start;
        ASSERT_FALSE(HasFailure());
        rollback_ = reference("rollback", rollback_start, {"rollback"}, "B", "A", false);
        ASSERT_FALSE(HasFailure());
        for (const Phase* p : {&deploy_, &rollback_}) {
            ASSERT_GT(p->first, 0u) << p->name << ": no start found in\n" << log_of(*p);
            ASSERT_GT(p->last, p->first) << p->name << ": no journal removal found in\n" << log_of(*p);
            ASSERT_TRUE(p->first < p->down && p->down < p->up && p->up < p->last)
                << p->name << ": the stack's down (" << p->down << ") and up (" << p->up
                << ") are not inside the cut points " << p->first << ".." << p->last << "\n"
                << log_of(*p);
        }
    }

    static std::string log_of(const Phase& p) {
        std::string text;
        for (const Operation& op : p.ops) text += op.text() + "\n";
        return text;
    }

    // Every operation from the start of staging to the end of the swap: a few hundred
    // in all, so there is no need to pick.
    static std::vector<uint64_t> every_point(const Phase& p) {
        std::vector<uint64_t> points;
        for (uint64_t k = p.first; k <= p.last; ++k) points.push_back(k);
        return points;
    }

    // Sweeps `p` under `model` and fails with every loss, naming the cut points.
    void expect_no_loss(const Phase& p, Model model) {
        const std::vector<uint64_t> points = every_point(p);
        const auto start = std::chrono::steady_clock::now();
        const std::vector<std::string> findings = sweep(p, model, points);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::cout << p.name << ", " << model_name(model) << ": " << points.size() << " cut points (operations "
                  << p.first << ".." << p.last << "; the stack is down for " << p.down << ".." << p.up - 1 << "), "
                  << seconds << " s\n";
        RecordProperty("cut_points", static_cast<int>(points.size()));
        RecordProperty("seconds", static_cast<int>(seconds + 0.5));
        EXPECT_TRUE(findings.empty()) << summary(findings) << "operations of the uncut run:\n" << log_of(p);
    }

    // The findings, at most 100, after the list of the cut points that lost anything.
    static std::string summary(const std::vector<std::string>& findings) {
        std::set<std::string> points;
        static const std::regex cut_point(R"(cut after operation ([0-9]+))");
        for (const std::string& f : findings) {
            std::smatch m;
            if (std::regex_search(f, m, cut_point)) points.insert(m[1]);
        }
        std::string text = std::to_string(points.size()) + " cut points lose data:";
        for (const std::string& point : points) text += " " + point;
        text += "\n";
        for (size_t i = 0; i < findings.size() && i < 100; ++i) text += findings[i] + "\n";
        if (findings.size() > 100) text += "... and " + std::to_string(findings.size() - 100) + " more\n";
        return text;
    }

    Phase deploy_, rollback_;
    Sandbox sb_;
    UpdateServiceStub stub_;
    std::unique_ptr<Machine> machine_;
};

class PowerCutSweepByModel : public PowerCutSweep, public ::testing::WithParamInterface<Model> {};

// The deploy of B over A, with C kept and held since a rollback from it, cut after
// each operation from the staging's first to the swap's last.
TEST_P(PowerCutSweepByModel, ADeployCutAfterAnyOperationLosesNothing) {
    prepare();
    if (HasFatalFailure()) return;
    expect_no_loss(deploy_, GetParam());
}

// The rollback from B to A that follows, cut after each operation of its swap.
TEST_P(PowerCutSweepByModel, ARollbackCutAfterAnyOperationLosesNothing) {
    prepare();
    if (HasFatalFailure()) return;
    expect_no_loss(rollback_, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Models, PowerCutSweepByModel,
                         ::testing::Values(Model::Strict, Model::DelayedAllocation),
                         [](const ::testing::TestParamInfo<Model>& info) {
                             return info.param == Model::Strict ? std::string("Strict")
                                                                : std::string("DelayedAllocation");
                         });

// The sweep is not blind: with the fsync of the certificate the deploy copies onto
// the mount point left out (the disk answers it but keeps nothing), a cut after the
// copy loses the certificate's content, and the sweep names the cut point.
TEST_F(PowerCutSweep, WithOneFsyncLeftOutOfTheSwapACutLosesDataAndTheSweepSaysWhere) {
    prepare();
    if (HasFatalFailure()) return;
    const auto left_out = [](const Operation& op) {
        return op.mount == "letsencrypt" && op.path == "acme.json" && op.kind != "fsyncdir";
    };
    // From the first operation after that sync to the end of the swap.
    std::vector<uint64_t> points;
    bool synced = false;
    for (const Operation& op : deploy_.ops) {
        if (synced && op.number && op.number <= deploy_.last) points.push_back(op.number);
        synced = synced || (!op.number && left_out(op));
    }
    ASSERT_FALSE(points.empty()) << "the deploy never syncs the certificate it copies onto the mount point:\n"
                                 << log_of(deploy_);
    const std::vector<std::string> findings = sweep(deploy_, Model::Strict, points, left_out);
    std::vector<std::string> lost;
    for (const std::string& f : findings)
        if (f.find("letsencrypt/acme.json") != std::string::npos) lost.push_back(f);
    EXPECT_FALSE(lost.empty()) << "no cut after the copy lost the certificate; " << summary(findings);
    std::cout << "with the certificate's fsync left out, " << summary(lost);
}

}  // namespace
}  // namespace qvt::test::powercut
