// The pre-update backup against a docker stand-in that plays the database container:
// bash runs the exec'd command and the query tool's stand-in reads each statement
// from its input file in the backup folder and answers by rules.
#include "database/pre_update_backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "run/exits.h"
#include "support/log_capture.h"
#include "support/run_steps.h"
#include "support/sandbox.h"

namespace qvt::test {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

const std::string BACKUP_INSIDE = "/var/opt/mssql/backup";
const char* const TENANT_QUERY_TEXT = "SET NOCOUNT ON; SELECT name FROM sys.databases WHERE name LIKE 'Work%';";
const char* const SIZE_QUERY_TEXT =
    "SET NOCOUNT ON; SELECT SUM(CAST(size AS bigint)) * 8192 FROM sys.master_files WHERE type = 0 AND "
    "DB_NAME(database_id) LIKE 'Work%';";
const uint64_t DATA_BYTES = 123456789;

std::chrono::system_clock::time_point utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return std::chrono::system_clock::from_time_t(::timegm(&t));
}

struct Owner {
    unsigned uid = 0, gid = 0, mode = 0;
};
Owner owner_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    return {st.st_uid, st.st_gid, st.st_mode & 07777u};
}

// A complete backup folder as an earlier run left it, or an incomplete one.
void old_backup(const std::string& folder, bool complete, bool with_manifest = true) {
    fs::create_directories(folder);
    write_file_atomic(folder + "/1.bak", "old", 0600);
    if (with_manifest) write_file_atomic(folder + "/manifest.json", "{\"1\": \"WorkA\"}\n", 0644);
    if (!complete) write_file_atomic(folder + "/INCOMPLETE", "", 0644);
}

