// The pre-update backup inside a whole update run through the real entry: after the
// image pulls, before the stack goes down, against a docker stand-in that plays the
// database container.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>

#include "platform/files.h"
#include "support/deploy_scenario.h"
#include "support/sandbox.h"
#include "support/update_service_stub.h"

namespace qvt::test {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

class PreUpdateBackupRun : public testing::Test {
protected:
    void SetUp() override {
        set_up_deploy_scenario(sb_, service_);
        // The update run reads the database's backup folder from config.json.
        nlohmann::ordered_json config = nlohmann::ordered_json::parse(sb_.read("config.json"));
        config["containers"]["mssql"]["volumes"] = {{"backup", {{"path", backup_}}}};
        sb_.write("config.json", config.dump(), 0600);
        fs::create_directories(backup_);
        const std::string env_file = sb_.root() + "/mssql.env";
        write_file_atomic(env_file, "SA_PASSWORD='sa-secret'\n", 0600);
        sb_.play_database_container(env_file, {{"/var/opt/mssql/backup", backup_}});
        sb_.overrides()["PRE_UPDATE_BACKUP"] = true;
        rules_ = {StubRule{.program = "docker", .args_prefix = {"ps"}, .stdout_text = "Up 2 minutes\n"},
                  StubRule{.program = "7z", .unpack_from = sb_.root() + "/unpacked"},
                  query_tool_answer("sys.databases", "WorkA\nWorkB\n"),
                  query_tool_answer("sys.master_files", "4096\n")};
        sb_.set_rules(rules_);
        fs::create_directories(sb_.root() + "/textfile");
    }

    // The stand-ins' rules with `first` ahead of the usual ones.
    void set_rules_with(const StubRule& first) {
        std::vector<StubRule> rules = {first};
        rules.insert(rules.end(), rules_.begin(), rules_.end());
        sb_.set_rules(rules);
    }
    void stop_database_container() {
        set_rules_with(StubRule{.program = "docker",
                                .args_prefix = {"ps", "--filter", "name=mssql"},
                                .stdout_text = "Exited (0) 3 hours ago\n"});
    }

    json status() const { return json::parse(sb_.read("status.json")); }
    std::string metrics() const { return read_file(sb_.root() + "/textfile/perform_installation.prom"); }

    // Each call as its program and arguments, the container's query tool left out.
    V calls() const {
        V out;
        for (const auto& c : sb_.calls()) {
            if (c.program == "sqlcmd") continue;
            std::string line = c.program;
            for (const auto& a : c.args) line += " " + a;
            out.push_back(line);
        }
        return out;
    }

    // The index of the first call that begins with `start`, or the number of calls.
    static size_t first(const V& calls, const std::string& start) {
        return static_cast<size_t>(
            std::find_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(start, 0) == 0; }) -
            calls.begin());
    }

    V backup_statements() const {
        V out;
        for (const auto& c : sb_.calls("sqlcmd"))
            if (!c.inputs.empty() && c.inputs[0].text.find("sys.") == std::string::npos)
                out.push_back(c.inputs[0].text);
        return out;
    }

    // The calls that name the database container.
    V database_calls() const {
        V out;
        for (const auto& c : calls())
            if (c.find("mssql") != std::string::npos) out.push_back(c);
        return out;
    }

    // The run ends with the error exit after one line that begins with `line_start`;
    // the stack, the server folder and versions.json are untouched and
    // the error report went out.
    void expect_ended_before_the_stack(const std::string& line_start) {
        const std::string versions = sb_.read("versions.json");
        const EntryResult r = sb_.run_entry({"unconditional"});
        EXPECT_EQ(r.status, 1) << r.log;
        const V lines = Sandbox::lines(Sandbox::mask_timestamps(r.log));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.rfind(line_start, 0) == 0; }),
                  1)
            << r.log;
        EXPECT_EQ(lines.back(), "[T] Exitting due to previous errors 💔 ");
        EXPECT_TRUE(sb_.calls("sudo").empty());
        EXPECT_EQ(sb_.read("versions.json"), versions);
        EXPECT_EQ(sb_.read("server/compose.yaml"), "old compose");
        EXPECT_EQ(service_.requests("/record_error").size(), 1u);
    }

    Sandbox sb_;
    UpdateServiceStub service_;
    std::string backup_ = sb_.root() + "/db/backup";
    std::vector<StubRule> rules_;
};

