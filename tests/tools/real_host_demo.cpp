// A complete unconditional update against the real host of scripts/real_host:
// `real_host_demo [STATE_FILE]`. Installs the stack once, then redeploys the running
// stack with a second unconditional run and prints that run's log, its wall time and
// how long the application containers were down (from the engine's events and from
// the run log). Leaves the host as it found it: stack removed, root's crontab restored.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "support/real_host.h"

namespace {

using Clock = std::chrono::system_clock;

double seconds_since_epoch(Clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Seconds between the run log's stack-down line (written when the down has ended)
// and its stack-up line (whole seconds: the log's resolution). The down itself
// started before its line; the engine's events give the full window.
long log_down_to_up(const std::string& log) {
    static const std::regex stamp(R"(^\[\d+-\d\d-\d\d (\d\d):(\d\d):(\d\d)\] )");
    long down = -1, up = -1;
    for (const std::string& line : qvt::test::Sandbox::lines(log)) {
        std::smatch m;
        if (!std::regex_search(line, m, stamp)) continue;
        const long t = std::stol(m[1]) * 3600 + std::stol(m[2]) * 60 + std::stol(m[3]);
        if (line.find("docker compose down (server)") != std::string::npos) down = t;
        if (line.find("docker compose up -d (server)") != std::string::npos) up = t;
    }
    return down >= 0 && up >= 0 ? up - down : -1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qvt::test;
    if (argc > 1) ::setenv("QVT_REAL_HOST_STATE", argv[1], 1);
    try {
        const RealHost host = RealHost::load();
        reset_real_host_stack(host);
        RootCrontabGuard crontab(host);
        UpdateServiceStub stub;
        int status = 0;
        {
            RealHostInstallation installation(host, stub);
            prepare_update_installation(host, installation, stub);
            installation.overrides()["probe_wait_ms"] = 5000;

            std::cout << "== first installation (unconditional run on a host without a stack)\n" << std::flush;
            auto t0 = Clock::now();
            const EntryResult first = installation.run_entry({"unconditional"});
            auto t1 = Clock::now();
            std::printf("   exit status %d, wall time %.1f s\n", first.status,
                        std::chrono::duration<double>(t1 - t0).count());
            const std::size_t offset = first.log.size();

            std::cout << "== redeploy of the running stack (unconditional run)\n" << std::flush;
            t0 = Clock::now();
            const EntryResult second = installation.run_entry({"unconditional"});
            t1 = Clock::now();
            status = second.status;
            std::cout << second.log.substr(offset);
            std::printf("== exit status %d, wall time %.1f s (the fixed 5 s wait before the probes included)\n",
                        second.status, std::chrono::duration<double>(t1 - t0).count());

            const double down =
                stack_down_time(container_events(seconds_since_epoch(t0), seconds_since_epoch(t1) + 1)).total;
            if (down > 0)
                std::printf("== containers down from the first stop to the last start: %.2f s (engine events)\n", down);
            const long window = log_down_to_up(second.log.substr(offset));
            if (window >= 0)
                std::printf("== run log: %ld s from the stack-down line (down ended) to the stack-up line\n", window);
            std::cout << "== containers now:\n"
                      << host_command({"docker", "ps", "--format", "   {{.Names}}\t{{.Status}}\t{{.Ports}}"}).out;
            reset_real_host_stack(host);
        }
        crontab.restore();
        return status;
    } catch (const std::exception& e) {
        std::cerr << "real_host_demo: " << e.what() << "\n";
        return 1;
    }
}
