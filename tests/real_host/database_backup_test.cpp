// The database side of an update on the real host: a protected run that brings the
// database up and grants the login, then an update that backs every tenant database
// up before its stack goes down, while every process's command line on the host (the
// container's processes among them) is sampled for either password.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/real_host.h"
#include "support/sandbox.h"
#include "support/update_service_stub.h"

namespace qvt::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// The files in `folder` whose names begin with `prefix`.
std::vector<std::string> files_starting(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path().string());
    return found;
}

uid_t owner_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
    return st.st_uid;
}

using RealHostDatabaseBackup = RealHostUpdateTest;

TEST_F(RealHostDatabaseBackup, NoPasswordInAnyArgumentAndTheBackupLandsOnTheHostForTheServer) {
    const std::string db = installation_->root() + "/database";
    for (const char* folder : {"/data", "/backup", "/translogs"}) fs::create_directories(db + folder);
    const std::vector<std::string> tenants = {"Work]x", "Work'y", "WorkZ"};
    std::string tenant_file;
    for (const auto& t : tenants) tenant_file += t + "\n";
    write_file_atomic(db + "/data/tenants.txt", tenant_file, 0644);

    const std::string sa_password = "Sa Pw $HOME 7";
    const std::string login_password = "login \"pw\" `id` ;] 8";
    ordered_json config = ordered_json::parse(installation_->read("config.json"));
    ordered_json& mssql = config["containers"]["mssql"];
    mssql["enabled"] = true;
    mssql["sa_user"] = {{"password", sa_password}};
    mssql["default_user"] = {{"username", "app"}, {"password", login_password}};
    mssql["volumes"] = {{"data", {{"path", db + "/data"}}},
                        {"backup", {{"path", db + "/backup"}}},
                        {"translogs", {{"path", db + "/translogs"}}}};
    installation_->write("config.json", config.dump(4), 0600);
    write_file_atomic(installation_->overrides()["SETTINGS_FILE"].get<std::string>(), "PRE_UPDATE_BACKUP=on\n", 0600);

    // Both passwords are sampled in every process's arguments for the whole of both
    // runs; the administrator's lives in the container's environment by design.
    SecretWatch sa_watch(sa_password, SecretWatch::Scope::ArgumentsOnly);
    SecretWatch login_watch(login_password, SecretWatch::Scope::ArgumentsOnly);
    const EntryResult protected_run = installation_->run_entry({"protected"});
    ASSERT_EQ(protected_run.status, 0) << protected_run.log << protected_run.stderr_text;
    ASSERT_EQ(inspect_container("mssql").state, "running");
    const std::size_t log_offset = installation_->read("logs.txt").size();
    const EntryResult update = installation_->run_entry({"unconditional"});
    sa_watch.stop();
    login_watch.stop();
    ASSERT_EQ(update.status, 0) << update.log << update.stderr_text;
    EXPECT_EQ(sa_watch.leaks(), std::vector<std::string>{});
    EXPECT_EQ(login_watch.leaks(), std::vector<std::string>{});

    // The same watch sees a password that a command does put in its arguments, on the
    // host (the docker client) and in the container, for no longer than a query.
    {
        SecretWatch canary(sa_password, SecretWatch::Scope::ArgumentsOnly);
        ASSERT_TRUE(host_command({"docker", "exec", "mssql", "sh", "-c", "sleep 1; exit 0", "sh", sa_password}).ok());
        canary.stop();
        const auto seen = canary.leaks();
        EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& l) {
            return l.find("cmdline: docker exec mssql") != std::string::npos;
        })) << testing::PrintToString(seen);
        EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& l) {
            return l.find("cmdline: sh -c sleep 1; exit 0 sh") != std::string::npos;
        })) << testing::PrintToString(seen);
    }

    // The backup: one folder the database server's user owns, with the stand-in's file
    // for each tenant and the manifest that maps the files to the names.
    const std::string root = db + "/backup/pre-update";
    std::vector<std::string> folders;
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.is_directory()) folders.push_back(entry.path().string());
    ASSERT_EQ(folders.size(), 1u);
    const std::string folder = folders[0];
    EXPECT_EQ(owner_of(folder), 10001u);
    EXPECT_EQ(owner_of(root), 10001u);
    for (std::size_t i = 1; i <= tenants.size(); ++i)
        EXPECT_EQ(read_file(folder + "/" + std::to_string(i) + ".bak"), "stand-in backup\n") << i;
    EXPECT_EQ(json::parse(read_file(folder + "/manifest.json")),
              (json{{"1", tenants[0]}, {"2", tenants[1]}, {"3", tenants[2]}}));
    EXPECT_FALSE(path_exists(folder + "/INCOMPLETE"));
    const std::string log = Sandbox::mask_timestamps(update.log.substr(log_offset));
    EXPECT_NE(log.find("[T] pre-update backup verified:  " + folder + " ("), std::string::npos) << log;
    EXPECT_EQ(json::parse(installation_->read("status.json"))["last_pre_update_backup"]["folder"], folder);

    // No statement file is left behind, in the data folder or the backup folder.
    EXPECT_EQ(files_starting(db + "/data", ".grant-"), std::vector<std::string>{});
    EXPECT_EQ(files_starting(root, ".backup-"), std::vector<std::string>{});
}

}  // namespace
}  // namespace qvt::test