TEST_F(PreUpdateBackupRun, TakenAfterThePullsAndBeforeTheStackGoesDown) {
    const EntryResult r = sb_.run_entry({"unconditional"});
    ASSERT_EQ(r.status, 0) << r.log;

    const V all = calls();
    const size_t last_pull = all.size() - 1 - first(V(all.rbegin(), all.rend()), "docker pull");
    const size_t first_exec = first(all, "docker exec mssql");
    const size_t down = first(all, "sudo docker compose down");
    ASSERT_LT(down, all.size());
    EXPECT_LT(last_pull, first_exec);
    EXPECT_EQ(
        std::count_if(all.begin(), all.end(), [](const std::string& c) { return c.rfind("docker exec", 0) == 0; }), 6);
    EXPECT_LT(all.size() - 1 - first(V(all.rbegin(), all.rend()), "docker exec"), down);

    const V folders = [&] {
        V names;
        for (const auto& e : fs::directory_iterator(backup_ + "/pre-update")) names.push_back(e.path().filename());
        return names;
    }();
    ASSERT_EQ(folders.size(), 1u);
    const std::string folder = backup_ + "/pre-update/" + folders[0];
    const std::string inside = "/var/opt/mssql/backup/pre-update/" + folders[0];
    EXPECT_EQ(backup_statements(),
              (V{"BACKUP DATABASE [WorkA] TO DISK = N'" + inside + "/1.bak' WITH COPY_ONLY, CHECKSUM, INIT;\nGO\n",
                 "RESTORE VERIFYONLY FROM DISK = N'" + inside + "/1.bak' WITH CHECKSUM;\nGO\n",
                 "BACKUP DATABASE [WorkB] TO DISK = N'" + inside + "/2.bak' WITH COPY_ONLY, CHECKSUM, INIT;\nGO\n",
                 "RESTORE VERIFYONLY FROM DISK = N'" + inside + "/2.bak' WITH CHECKSUM;\nGO\n"}));
    EXPECT_EQ(json::parse(read_file(folder + "/manifest.json")), json::parse(R"({"1": "WorkA", "2": "WorkB"})"));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 10001u);
    const std::string log = Sandbox::mask_timestamps(r.log);
    EXPECT_NE(log.find("[T] pre-update backup:  2 tenant databases, 4096 bytes of data files, into " + folder + "\n"),
              std::string::npos)
        << log;
    const std::string verified = "[T] pre-update backup verified:  " + folder + " (";
    const size_t at = log.find(verified);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string bytes = log.substr(at + verified.size(), log.find(' ', at + verified.size()) - at - verified.size());

    // Monitoring names the backup the log names: its folder, size and the time in its name.
    std::tm named{};
    ASSERT_NE(::strptime(folders[0].c_str(), "%Y%m%dT%H%M%SZ", &named), nullptr) << folders[0];
    const json expected = {{"time", ::timegm(&named)}, {"bytes", std::stoull(bytes)}, {"folder", folder}};
    EXPECT_EQ(status()["last_pre_update_backup"], expected);
    const std::string prom = metrics();
    for (const std::string& sample :
         {"perform_installation_pre_update_backup_timestamp_seconds " + std::to_string(::timegm(&named)) + "\n",
          "perform_installation_pre_update_backup_bytes " + bytes + "\n",
          "perform_installation_pre_update_backup_info{folder=\"" + folder + "\"} 1\n"})
        EXPECT_NE(prom.find("\n" + sample), std::string::npos) << sample << prom;

    // A deploy that backs nothing up (the database container stopped) keeps the last
    // backup's facts.
    stop_database_container();
    const EntryResult next = sb_.run_entry({"unconditional"});
    ASSERT_EQ(next.status, 0) << next.log;
    EXPECT_NE(next.log.find("the database container is not running"), std::string::npos) << next.log;
    EXPECT_EQ(status()["last_pre_update_backup"], expected);
}

// A backup that fails, or finds no room, ends the run with the error exit and its
// report before anything of the stack is touched; the new versions are not recorded.
TEST_F(PreUpdateBackupRun, FailingBackupEndsTheRunWithTheStackUntouched) {
    set_rules_with(query_tool_answer("BACKUP DATABASE [WorkB]", "Msg 3201, Level 16\n", 1));
    expect_ended_before_the_stack(
        "[T] ERROR: pre-update backup failed:  database 'WorkB' (2.bak), BACKUP DATABASE: the query tool ended with "
        "exit status 1: Msg 3201, Level 16");
    // A failed backup is no backup to restore from.
    EXPECT_FALSE(status().contains("last_pre_update_backup"));
    EXPECT_EQ(metrics().find("backup"), std::string::npos);
}

TEST_F(PreUpdateBackupRun, NoRoomEndsTheRunWithTheStackUntouched) {
    sb_.overrides()["free_space_bytes"] = 4096;
    expect_ended_before_the_stack("[T] ERROR: pre-update backup failed:  not enough room in " + backup_ +
                                  "/pre-update: 4096 bytes free, ");
    for (const auto& statement : backup_statements()) ADD_FAILURE() << "sent: " << statement;
}

// Off (the default), or with no database container running, the deploy makes no
// call to the database.
TEST_F(PreUpdateBackupRun, OffTheDeployMakesNoDatabaseCall) {
    sb_.overrides()["PRE_UPDATE_BACKUP"] = false;
    const EntryResult r = sb_.run_entry({"unconditional"});
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(database_calls(), V{});
    EXPECT_EQ(r.log.find("pre-update backup"), std::string::npos);
    EXPECT_FALSE(status().contains("last_pre_update_backup"));
    EXPECT_EQ(metrics().find("backup"), std::string::npos);
}

TEST_F(PreUpdateBackupRun, WithTheDatabaseContainerStoppedNothingIsBackedUp) {
    stop_database_container();
    const EntryResult r = sb_.run_entry({"unconditional"});
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(database_calls(), V{"docker ps --filter name=mssql --format {{.Status}} --all"});
    EXPECT_NE(Sandbox::mask_timestamps(r.log).find(
                  "[T] pre-update backup:  the database container is not running, nothing to back up\n"),
              std::string::npos)
        << r.log;
    EXPECT_FALSE(fs::exists(backup_ + "/pre-update"));
}

}  // namespace
}  // namespace qvt::test
