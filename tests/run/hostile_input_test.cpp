// Hostile inputs to the whole run, end to end through the real entry in a child process
// and the HTTPS stand-in of the update service: a version text of 100,000 digits,
// documents nested 30,000 levels deep and a 50 MiB versions answer each end with a
// specified line or a normal run, never a signal, and the run after them works.
#include <gtest/gtest.h>

#include "support/sandbox.h"
#include "support/update_service_stub.h"

namespace qvt {
namespace {

using nlohmann::json;
using test::Sandbox;
using test::StubResponse;
using test::UpdateServiceStub;

const std::string EXIT_ERROR = "[T] Exitting due to previous errors 💔 ";
const std::string COMPLETED_0 = "[T] Process Completed | 0 exceptions logged ";
const std::string SKIPPING = "[T] --> skipping restart ";

json versions() {
    return {{"infrastructure_version", 0.9},
            {"update_client_version", "1.50"},
            {"BET", "1.0.4"},
            {"FET", "2.1"},
            {"DVT", 7},
            {"update_type", "patch"}};
}

std::string nested(size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

struct HostileInput : ::testing::Test {
    Sandbox sb;
    UpdateServiceStub svc;

    void SetUp() override {
        sb.overrides().update(svc.overrides());
        sb.overrides()["probe_wait_ms"] = 10;
        sb.overrides()["request_timeout_s"] = 30;
        sb.overrides()["ALLOWED_API_URLS"] = {svc.domain()};
        sb.write("versions.json", versions().dump(4));
        sb.write("config.json", json::parse(R"({
            "general": {"business_name": "acme", "customer_number": 1042, "apikey": "k-1",
                        "update_url": "updates.example.com"},
            "containers": {
                "traefik": {"log_level": "ERROR", "delay_before_check": 60, "enabled": true},
                "backend": {"nodeport": 32500, "ingress_port": 443, "enabled": true},
                "frontend": {"nodeport": 32400, "ingress_port": 443, "enabled": true},
                "develop": {"nodeport": 32100, "ingress_port": 443, "enabled": false},
                "stagingbackend": {"nodeport": 32501, "ingress_port": 443, "enabled": false},
                "shopapi": {"nodeport": 32502, "ingress_port": 443, "enabled": false},
                "mssql": {"port": 1433, "pid": "Express", "enabled": true,
                          "default_user": {"username": "u", "password": "p-secret"}}}})")
                                    .dump(4));
        sb.mkdir("linux_updates");
        test::StubRule up;
        up.program = "docker";
        up.args_prefix = {"ps"};
        up.stdout_text = "Up 2 hours\n";
        sb.set_rules({up});
        svc.set("/verify_access", {200, "{}"});
        svc.set("/record_error", {200, "{}"});
    }

    // The last run's lines after its mode line, timestamps masked (the run log keeps
    // the earlier runs above).
    static std::vector<std::string> after_mode_line(const test::EntryResult& r) {
        const auto lines = Sandbox::lines(Sandbox::mask_timestamps(r.log));
        size_t start = lines.size();
        while (start > 0 && lines[start - 1] != "[T] Running in [conditional] status ") --start;
        return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(start), lines.end());
    }

    // A conditional run against an answer that offers the installed versions.
    void expect_next_run_works() {
        svc.set("/get_versions", {200, sb.read("versions.json")});
        const auto r = sb.run_entry({"conditional"});
        EXPECT_EQ(r.status, 0) << r.log;
        EXPECT_EQ(after_mode_line(r), (std::vector<std::string>{SKIPPING, COMPLETED_0}));
    }
};

TEST_F(HostileInput, VersionTextOfAHundredThousandDigitsComparesAndTheRunGoesOn) {
    // Installed (as a deploy of such an answer leaves it) and offered alike: the legacy
    // test reads both versions (above 0.85 and 1.44), the restart decision compares
    // them, nothing is new and the run completes, this time and the next.
    json huge = versions();
    huge["infrastructure_version"] = std::string(100000, '9');
    huge["update_client_version"] = "1." + std::string(100000, '5');
    sb.write("versions.json", huge.dump(4));
    svc.set("/get_versions", {200, huge.dump()});
    const auto r = sb.run_entry({"conditional"});
    EXPECT_EQ(r.status, 0) << r.log.substr(0, 2000);
    EXPECT_EQ(after_mode_line(r), (std::vector<std::string>{SKIPPING, COMPLETED_0}));
    expect_next_run_works();
}

TEST_F(HostileInput, DocumentsNestedThirtyThousandLevelsAreRefusedAsNotReadable) {
    for (const std::string& body : {nested(30000), R"({"BET": )" + nested(30000) + "}"}) {
        svc.set("/get_versions", {200, body});
        const auto r = sb.run_entry({"conditional"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(after_mode_line(r),
                  (std::vector<std::string>{"[T] ERROR: something went wrong while getting versions:  the "
                                            "get_versions answer nests arrays and objects deeper than 64 levels",
                                            EXIT_ERROR}));
    }
    expect_next_run_works();

    const std::string installed = sb.read("versions.json");
    sb.write("versions.json", R"({"infrastructure_version": )" + nested(30000) + "}");
    const auto r = sb.run_entry({"conditional"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_mode_line(r),
              (std::vector<std::string>{
                  "[T] ERROR: unbale to read current versions:  versions.json nests arrays and objects deeper than 64 "
                  "levels",
                  EXIT_ERROR}));
    sb.write("versions.json", installed);
    expect_next_run_works();
}

TEST_F(HostileInput, FiftyMebibyteVersionsAnswerIsRefusedWithoutBufferingIt) {
    svc.set("/get_versions", {200, "[" + std::string(50u << 20, ' ') + "]"});
    const auto r = sb.run_entry({"conditional"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_mode_line(r),
              (std::vector<std::string>{"[T] ERROR: something went wrong while getting versions:  "
                                        "POST https://api." +
                                            svc.domain() + "/get_versions failed: the answer is larger than 16 MiB",
                                        EXIT_ERROR}));
    expect_next_run_works();
}

}  // namespace
}  // namespace qvt
