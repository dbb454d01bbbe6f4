// The update run's check phase, end to end: the real entry in a child process, a
// sandbox installation folder, recording docker stand-in and the HTTPS stand-in of
// the update service.
#include <gtest/gtest.h>

#include "config/restart_decision.h"
#include "support/sandbox.h"
#include "support/update_service_stub.h"

namespace qvt {
namespace {

using namespace test;

using nlohmann::json;
using test::Sandbox;
using test::StubResponse;
using test::UpdateServiceStub;

const std::string DASHES(59, '-');
const std::string EXIT_ERROR = "[T] Exitting due to previous errors 💔 ";
const std::string COMPLETED_0 = "[T] Process Completed | 0 exceptions logged ";
const std::string CONDITIONAL = "[T] Running in [conditional] status ";
const std::string CATCH = "[T] error running quorvant Docker:  ";

json versions() {
    return {{"infrastructure_version", 0.9},
            {"update_client_version", "1.50"},
            {"BET", "1.0.4"},
            {"FET", "2.1"},
            {"DVT", 7},
            {"update_type", "patch"}};
}

json config() {
    return json::parse(R"({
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
                      "default_user": {"username": "u", "password": "p-secret"}}
        }
    })");
}

struct CheckPhase : ::testing::Test {
    Sandbox sb;
    UpdateServiceStub svc;

    void SetUp() override {
        sb.overrides().update(svc.overrides());
        sb.overrides()["probe_wait_ms"] = 10;
        sb.overrides()["request_timeout_s"] = 5;
        sb.overrides()["ALLOWED_API_URLS"] = {svc.domain(), "beta." + svc.domain()};
        sb.write("versions.json", versions().dump(4));
        sb.write("config.json", config().dump(4));
        sb.mkdir("linux_updates");
        for (const char* name : {"backend", "frontend", "traefik"}) probe_answer(name, "Up 2 hours");
        svc.set("/verify_access", {200, "{}"});
        svc.set("/get_versions", {200, versions().dump()});
        svc.set("/record_error", {200, "{}"});
    }

    void probe_answer(const std::string& container, const std::string& status) {
        // Later rules would never match: put the most specific answer first.
        std::vector<test::StubRule> rules;
        test::StubRule rule;
        rule.program = "docker";
        rule.args_prefix = {"ps", "--filter", "name=" + container};
        rule.stdout_text = status + "\n";
        rules.push_back(rule);
        for (const auto& c : sb_rules_) rules.push_back(c);
        sb_rules_ = rules;
        sb.set_rules(sb_rules_);
    }

    // The run log after the banner, timestamps masked.
    static std::vector<std::string> after_banner(const std::string& log) {
        auto lines = Sandbox::lines(Sandbox::mask_timestamps(log));
        EXPECT_GE(lines.size(), 9u);
        return std::vector<std::string>(lines.begin() + std::min<size_t>(9, lines.size()), lines.end());
    }

    std::vector<std::string> probed() const {
        std::vector<std::string> names;
        for (const auto& call : sb.calls("docker")) {
            EXPECT_EQ(call.args.size(), 6u);
            if (call.args.size() == 6 && call.args[0] == "ps" && call.args[1] == "--filter" &&
                call.args[3] == "--format" && call.args[4] == "{{.Status}}" && call.args[5] == "--all")
                names.push_back(call.args[2]);
            else
                names.push_back("unexpected call");
        }
        return names;
    }

    std::vector<json> report_bodies() const {
        std::vector<json> bodies;
        for (const auto& r : svc.requests("/record_error"))
            bodies.push_back(json::parse(Sandbox::mask_timestamps(r.body)));
        return bodies;
    }

    std::vector<test::StubRule> sb_rules_;
};

const std::vector<std::string> ALL_PROBES = {"name=backend", "name=frontend", "name=traefik"};

