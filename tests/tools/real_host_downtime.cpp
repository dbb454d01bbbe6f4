// The stack's down time of a real unconditional update against the real host of
// scripts/real_host, beside the same swap done by hand with the bare tools and beside
// a rollback, on one stack in one run: `real_host_downtime [ROUNDS] [STATE_FILE]`.
//
// Installs the stack and deploys it once more (so that a release is kept to roll back
// to), then per round (5 by default) redeploys it four ways, each measured from the
// engine's events (first application container stopped to last started):
//   program     an unconditional run of the program;
//   bare        docker-compose down; cp -r STAGED/. server/; docker-compose up -d
//               (STAGED: a copy of the deployed server folder, made beforehand, as
//               the program stages its package before the swap);
//   attempts    the bare sequence with the program's commands and order of attempts:
//               `sudo docker compose ...` through the shell first, the stand-alone
//               `sudo docker-compose ...` when that fails;
//   rollback    a rollback run of the program: the kept release and the running one
//               exchanged (the same release, its images on the host: no pull).
// Prints the medians, the ratio program / bare, how much of the difference the
// compose plug-in attempts and sudo account for, and the rollback beside the deploy.
// Leaves the host as it found it: stack removed, root's crontab restored.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "support/real_host.h"

namespace {

using Clock = std::chrono::system_clock;
using qvt::ProcessOptions;
using qvt::ProcessResult;

double now_s() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string list(const std::vector<double>& values) {
    std::string out;
    char text[32];
    for (const double v : values) {
        std::snprintf(text, sizeof text, "%s%.2f", out.empty() ? "" : ", ", v);
        out += text;
    }
    return out;
}

// One step of a hand-made swap: its wall time and whether it ended with status 0.
struct Step {
    double seconds = 0;
    bool ok = false;
};

Step timed(const std::vector<std::string>& argv, const std::string& folder) {
    ProcessOptions options;
    options.working_dir = folder;
    const double t0 = now_s();
    const ProcessResult r = qvt::run_process(argv, options);
    return {now_s() - t0, r.ok()};
}

// The same through /bin/sh, as the program runs its compose commands.
Step timed_shell(const std::string& command, const std::string& folder) {
    ProcessOptions options;
    options.working_dir = folder;
    const double t0 = now_s();
    const ProcessResult r = qvt::run_shell(command, options);
    return {now_s() - t0, r.ok()};
}

void require(const Step& step, const std::string& what) {
    if (!step.ok) throw std::runtime_error(what + " failed");
}

// The down time of the stack in [t0, t1], from the engine's events.
qvt::test::StackDownTime down_time(double t0, double t1) {
    const auto down = qvt::test::stack_down_time(qvt::test::container_events(t0, t1 + 1));
    if (down.total <= 0) throw std::runtime_error("the engine's events show no stop and start of the stack");
    return down;
}

// The down times of one way to redeploy, over the rounds.
struct Series {
    std::string name;
    std::vector<double> total{}, stopping{}, between{}, starting{};
    void add(const qvt::test::StackDownTime& d) {
        total.push_back(d.total);
        stopping.push_back(d.stopping);
        between.push_back(d.between);
        starting.push_back(d.starting);
    }
    void print() const {
        std::printf("   %-48s %6.2f s  = down %5.2f + between %5.2f + up %5.2f  (runs: %s)\n", name.c_str(),
                    median(total), median(stopping), median(between), median(starting), list(total).c_str());
    }
};

}  // namespace