V names_in(const std::string& folder) {
    V names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Two tenant databases, one with a name that would break out of a bracket or a
// string literal were it not quoted, in a played database container whose backup
// folder is a sandbox folder.
class PreUpdateBackupTest : public testing::Test {
public:
    PreUpdateBackupTest() : lr_(sb_) {
        fs::create_directories(backup_);
        const std::string env_file = sb_.root() + "/mssql.env";
        write_file_atomic(env_file, "ACCEPT_EULA='Y'\nSA_PASSWORD='" + sa_password_ + "'\n", 0600);
        sb_.play_database_container(env_file, {{BACKUP_INSIDE, backup_}});
        request_.backup_folder = backup_;
        request_.keep = 2;
        request_.query_timeout_seconds = query_timeout_below(lr_.run.settings.CONTAINER_EXEC_TIME_LIMIT);
        request_.now = utc(2026, 12, 15, 14, 38, 56);
        request_.free_bytes = uint64_t{1} << 40;
        answer_with({});
    }

    // The tenant and size queries answered, then `more` (which come first).
    void answer_with(std::vector<StubRule> more) {
        more.push_back(query_tool_answer("sys.databases", "WorkA\nWork]B';--\n"));
        more.push_back(query_tool_answer("sys.master_files", "           " + std::to_string(DATA_BYTES) + "\n"));
        sb_.set_rules(more);
    }

    // Runs the backup as the orchestrator does: a StepFailure ends the run.
    std::optional<PreUpdateBackup> back_up() {
        try {
            return back_up_tenant_databases(lr_.run, request_);
        } catch (const RunExit& exit) {
            EXPECT_EQ(exit.status, 1);
            return std::nullopt;
        }
    }

    // The statements the query tool read, each from its own input file in the
    // pre-update folder (mode 0400, the database server's user) ending with a line GO,
    // run with the fixed options, -b and the time-out; and the administrator's
    // password only in the tool's password variable, never in an argument.
    V statements_read() {
        V statements;
        const V options = {"-S",
                           "localhost",
                           "-U",
                           "sa",
                           "-h",
                           "-1",
                           "-C",
                           "-x",
                           "-b",
                           "-t",
                           std::to_string(request_.query_timeout_seconds),
                           "-i"};
        for (const auto& call : sb_.calls()) {
            for (const auto& arg : call.args) EXPECT_EQ(arg.find(sa_password_), std::string::npos);
            if (call.program != "sqlcmd") continue;
            EXPECT_EQ(call.env.at("SQLCMDPASSWORD"), sa_password_);
            EXPECT_EQ(call.args.size(), options.size() + 1);
            if (call.args.size() != options.size() + 1) continue;
            EXPECT_EQ(V(call.args.begin(), call.args.end() - 1), options);
            EXPECT_EQ(call.args.back().rfind(BACKUP_INSIDE + "/pre-update/.backup-", 0), 0u) << call.args.back();
            EXPECT_EQ(call.inputs.size(), 1u);
            if (call.inputs.size() != 1) continue;
            const InputFile& input = call.inputs[0];
            EXPECT_EQ(input.mode, 0400u);
            EXPECT_EQ(input.uid, 10001u);
            const std::string& text = input.text;
            EXPECT_EQ(text.size() > 4 ? text.substr(text.size() - 4) : text, "\nGO\n");
            statements.push_back(text.substr(0, text.size() < 4 ? 0 : text.size() - 4));
        }
        return statements;
    }

    std::string root() const { return backup_ + "/pre-update"; }
    std::string folder() const { return root() + "/20261215T143856Z"; }
    std::string file_inside(int n) const {
        return BACKUP_INSIDE + "/pre-update/20261215T143856Z/" + std::to_string(n) + ".bak";
    }
    V leftover_inputs() const {
        V left;
        if (!fs::exists(root())) return left;
        for (const auto& name : names_in(root()))
            if (name.rfind(".backup-", 0) == 0) left.push_back(name);
        return left;
    }

    const std::string sa_password_ = "Sa]Pw $(id) \" ;-- `id` ä€";
    Sandbox sb_;
    std::string backup_ = sb_.root() + "/db/backup";
    LoggedRun lr_;
    PreUpdateBackupRequest request_;
};

TEST_F(PreUpdateBackupTest, EveryTenantIsBackedUpThenVerifiedIntoAFolderOfItsOwnNamedByNumber) {
    const auto backup = back_up();
    ASSERT_TRUE(backup);

    const V statements = statements_read();
    EXPECT_EQ(statements,
              (V{TENANT_QUERY_TEXT, SIZE_QUERY_TEXT,
                 "BACKUP DATABASE [WorkA] TO DISK = N'" + file_inside(1) + "' WITH COPY_ONLY, CHECKSUM, INIT;",
                 "RESTORE VERIFYONLY FROM DISK = N'" + file_inside(1) + "' WITH CHECKSUM;",
                 "BACKUP DATABASE [Work]]B';--] TO DISK = N'" + file_inside(2) + "' WITH COPY_ONLY, CHECKSUM, INIT;",
                 "RESTORE VERIFYONLY FROM DISK = N'" + file_inside(2) + "' WITH CHECKSUM;"}));
    // The tokenizer of the project's statement check reads them as the intended forms.
    const nlohmann::json check = {{"kind", "backup"},
                                  {"folder", BACKUP_INSIDE + "/pre-update/20261215T143856Z"},
                                  {"tenants", V{"WorkA", "Work]B';--"}},
                                  {"statements", V(statements.begin() + 2, statements.end())}};
    write_file_atomic(sb_.root() + "/statements.json", check.dump(), 0600);
    const ProcessResult p =
        run_process({"/usr/bin/python3", std::string(QVT_TEST_SOURCE_DIR) + "/database/tsql_statement_check.py",
                     sb_.root() + "/statements.json"});
    EXPECT_EQ(p.out, "ok\n") << p.err;

    // The folders belong to the database server, which writes the files; the manifest
    // maps each file's number to its database; nothing marks the folder incomplete.
    for (const std::string& f : {root(), folder()}) {
        const Owner o = owner_of(f);
        EXPECT_EQ(o.uid, 10001u) << f;
        EXPECT_EQ(o.gid, 10001u) << f;
        EXPECT_EQ(o.mode, 0700u) << f;
    }
    EXPECT_EQ(names_in(folder()), V{"manifest.json"});
    EXPECT_EQ(nlohmann::ordered_json::parse(read_file(folder() + "/manifest.json")),
              nlohmann::ordered_json::parse(R"({"1": "WorkA", "2": "Work]B';--"})"));
    EXPECT_EQ(leftover_inputs(), V{});

    EXPECT_EQ(backup->folder, folder());
    EXPECT_EQ(backup->databases, (V{"WorkA", "Work]B';--"}));
    EXPECT_EQ(backup->bytes, tree_room(folder(), 1).bytes);
    EXPECT_EQ(backup->time, request_.now);
    EXPECT_EQ(lr_.lines(),
              (V{"[T] pre-update backup:  2 tenant databases, 123456789 bytes of data files, into " + folder(),
                 "[T] pre-update backup verified:  " + folder() + " (" + std::to_string(backup->bytes) + " bytes)"}));
    EXPECT_TRUE(lr_.run.log.ERROR_LIST.empty());
}

// Once the new backup is verified: the newest complete ones up to the number kept,
// the new one first even when the clock went back since an older one; folders of
// failed or killed backups never count and go; what is not a backup folder stays.
TEST_F(PreUpdateBackupTest, RetentionKeepsTheNewestCompleteBackupsAndNeverCountsIncompleteOnes) {
    struct Case {
        std::string name;
        int keep;
        V complete, incomplete, without_manifest;
        V remaining;
    } cases[] = {
        {"keep 2",
         2,
         {"20260101T000000Z", "20260201T000000Z"},
         {"20260301T000000Z"},
         {"20260401T000000Z"},
         {"20260201T000000Z", "20261215T143856Z", "notes", "readme.txt"}},
        {"keep 3, incomplete newer ones do not count",
         3,
         {"20250101T000000Z", "20260101T000000Z", "20260201T000000Z"},
         {"20260301T000000Z", "20260302T000000Z"},
         {},
         {"20260101T000000Z", "20260201T000000Z", "20261215T143856Z", "notes", "readme.txt"}},
        {"keep 1, the clock went back", 1, {"20270101T000000Z"}, {}, {}, {"20261215T143856Z", "notes", "readme.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        for (const auto& name : c.complete) old_backup(root() + "/" + name, true);
        for (const auto& name : c.incomplete) old_backup(root() + "/" + name, false);
        for (const auto& name : c.without_manifest) old_backup(root() + "/" + name, true, false);
        fs::create_directories(root() + "/notes");
        write_file_atomic(root() + "/readme.txt", "the operator's", 0644);
        request_.keep = c.keep;

        ASSERT_TRUE(back_up());
        EXPECT_EQ(names_in(root()), c.remaining);
    }
}

// Any failure ends the run with one error line naming the database, before the stack
// goes down: no older backup is removed, the new folder (if any) stays marked
// incomplete, no input file stays. The next backup removes the incomplete folder and
// then counts only complete ones.
TEST_F(PreUpdateBackupTest, FailuresEndTheRunWithAnErrorLineAndRemoveNothingOlder) {
    const std::string failed = "[T] ERROR: pre-update backup failed:  ";
    struct Case {
        std::string name;
        std::function<void(PreUpdateBackupTest&)> arrange;
        std::string line;  // after the prefix above; the folder name stands for <folder>
        bool folder_made;
    } cases[] = {
        {"no room", [](PreUpdateBackupTest& t) { t.request_.free_bytes = backup_room_needed(DATA_BYTES) - 1; },
         "not enough room in <root>: " + std::to_string(backup_room_needed(DATA_BYTES) - 1) + " bytes free, " +
             std::to_string(backup_room_needed(DATA_BYTES)) + " bytes needed for 123456789 bytes of data files",
         false},
        {"failing backup",
         [](PreUpdateBackupTest& t) {
             t.answer_with({query_tool_answer("BACKUP DATABASE [Work]]B'",
                                              "Msg 3201, Level 16, State 1, Line 1\nCannot open backup device.\n", 1)});
         },
         "database 'Work]B';--' (2.bak), BACKUP DATABASE: the query tool ended with exit status 1: Msg 3201, Level 16, "
         "State 1, Line 1",
         true},
        {"failing verification",
         [](PreUpdateBackupTest& t) {
             t.answer_with({query_tool_answer(
                 "RESTORE VERIFYONLY FROM DISK = N'/var/opt/mssql/backup/pre-update/20261215T143856Z/1.bak'",
                 "Msg 3189, Level 16, State 1, Line 1\nDamage to the backup set was detected.\n", 1)});
         },
         "database 'WorkA' (1.bak), RESTORE VERIFYONLY: the query tool ended with exit status 1: Msg 3189, Level 16, "
         "State 1, Line 1",
         true},
        {"the query tool's own time-out",
         [](PreUpdateBackupTest& t) {
             t.answer_with(
                 {query_tool_answer("BACKUP DATABASE [WorkA]", "", 1, "Sqlcmd: Error: Query timeout expired.\n")});
         },
         "database 'WorkA' (1.bak), BACKUP DATABASE: the query tool ended with exit status 1: Sqlcmd: Error: Query "
         "timeout expired.",
         true},
        {"a hung call",
         [](PreUpdateBackupTest& t) {
             t.lr_.run.settings.CONTAINER_EXEC_TIME_LIMIT = std::chrono::seconds(1);
             t.lr_.run.settings.CHILD_STOP_GRACE = std::chrono::seconds(1);
             StubRule hung = query_tool_answer("BACKUP DATABASE [WorkA]", "");
             hung.sleep_ms = 30000;
             t.answer_with({hung});
         },
         "database 'WorkA' (1.bak), BACKUP DATABASE: the query tool did not end within its time limit of 1 s and was "
         "stopped",
         true},
        {"the tenant query fails",
         [](PreUpdateBackupTest& t) {
             t.answer_with({query_tool_answer("sys.databases", "", 1, "Sqlcmd: Error: Login timeout expired.\n")});
         },
         "the tenant query: the query tool ended with exit status 1: Sqlcmd: Error: Login timeout expired.", false},
        {"a size that is no number",
         [](PreUpdateBackupTest& t) { t.answer_with({query_tool_answer("sys.master_files", "Msg 208, Level 16\n")}); },
         "the size of the tenant databases cannot be read from the query tool's answer", false},
    };
    const Settings initial = lr_.run.settings;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        sb_.clear_calls();
        old_backup(root() + "/20260101T000000Z", true);
        old_backup(root() + "/20260201T000000Z", true);
        request_ = PreUpdateBackupRequest{backup_, 2, query_timeout_below(std::chrono::minutes(15)),
                                          utc(2026, 12, 15, 14, 38, 56), uint64_t{1} << 40};
        lr_.run.settings = initial;
        lr_.run.log.ERROR_LIST.clear();
        answer_with({});
        c.arrange(*this);
        const size_t lines_before = lr_.lines().size();

        EXPECT_FALSE(back_up());
        const V all = lr_.lines();
        const V lines(all.begin() + static_cast<long>(lines_before), all.end());
        ASSERT_GE(lines.size(), 2u);
        std::string expected = failed + c.line;
        expected = replace_all(expected, "<root>", root());
        EXPECT_EQ(lines[lines.size() - 2], expected);
        EXPECT_EQ(lines.back(), "[T] Exitting due to previous errors 💔 ");
        EXPECT_EQ(lr_.run.log.ERROR_LIST.size(), 1u);

        V expected_folders = {"20260101T000000Z", "20260201T000000Z"};
        if (c.folder_made) expected_folders.push_back("20261215T143856Z");
        EXPECT_EQ(names_in(root()), expected_folders);
        if (c.folder_made) {
            EXPECT_TRUE(fs::exists(folder() + "/INCOMPLETE"));
        }
        EXPECT_EQ(leftover_inputs(), V{});
        for (const auto& statement : statements_read())
            if (!c.folder_made) {
                EXPECT_EQ(statement.find("BACKUP"), std::string::npos) << statement;
            }

        // The next backup, a minute later, with everything answering.
        lr_.run.settings = initial;
        answer_with({});
        request_.now = utc(2026, 12, 15, 14, 39, 56);
        request_.free_bytes = uint64_t{1} << 40;
        ASSERT_TRUE(back_up());
        EXPECT_EQ(names_in(root()), (V{"20260201T000000Z", "20261215T143956Z"}));
    }
}

TEST_F(PreUpdateBackupTest, NoTenantDatabaseMakesNoFolder) {
    sb_.set_rules({query_tool_answer("sys.databases", "\n")});
    const auto backup = back_up();
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->folder, "");
    EXPECT_EQ(statements_read(), V{TENANT_QUERY_TEXT});
    EXPECT_EQ(names_in(root()), V{});
    EXPECT_EQ(lr_.lines(), V{"[T] pre-update backup:  no tenant database, nothing to back up"});
}

TEST(PreUpdateBackupTimeOut, TheQueryToolEndsAStatementBeforeTheExecIsStopped) {
    using std::chrono::seconds;
    const std::pair<std::chrono::milliseconds, int> cases[] = {
        {std::chrono::minutes(15), 810},  {seconds(10), 9}, {seconds(5), 4}, {seconds(1), 1},
        {std::chrono::hours(100), 65534},
    };
    for (const auto& [limit, timeout] : cases) EXPECT_EQ(query_timeout_below(limit), timeout) << limit.count();
}

}  // namespace
}  // namespace qvt::test