TEST_F(CheckPhase, NothingNewSkipsTheRestartAndReportsNothing) {
    const auto r = sb.run_entry({"conditional"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(after_banner(r.log), (std::vector<std::string>{CONDITIONAL, "[T] --> skipping restart ", COMPLETED_0}));
    EXPECT_EQ(probed(), ALL_PROBES);
    EXPECT_TRUE(svc.requests("/record_error").empty());
    const json credentials = {{"number", "1042"}, {"apikey", "k-1"}};
    ASSERT_EQ(svc.requests().size(), 2u);
    EXPECT_EQ(svc.requests()[0].path, "/verify_access");
    EXPECT_EQ(json::parse(svc.requests()[0].body), credentials);
    EXPECT_EQ(svc.requests()[1].path, "/get_versions");
    EXPECT_EQ(json::parse(svc.requests()[1].body), credentials);
    EXPECT_EQ(svc.requests()[0].host.rfind("api.updates.example.com", 0), 0u);
}

TEST_F(CheckPhase, StoppedContainerMakesTheReportGoOut) {
    probe_answer("frontend", "Exited (1) 3 minutes ago");
    probe_answer("backend", "");  // not listed: counted, but without a line
    const auto r = sb.run_entry({"conditional"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(after_banner(r.log),
              (std::vector<std::string>{
                  CONDITIONAL, "[T] --> skipping restart ", "[T] frontend container is not running  ",
                  "[T] Proccess finished with 1 errors. ", "[T] Process Completed | 1 exceptions logged "}));
    EXPECT_EQ(report_bodies(), (std::vector<json>{{{"number", "1042"},
                                                   {"apikey", "k-1"},
                                                   {"error_list", {"[T] frontend container is not running "}},
                                                   {"runtime_args", "conditional"},
                                                   {"severity", "6"}}}));
}

TEST_F(CheckPhase, StoppedStagingBackendOutweighsARunningBackend) {
    probe_answer("backend", "Up 1 hour\nExited (0) 2 days ago");
    probe_answer("traefik", "Restarting (1) 5 seconds ago");
    const auto r = sb.run_entry({"conditional"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(report_bodies().at(0)["severity"], "10");
    EXPECT_EQ(report_bodies().at(0)["error_list"], json({"[T] backend container is not running "}));
}

TEST_F(CheckPhase, FailedReportIsLoggedAndCountedButSentNowhere) {
    probe_answer("traefik", "Exited (137) 1 second ago");
    // The report's request outlives the run's request limit (5 s) by far.
    svc.set("/record_error", {200, "{}", "application/json", "", std::chrono::seconds(60)});
    const auto r = sb.run_entry({"conditional"});
    EXPECT_EQ(r.status, 0);
    const auto lines = after_banner(r.log);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], "[T] traefik container is not running  ");
    const std::string failed = "[T] Unable to log errors:  ";
    EXPECT_EQ(lines[3].substr(0, failed.size()), failed);
    EXPECT_GT(lines[3].size(), failed.size() + 1);
    EXPECT_EQ(lines[4], "[T] Process Completed | 2 exceptions logged ");
    EXPECT_EQ(svc.requests("/record_error").size(), 1u);
}

TEST_F(CheckPhase, FailuresBeforeAuthenticationSendNothing) {
    const std::string range = " Ingress Port can only be 443 or in the range of 4000-5000 | provided: ";
    json missing_name = config();
    missing_name["general"].erase("business_name");
    json bad_port = config();
    bad_port["containers"]["frontend"]["ingress_port"] = 80;
    json bad_domain = config();
    bad_domain["general"]["update_url"] = "UPDATES.example.com";
    json not_a_name = config();
    not_a_name["general"]["business_name"] = json::array({"acme"});
    json no_versions_key = versions();
    no_versions_key.erase("update_client_version");
    json two_points = versions();
    two_points["infrastructure_version"] = "1.2.3";
    const struct {
        std::string label;
        std::string versions_text;  // "" leaves versions.json missing
        json config;
        std::vector<std::string> lines;
    } cases[] = {
        {"no versions.json",
         "",
         config(),
         {"[T] ERROR: unbale to read current versions:  cannot open versions.json: No such file or directory"}},
        {"version key missing", no_versions_key.dump(), config(), {CATCH + "'update_client_version'"}},
        {"version with two points",
         two_points.dump(),
         config(),
         {CATCH + "infrastructure_version of versions.json does not read as a decimal number"}},
        {"required key missing",
         versions().dump(),
         missing_name,
         {"[T] Unable to read a non-optional Value:  'business_name'"}},
        {"port out of range", versions().dump(), bad_port, {"[T] Frontend" + range + "80 "}},
        {"domain not allowed", versions().dump(), bad_domain, {"[T] Invalid value found for general.update_url "}},
        {"customer name not a text", versions().dump(), not_a_name, {CATCH + "general.business_name is not a text"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Sandbox box;
        box.overrides() = sb.overrides();
        box.overrides()["DOCKER_PATH"] = box.install();
        if (!c.versions_text.empty()) box.write("versions.json", c.versions_text);
        box.write("config.json", c.config.dump());
        const size_t requests_before = svc.requests().size();
        const auto r = box.run_entry({"conditional"});
        EXPECT_EQ(r.status, 1);
        auto expected = c.lines;
        expected.insert(expected.begin(), CONDITIONAL);
        expected.push_back(EXIT_ERROR);
        EXPECT_EQ(after_banner(r.log), expected);
        EXPECT_TRUE(box.calls("docker").empty());
        EXPECT_EQ(svc.requests().size(), requests_before);
        // Nothing of config.json reaches the log.
        EXPECT_EQ(r.log.find("k-1"), std::string::npos);
        EXPECT_EQ(r.log.find("p-secret"), std::string::npos);
    }
}

TEST_F(CheckPhase, VersionsFileThatIsNotJson) {
    sb.write("versions.json", "{\"BET\": ");
    const auto r = sb.run_entry({"conditional"});
    EXPECT_EQ(r.status, 1);
    const auto lines = after_banner(r.log);
    ASSERT_EQ(lines.size(), 3u);
    const std::string prefix = "[T] ERROR: unbale to read current versions:  ";
    EXPECT_EQ(lines[1].substr(0, prefix.size()), prefix);
    EXPECT_EQ(lines[2], EXIT_ERROR);
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(CheckPhase, RefusedAuthenticationEndsWithoutProbesOrReport) {
    svc.set("/verify_access", {401, "{\"detail\": \"no\"}"});
    const auto r = sb.run_entry({"conditional"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        after_banner(r.log),
        (std::vector<std::string>{CONDITIONAL, "[T] you do not have permissions to run this solution ", EXIT_ERROR}));
    EXPECT_TRUE(sb.calls("docker").empty());
    EXPECT_EQ(svc.requests().size(), 1u);
}

TEST_F(CheckPhase, FailedAuthenticationIsAnErrorLineButNotReported) {
    sb.overrides()["connect_to"] = "api." + svc.domain() + ":443:127.0.0.1:1";
    const auto r = sb.run_entry({"conditional"});
    EXPECT_EQ(r.status, 1);
    const auto lines = after_banner(r.log);
    ASSERT_EQ(lines.size(), 3u);
    const std::string prefix = "[T] ERROR: something went wrong while authenticating:  ";
    EXPECT_EQ(lines[1].substr(0, prefix.size()), prefix);
    EXPECT_GT(lines[1].size(), prefix.size() + 1);
    EXPECT_EQ(lines[2], EXIT_ERROR);
    EXPECT_TRUE(sb.calls("docker").empty());
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(CheckPhase, VersionsRefusedAfterAuthenticationRunsTheReport) {
    svc.set("/get_versions", {500, "service down"});
    auto r = sb.run_entry({"conditional"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_banner(r.log),
              (std::vector<std::string>{CONDITIONAL, "[T] ERROR: Unable to retrieve versions, will exit:  service down",
                                        EXIT_ERROR}));
    EXPECT_EQ(probed(), ALL_PROBES);
    EXPECT_TRUE(svc.requests("/record_error").empty());
}

TEST_F(CheckPhase, VersionsRefusedWithAStoppedContainerSendsTheReport) {
    svc.set("/get_versions", {500, "service down"});
    probe_answer("frontend", "Exited (2) 1 minute ago");
    const auto r = sb.run_entry({"unconditional"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_banner(r.log),
              (std::vector<std::string>{"[T] Running in [Unconditional] status, will restart regardless ",
                                        "[T] ERROR: Unable to retrieve versions, will exit:  service down",
                                        "[T] frontend container is not running  ",
                                        "[T] Proccess finished with 1 errors. ", EXIT_ERROR}));
    EXPECT_EQ(report_bodies(), (std::vector<json>{{{"number", "1042"},
                                                   {"apikey", "k-1"},
                                                   {"error_list", {"[T] frontend container is not running "}},
                                                   {"runtime_args", "unconditional"},
                                                   {"severity", "4"}}}));
}

TEST_F(CheckPhase, VersionsAnswerThatIsNotJson) {
    svc.set("/get_versions", {200, "<html>"});
    const auto r = sb.run_entry({"conditional"});
    EXPECT_EQ(r.status, 1);
    const auto lines = after_banner(r.log);
    ASSERT_EQ(lines.size(), 3u);
    const std::string prefix = "[T] ERROR: something went wrong while getting versions:  ";
    EXPECT_EQ(lines[1].substr(0, prefix.size()), prefix);
    EXPECT_EQ(lines[2], EXIT_ERROR);
    EXPECT_EQ(probed(), ALL_PROBES);
    EXPECT_TRUE(svc.requests("/record_error").empty());
}

// The restart decision: what the run logs right after dispatch for a new versions document.
TEST_F(CheckPhase, RestartDecision) {
    const auto with = [](json doc, const std::string& key, const json& value) {
        if (value.is_discarded())
            doc.erase(key);
        else
            doc[key] = value;
        return doc;
    };
    const json gone = json(json::value_t::discarded);
    const std::vector<std::string> app_block_bet = {
        "[T] --> found new App Versions ", "[T] " + DASHES + " ", "[T] Name: Backend ",  "[T] Current Version: 1.0.4 ",
        "[T] New Version:     1.0.5 ",     "[T] " + DASHES + " ", "[T] Name: Frontend ", "[T] Current Version: 2.1 ",
        "[T] New Version:     2.1 ",       "[T] " + DASHES + " ", "[T] Name: Develop ",  "[T] Current Version: 7 ",
        "[T] New Version:     7 ",         "[T] " + DASHES + " ",
    };
    const std::vector<std::string> app_block_dvt = {
        "[T] --> found new App Versions ", "[T] " + DASHES + " ", "[T] Name: Backend ",  "[T] Current Version: 1.0.4 ",
        "[T] New Version:     1.0.4 ",     "[T] " + DASHES + " ", "[T] Name: Frontend ", "[T] Current Version: 2.1 ",
        "[T] New Version:     2.1 ",       "[T] " + DASHES + " ", "[T] Name: Develop ",  "[T] Current Version: 7 ",
        "[T] New Version:     7 ",         "[T] " + DASHES + " ",
    };
    const std::vector<std::string> infra_block = {
        "[T] --> found new Infrastructure or Client Versions ",
        "[T] " + DASHES + " ",
        "[T] Name: Infrastructure Version ",
        "[T] Current Version: 0.9 ",
        "[T] New Version:     0.9 ",
        "[T] " + DASHES + " ",
        "[T] Name: Client Version ",
        "[T] Current Version: 1.50 ",
        "[T] New Version:     1.5 ",
        "[T] " + DASHES + " ",
    };
    const std::vector<std::string> forcing = {"[T] --> forcing a restart due to a release 🟢 "};
    const std::vector<std::string> skipping = {"[T] --> skipping restart ", COMPLETED_0};
    const struct {
        std::string label;
        json installed;
        json offered;
        std::vector<std::string> lines;  // after the dispatch line; for a deploy, up to the deploy phase
        bool deploys;
    } cases[] = {
        {"backend differs", versions(), with(versions(), "BET", "1.0.5"), app_block_bet, true},
        {"number 7 against text 7", versions(), with(versions(), "DVT", "7"), app_block_dvt, true},
        {"client 1.50 against 1.5", versions(), with(versions(), "update_client_version", "1.5"), infra_block, true},
        {"new release", versions(), with(versions(), "update_type", "release"), forcing, true},
        {"both release", with(versions(), "update_type", "release"), with(versions(), "update_type", "release"),
         skipping, false},
        {"installed release, new patch", with(versions(), "update_type", "release"), versions(), skipping, false},
        {"same number written differently", versions(), with(versions(), "infrastructure_version", 0.90), skipping,
         false},
        {"new release, installed without update_type",
         with(versions(), "update_type", gone),
         with(versions(), "update_type", "release"),
         {CATCH + "'update_type'", EXIT_ERROR},
         false},
        {"new without update_type",
         versions(),
         with(versions(), "update_type", gone),
         {CATCH + "'update_type'", EXIT_ERROR},
         false},
        {"new without DVT", versions(), with(versions(), "DVT", gone), {CATCH + "'DVT'", EXIT_ERROR}, false},
        {"installed without FET", with(versions(), "FET", gone), versions(), {CATCH + "'FET'", EXIT_ERROR}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The rule itself, in-process: its lines, or the failure the entry's catch logs.
        std::vector<std::string> lines;
        bool restart = false;
        try {
            const RestartDecision decision = decide_restart(c.installed, c.offered);
            restart = decision.restart;
            for (const auto& line : decision.lines) lines.push_back("[T] " + line + " ");
            if (!restart) lines.insert(lines.end(), skipping.begin(), skipping.end());
        } catch (const std::exception& e) {
            lines = {CATCH + e.what(), EXIT_ERROR};
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(restart, c.deploys);
    }

    // The wiring through the entry, once per outcome: a deploy, a skip, a failure.
    for (const size_t i : {size_t{0}, size_t{4}, size_t{9}}) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.label);
        Sandbox box;
        box.overrides() = sb.overrides();
        box.overrides()["DOCKER_PATH"] = box.install();
        box.set_rules(sb_rules_);
        box.write("versions.json", c.installed.dump(4));
        box.write("config.json", config().dump(4));
        svc.set("/get_versions", {200, c.offered.dump()});
        const auto r = box.run_entry({"conditional"});
        auto lines = after_banner(r.log);
        ASSERT_GE(lines.size(), 1 + c.lines.size());
        EXPECT_EQ(lines[0], CONDITIONAL);
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + c.lines.size()), c.lines);
        if (c.deploys) {
            EXPECT_EQ(r.log.find("skipping restart"), std::string::npos);
        } else {
            EXPECT_EQ(lines.size(), 1 + c.lines.size());
            EXPECT_EQ(r.status, c.lines.back() == EXIT_ERROR ? 1 : 0);
            EXPECT_EQ(box.calls("docker").size(), 3u);  // the report's probes, also for the error exit
        }
    }
}

TEST_F(CheckPhase, UnconditionalRunComparesNothing) {
    svc.set("/get_versions", {200, json{{"anything", 1}}.dump()});
    const auto r = sb.run_entry({"unconditional"});
    const auto lines = after_banner(r.log);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[T] Running in [Unconditional] status, will restart regardless ");
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("found new"), std::string::npos);
        EXPECT_EQ(line.find("skipping restart"), std::string::npos);
        EXPECT_EQ(line.find("'BET'"), std::string::npos);
    }
}

TEST_F(CheckPhase, LegacyInstallationIsMigratedFirst) {
    sb.write("versions.json", json{{"infrastructure_version", "0.85"},
                                   {"update_client_version", "not a number"},
                                   {"BET", "1.0.4"},
                                   {"FET", "2.1"},
                                   {"DVT", 7},
                                   {"update_type", "patch"}}
                                  .dump());
    std::remove((sb.install() + "/config.json").c_str());
    sb.write("custom_config.txt",
             "CUSTOMER_NAME=acme\nCUSTOMER_NUMBER=0042\nAPI_KEY=k-2\nMSSQL_CONTAINER=no\nDB_HOST=db\n"
             "DB_USER=u\nROOT_PASSWORD=p-secret\nDB_PORT=1433\nUPDATE_URL=" +
                 svc.domain() + "\n");
    svc.set("/get_prerequisites", {404, ""});
    svc.set("/get_versions", {500, "later"});
    const auto r = sb.run_entry({"conditional"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        after_banner(r.log),
        (std::vector<std::string>{
            CONDITIONAL,
            "[T] ‼️ you're running an older version of quorvant docker, will need to install prerequisites once "
            "for the new update ",
            "[T] current Infrastructure version [0.85] ", "[T] current Client version [not a number] ",
            "[T] Setting up prerequisites... ", "[T] Installed update prerequisites: ✅ ",
            "[T] Unable to read some values from optional containers:  'stagingbackend'",
            "[T] will assume it is disabled with default values ",
            "[T] Unable to read some values from optional containers:  'shopapi'",
            "[T] will assume it is disabled with default values ",
            "[T] ERROR: Unable to retrieve versions, will exit:  later", EXIT_ERROR}));
    const auto verify = svc.requests("/verify_access");
    ASSERT_EQ(verify.size(), 1u);
    EXPECT_EQ(json::parse(verify[0].body), (json{{"number", "42"}, {"apikey", "k-2"}}));
    EXPECT_TRUE(sb.exists("protected"));
}

TEST_F(CheckPhase, LegacyTestThresholds) {
    const struct {
        json infra, client;
        bool migrates;
    } cases[] = {
        {0.85, 2, true}, {"0.85", 2, true},     {0.86, 1.45, false},     {0.86, "1.100", true},
        {1, 1.44, true}, {" 1.0 ", "2", false}, {"1e0", "1.5e0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.infra.dump() + " " + c.client.dump());
        Sandbox box;
        box.overrides() = sb.overrides();
        box.overrides()["DOCKER_PATH"] = box.install();
        box.set_rules(sb_rules_);
        json v = versions();
        v["infrastructure_version"] = c.infra;
        v["update_client_version"] = c.client;
        box.write("versions.json", v.dump());
        box.write("config.json", config().dump());  // no custom_config.txt: a migration fails at once
        svc.set("/get_versions", {200, v.dump()});
        const auto r = box.run_entry({"conditional"});
        const bool migrated = r.log.find("you're running an older version") != std::string::npos;
        EXPECT_EQ(migrated, c.migrates);
        EXPECT_EQ(r.status, c.migrates ? 1 : 0);
    }
}

TEST_F(CheckPhase, HostileConfigValuesNeverCrashTheRun) {
    const struct {
        std::string pointer;
        json value;
        std::string line;  // the line before the exit line
    } cases[] = {
        {"/general/update_url", "updätes.example.com", "[T] Invalid value found for general.update_url "},
        {"/general/update_url", 1e308, "[T] Invalid value found for general.update_url "},
        {"/containers/backend/ingress_port", 99999999999999999999.0,
         "[T] one of more ingress_port's are not of type Int "},
        {"/containers/backend/ingress_port", -9223372036854775807LL - 1,
         "[T] Backend Ingress Port can only be 443 or in the range of 4000-5000 | provided: -9223372036854775808 "},
        {"/containers/shopapi/ingress_port", 6000,
         "[T] ShopApi Ingress Port can only be 443 or in the range of 4000-5000 | provided: 6000 "},
        {"/general/business_name", nullptr, CATCH + "general.business_name is not a text"},
        {"/containers", "k-1\"'ü",
         "[T] Unable to read a non-optional Value:  'traefik' cannot be read: the value "
         "that should hold it is not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pointer + " " + c.value.dump());
        Sandbox box;
        box.overrides() = sb.overrides();
        box.overrides()["DOCKER_PATH"] = box.install();
        box.write("versions.json", versions().dump());
        json doc = config();
        doc[json::json_pointer(c.pointer)] = c.value;
        box.write("config.json", doc.dump());
        const auto r = box.run_entry({"conditional"});
        EXPECT_EQ(r.status, 1);
        const auto lines = after_banner(r.log);
        EXPECT_EQ(lines, (std::vector<std::string>{CONDITIONAL, c.line, EXIT_ERROR}));
    }
    // Texts the service never sees as a problem: non-ASCII and quotes go out as given.
    json doc = config();
    doc["general"]["apikey"] = "k\"'ü😀";
    doc["general"]["customer_number"] = "00ü";
    doc["general"]["business_name"] = "  Müller \"x\" ";
    sb.write("config.json", doc.dump());
    const auto r = sb.run_entry({"conditional"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(json::parse(svc.requests("/verify_access").at(0).body), (json{{"number", "00ü"}, {"apikey", "k\"'ü😀"}}));
    EXPECT_EQ(r.log.find("k\"'"), std::string::npos);
}

}  // namespace
}  // namespace qvt