int main(int argc, char** argv) {
    using namespace qvt::test;
    namespace fs = std::filesystem;
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (argc > 2) ::setenv("QVT_REAL_HOST_STATE", argv[2], 1);
    try {
        const RealHost host = RealHost::load();
        reset_real_host_stack(host);
        RootCrontabGuard crontab(host);
        UpdateServiceStub stub;
        {
            RealHostInstallation installation(host, stub);
            prepare_update_installation(host, installation, stub);
            installation.overrides()["probe_wait_ms"] = 0;  // after the stack is up: not in the window
            const std::string server = installation.install() + "/server";
            const std::string staged = installation.root() + "/staged";

            std::cout << "== installing the stack (unconditional run on a host without a stack)\n" << std::flush;
            if (installation.run_entry({"unconditional"}).status != 0)
                throw std::runtime_error("the first installation failed: see " + installation.install() + "/logs.txt");
            std::cout << "== deploying it once more, so that a release is kept to roll back to\n" << std::flush;
            if (installation.run_entry({"unconditional"}).status != 0)
                throw std::runtime_error("the second deploy failed: see " + installation.install() + "/logs.txt");

            Series program{"program, unconditional run:"};
            Series bare{"bare tools: docker-compose down, cp -r, up -d:"};
            Series attempts{"bare tools in the program's order of attempts:"};
            Series rollback{"program, rollback run:"};
            std::vector<double> plugin_down, plugin_up;

            const auto run_entry = [&](const std::string& kind, Series& series) {
                const double t0 = now_s();
                const EntryResult run = installation.run_entry({kind});
                const double t1 = now_s();
                if (run.status != 0)
                    throw std::runtime_error("the " + kind + " run failed with status " + std::to_string(run.status));
                series.add(down_time(t0, t1));
            };
            const auto run_program = [&] { run_entry("unconditional", program); };
            // The hold it leaves is lifted by the next unconditional run.
            const auto run_rollback = [&] { run_entry("rollback", rollback); };
            // The staged tree, made outside the window as the program's staging is.
            const auto stage = [&] {
                fs::remove_all(staged);
                require(timed({"cp", "-r", server, staged}, "/"), "staging a copy of the server folder");
            };
            const auto run_bare = [&] {
                stage();
                const double t0 = now_s();
                require(timed({"docker-compose", "down"}, server), "docker-compose down");
                require(timed({"cp", "-r", staged + "/.", server + "/"}, "/"), "cp -r");
                require(timed({"docker-compose", "up", "-d"}, server), "docker-compose up -d");
                bare.add(down_time(t0, now_s()));
            };
            const auto run_attempts = [&] {
                stage();
                const double t0 = now_s();
                Step plugin = timed_shell("sudo docker compose down", server);
                plugin_down.push_back(plugin.seconds);
                if (!plugin.ok) require(timed_shell("sudo docker-compose down", server), "sudo docker-compose down");
                require(timed({"cp", "-r", staged + "/.", server + "/"}, "/"), "cp -r");
                plugin = timed_shell("sudo docker compose up -d", server);
                plugin_up.push_back(plugin.seconds);
                if (!plugin.ok) require(timed_shell("sudo docker-compose up -d", server), "sudo docker-compose up -d");
                attempts.add(down_time(t0, now_s()));
            };

            // The order turns from round to round, so that a drift in the machine's
            // load does not favour one way.
            const std::vector<std::function<void()>> ways = {run_program, run_bare, run_attempts, run_rollback};
            for (int round = 0; round < rounds; ++round) {
                for (size_t i = 0; i < ways.size(); ++i) ways[(i + static_cast<size_t>(round)) % ways.size()]();
                std::printf("== round %d of %d: program %.2f s, bare %.2f s, bare with the program's attempts %.2f s\n",
                            round + 1, rounds, program.total.back(), bare.total.back(), attempts.total.back());
                std::printf("   round %d of %d: rollback %.2f s\n", round + 1, rounds, rollback.total.back());
                std::fflush(stdout);
            }

            const bool plugin_present = host_command({"docker", "compose", "version"}).ok();
            const double p = median(program.total), b = median(bare.total);
            std::printf(
                "== stack down time from the engine's events (first application container stopped to\n"
                "   last started; down: to the last removed, up: from the first created), median of %d\n"
                "   rounds on the same stack\n",
                rounds);
            program.print();
            bare.print();
            attempts.print();
            rollback.print();
            // Differences within a round: its ways ran a minute apart at most, so
            // a change in the machine's load from round to round falls out.
            std::vector<double> program_extra, attempts_extra;
            for (size_t i = 0; i < program.total.size(); ++i) {
                program_extra.push_back(program.total[i] - bare.total[i]);
                attempts_extra.push_back(attempts.total[i] - bare.total[i]);
            }
            const double extra = median(program_extra), attempts_share = median(attempts_extra);
            std::printf(
                "   ratio program / bare tools: %.2f of the medians, %.2f with the median extra per round"
                " (target <= 1.1)\n",
                p / b, (b + extra) / b);
            std::printf(
                "   compose plug-in %s; the attempt before each stand-alone command takes\n"
                "     %.2f s before down (outside the window) and %.2f s before up (inside it)\n",
                plugin_present ? "installed" : "not installed", median(plugin_down), median(plugin_up));
            std::printf(
                "   the program's extra per round: median %.2f s (runs: %s), of which\n"
                "     %.2f s from the attempts and sudo (attempts - bare, runs: %s)\n"
                "     %.2f s from the rest of its swap (its file steps and the network create)\n",
                extra, list(program_extra).c_str(), attempts_share, list(attempts_extra).c_str(),
                extra - attempts_share);
            std::vector<double> rollback_extra;
            for (size_t i = 0; i < rollback.total.size(); ++i)
                rollback_extra.push_back(rollback.total[i] - program.total[i]);
            std::printf(
                "   rollback beside the deploy: ratio rollback / program %.2f of the medians; the rollback's\n"
                "     extra per round: median %.2f s (runs: %s)\n",
                median(rollback.total) / p, median(rollback_extra), list(rollback_extra).c_str());
            reset_real_host_stack(host);
        }
        crontab.restore();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "real_host_downtime: " << e.what() << "\n";
        return 1;
    }
}
