// The swap journal and the kept release's record read back as outside input: which
// journals are used and what settling them gives (the one decision the settling run
// and plan share), and when a kept release counts as whole.
#include "containers/swap_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/files.h"
#include "support/sandbox.h"

namespace qvt::test {
namespace {

namespace fs = std::filesystem;

const std::string VERSIONS = "{\n    \"BET\": \"2\"\n}";
const std::string PREVIOUS = "{\n    \"BET\": \"1\"\n}";

void check_versions(const std::string& text) {
    if (!nlohmann::json::parse(text).is_object()) throw std::runtime_error("not an object");
}

nlohmann::json journal(const std::string& kind, const std::string& phase) {
    return {{"kind", kind},         {"phase", phase},       {"staged", {"backend", "compose.yaml"}},
            {"aside", {"backend"}}, {"versions", VERSIONS}, {"previous", PREVIOUS}};
}

class SwapJournalTest : public ::testing::Test {
protected:
    void SetUp() override { settings_.DOCKER_PATH = sb_.install(); }
    Sandbox sb_;
    Settings settings_ = Settings::defaults();
    SwapPaths paths_{sb_.install()};
};

TEST_F(SwapJournalTest, WrittenJournalsReadBackAsWritten) {
    for (const bool rollback : {false, true}) {
        for (const SwapPhase phase : {SwapPhase::Stopping, SwapPhase::Copied}) {
            const SwapJournal written{rollback, phase,   {"backend", "compose.yaml"}, {"backend", "notes"},
                                      VERSIONS, PREVIOUS};
            write_file_atomic(paths_.journal, swap_journal_text(written), 0600);
            const JournalReading reading = read_swap_journal(paths_.journal, check_versions);
            ASSERT_TRUE(reading.journal.has_value()) << reading.unusable;
            EXPECT_EQ(reading.journal->rollback, rollback);
            EXPECT_EQ(reading.journal->phase, phase);
            EXPECT_EQ(reading.journal->staged, written.staged);
            EXPECT_EQ(reading.journal->aside, written.aside);
            EXPECT_EQ(reading.journal->versions, VERSIONS);
            EXPECT_EQ(reading.journal->previous, PREVIOUS);
        }
    }
}

// Every journal a kill, a bad disk, a hand or the earlier version may leave, and what
// the next run's settling makes of it.
TEST_F(SwapJournalTest, SettlingKeepsTheNewReleaseOnlyFromAUsableCopiedJournal) {
    struct Case {
        const char* name;
        std::string text;
        const char* unusable;            // "" when usable
        std::optional<bool> kind_known;  // the kind as read (rollback?), when it could be
        SettledRelease release;
        bool lifts_hold;
    };
    const auto with = [](nlohmann::json j, const char* key, nlohmann::json value) {
        j[key] = std::move(value);
        return j.dump(4);
    };
    const std::string deploy_copied = journal("deploy", "copied").dump(4);
    nlohmann::json earlier = journal("deploy", "copied");
    earlier.erase("kind");
    earlier.erase("previous");
    const std::vector<Case> cases = {
        {"deploy stopping", journal("deploy", "stopping").dump(4), "", false, SettledRelease::Previous, false},
        {"deploy copied", deploy_copied, "", false, SettledRelease::New, true},
        {"rollback stopping", journal("rollback", "stopping").dump(4), "", true, SettledRelease::Previous, false},
        {"rollback copied", journal("rollback", "copied").dump(4), "", true, SettledRelease::New, false},
        {"the earlier version's", earlier.dump(4), "", false, SettledRelease::New, true},
        {"truncated", deploy_copied.substr(0, deploy_copied.size() / 2),
         "it is not a JSON document of the expected form", std::nullopt, SettledRelease::Previous, false},
        {"not JSON", "\x01garbage", "it is not a JSON document of the expected form", std::nullopt,
         SettledRelease::Previous, false},
        {"empty", "", "it is not a JSON document of the expected form", std::nullopt, SettledRelease::Previous, false},
        {"nested", with(journal("deploy", "copied"), "staged", nlohmann::json::parse("[[[\"backend\"]]]")),
         "it is not a JSON document of the expected form", std::nullopt, SettledRelease::Previous, false},
        {"unknown kind", with(journal("deploy", "copied"), "kind", "restore"), "its kind is unknown", std::nullopt,
         SettledRelease::Previous, false},
        {"unknown phase", with(journal("rollback", "copied"), "phase", "done"), "its phase is unknown", true,
         SettledRelease::Previous, false},
        {"versions not a document", with(journal("deploy", "copied"), "versions", "{\"BET\":"),
         "its versions are not a versions document", false, SettledRelease::Previous, false},
        {"versions not a text", with(journal("deploy", "copied"), "versions", 7), "its versions is not a text", false,
         SettledRelease::Previous, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file_atomic(paths_.journal, c.text, 0600);
        const JournalReading reading = read_swap_journal(paths_.journal, check_versions);
        EXPECT_EQ(reading.unusable, c.unusable);
        EXPECT_EQ(reading.journal.has_value(), std::string(c.unusable).empty());
        EXPECT_EQ(reading.rollback, c.kind_known);
        const std::optional<Settling> settling = foresee_settling(settings_, check_versions);
        ASSERT_TRUE(settling.has_value());
        EXPECT_EQ(settling->release, c.release);
        EXPECT_EQ(settling->lifts_hold(), c.lifts_hold);
        EXPECT_EQ(settling->unusable, c.unusable);
        EXPECT_EQ(settling->versions_text, c.release == SettledRelease::New ? VERSIONS : "");
    }
    // Hostile names, each in either list: never used, whatever else the journal says.
    for (const char* list : {"staged", "aside"}) {
        for (const std::string& name :
             std::vector<std::string>{"", ".", "..", "../versions.json", "a/b", std::string("a\0b", 3)}) {
            SCOPED_TRACE(std::string(list) + " holding \"" + name + "\"");
            nlohmann::json hostile = journal("rollback", "copied");
            hostile[list].push_back(name);
            write_file_atomic(paths_.journal, hostile.dump(4), 0600);
            const JournalReading reading = read_swap_journal(paths_.journal, check_versions);
            EXPECT_FALSE(reading.journal.has_value());
            EXPECT_EQ(reading.unusable, std::string("its ") + list + " hold a name that is not a plain entry name");
            EXPECT_EQ(reading.rollback, true);
            EXPECT_EQ(settling_of(reading).release, SettledRelease::Previous);
        }
    }
    fs::remove(paths_.journal);
    EXPECT_FALSE(foresee_settling(settings_, check_versions).has_value());
}

TEST_F(SwapJournalTest, AKeptReleaseIsOfferedOnlyWhenWhole) {
    sb_.write(".server_previous/compose.yaml", "kept compose");
    sb_.write(".server_previous/backend/in.sh", "kept backend");
    const KeptRecord record{PREVIOUS, {"shopapi"}, std::vector<std::string>{"backend", "compose.yaml"}};
    write_kept_record(paths_, record);
    const std::optional<KeptRecord> read = read_kept_record(paths_);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->versions_text, PREVIOUS);
    EXPECT_EQ(read->brought, record.brought);
    EXPECT_EQ(read->entries, record.entries);
    ASSERT_TRUE(kept_release(settings_).has_value());
    EXPECT_EQ(kept_release(settings_)->versions_text, PREVIOUS);
    EXPECT_EQ(kept_release(settings_)->folder, sb_.install() + "/.server_previous");

    // An entry the record lists is missing: refused by name.
    fs::remove_all(sb_.install() + "/.server_previous/backend");
    EXPECT_EQ(missing_kept_entry(paths_, *read), "backend");
    try {
        (void)kept_release(settings_);
        ADD_FAILURE() << "an incomplete kept release was offered";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "it is incomplete, backend is missing from " + sb_.install() + "/.server_previous");
    }

