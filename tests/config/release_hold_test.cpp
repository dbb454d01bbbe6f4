#include "config/release_hold.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "support/sandbox.h"

namespace qvt {
using test::Sandbox;
namespace {

const Json HELD = Json::parse(R"({"infrastructure_version":"1.2","update_client_version":"1.60",
    "BET":"b7","FET":"f7","DVT":"d7","update_type":"release"})");

TEST(ReleaseHold, AppliesOnlyToTheHeldVersionsAsTheRestartDecisionComparesThem) {
    struct Case {
        const char* name;
        const char* change;  // merged into the held document
        bool applies;
    };
    const Case cases[] = {
        {"same versions", "{}", true},
        {"other members do not count", R"({"notes":"x","extra":[1]})", true},
        {"new backend", R"({"BET":"b8"})", false},
        {"new infrastructure", R"({"infrastructure_version":"1.3"})", false},
        {"number instead of text", R"({"update_client_version":1.60})", false},
        {"0.90 is not 0.9", R"({"infrastructure_version":"1.20"})", false},
        {"other update type", R"({"update_type":"beta"})", false},
        {"member missing", R"({"DVT":null})", false},
    };
    for (const Case& c : cases) {
        Json offered = HELD;
        offered.merge_patch(Json::parse(c.change));
        EXPECT_EQ(hold_applies(HELD, offered), c.applies) << c.name;
    }
}

TEST(ReleaseHold, WrittenReadAndLifted) {
    const Sandbox sandbox;
    Settings settings;
    settings.DOCKER_PATH = sandbox.install();
    EXPECT_FALSE(read_release_hold(settings));
    write_release_hold(settings, HELD);
    EXPECT_EQ(read_release_hold(settings), HELD);
    struct stat st {};
    ASSERT_EQ(::stat(release_hold_path(settings).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    clear_release_hold(settings);
    EXPECT_FALSE(path_exists(release_hold_path(settings)));
    clear_release_hold(settings);  // no hold: nothing to do
}

TEST(ReleaseHold, AnUnusableHoldFileIsRefusedWithoutItsContent) {
    const Sandbox sandbox;
    Settings settings;
    settings.DOCKER_PATH = sandbox.install();
    for (const std::string& text :
         std::vector<std::string>{"not json SECRET", "[1,2]", R"({"versions":"SECRET"})", std::string(100, '[')}) {
        write_file_atomic(release_hold_path(settings), text, 0600);
        try {
            (void)read_release_hold(settings);
            ADD_FAILURE() << text << " was taken for a hold";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace qvt