    // A record of the earlier version lists no entries: whole when it can be started.
    sb_.write(".server_previous.json", nlohmann::json{{"versions", PREVIOUS}, {"brought", {"compose.yaml"}}}.dump());
    ASSERT_TRUE(read_kept_record(paths_).has_value());
    EXPECT_FALSE(read_kept_record(paths_)->entries.has_value());
    EXPECT_TRUE(kept_release(settings_).has_value());
    fs::remove(sb_.install() + "/.server_previous/compose.yaml");
    EXPECT_THROW((void)kept_release(settings_), std::runtime_error);

    // While a swap is unsettled nothing is offered; a record that cannot be used offers nothing.
    sb_.write(".server_previous/compose.yaml", "kept compose");
    sb_.write(".server_swap.json", "{}");
    EXPECT_FALSE(kept_release(settings_).has_value());
    fs::remove(sb_.install() + "/.server_swap.json");
    for (const std::string bad : {"[1]", "{\"versions\": \"\", \"brought\": []}",
                                  "{\"versions\": \"{}\", \"brought\": [], \"entries\": [\"../x\"]}"}) {
        SCOPED_TRACE(bad);
        sb_.write(".server_previous.json", bad);
        EXPECT_FALSE(read_kept_record(paths_).has_value());
        EXPECT_FALSE(kept_release(settings_).has_value());
    }
}

}  // namespace
}  // namespace qvt::test
