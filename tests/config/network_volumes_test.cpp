#include "config/network_volumes.h"

#include <gtest/gtest.h>

#include "run/exits.h"
#include "support/log_capture.h"
#include "support/run_steps.h"
#include "support/sandbox.h"

namespace qvt {
namespace {

using namespace test;

const std::string kWarnPath = "[T] WARNING: ‼️ Unable to read WINDOWS_PATH for ";
const std::string kWarnType = "[T] WARNING: ‼️ Unable to read DIRECTORY_TYPE for ";
const std::string kWarnTypeTail =
    ", will assume it's a work dir, only the first occurance of a work dir will get the translation paths in the "
    "API Containers ";
const std::string kCifs =
    R"("MOUNT_TYPE": "cifs", "EXTERNAL_PATH": "", "WINDOWS_HOST": "srv", "FOLDER_NAME": "share",
       "WINDOWS_USERNAME": "u", "WINDOWS_PASSWORD": "pw")";

struct Case {
    std::string name, volumes_json;
    std::string definitions;  // expected VOLUME_DEFINITIONS as JSON
    std::vector<std::string> mounts;
    std::string work, names;  // expected overrides
    std::vector<std::string> log;
    bool error_exit = false;
};

TEST(NetworkVolumes, EdgeCases) {
    const Case cases[] = {
        {"empty", "{}", "{}", {}, "None", "None", {}},
        {"off without other keys", R"({"v": {"ENABLED": false}})", "{}", {}, "None", "None", {}},
        {"cifs without EXTERNAL_PATH", R"({"v": {"ENABLED": true, "MOUNT_TYPE": "cifs"}})", "{}", {}, "None", "None",
         {"[T] volume: v is enabled ", "[T] error reading volumes config dict:  'EXTERNAL_PATH'",
          "[T] Exitting due to previous errors 💔 "},
         true},
        {"capital External needs the CIFS keys",
         R"({"v": {"ENABLED": true, "MOUNT_TYPE": "External", "EXTERNAL_PATH": "/x"}})", "{}", {}, "None", "None",
         {"[T] volume: v is enabled ", "[T] error reading volumes config dict:  'WINDOWS_HOST'",
          "[T] Exitting due to previous errors 💔 "},
         true},
        {"domain empty, then given",
         R"({"a": {"ENABLED": true, )" + kCifs + R"(, "USERNAME_DOMAIN": "", "WINDOWS_PATH": "W:\\a",
              "DIRECTORY_TYPE": "PROJECT"},
             "b": {"ENABLED": 1, )" + kCifs + R"(, "USERNAME_DOMAIN": "CORP", "WINDOWS_PATH": "",
              "INTERNAL_PATH": "", "DIRECTORY_TYPE": "Work"}})",
         R"({"a": {"driver_opts": {"type": "cifs", "o": "username=u,password=pw,vers=3.0,file_mode=0777,dir_mode=0777,nobrl", "device": "//srv/share"}},
             "b": {"driver_opts": {"type": "cifs", "o": "username=u,password=pw,domain=CORP,vers=3.0,file_mode=0777,dir_mode=0777,nobrl", "device": "//srv/share"}}})",
         {"a:/app/network_volumes/a", "b:/app/network_volumes/b"}, "/app/network_volumes/b", "None",
         {"[T] volume: a is enabled ", "[T] volume: b is enabled "}},
        {"two work dirs, the first with a windows path",
         R"({"w1": {"ENABLED": true, "MOUNT_TYPE": "external", "EXTERNAL_PATH": "/srv/w1", "INTERNAL_PATH": "/app/w1",
                    "WINDOWS_PATH": "\\\\fs\\w1", "DIRECTORY_TYPE": "work"},
             "w2": {"ENABLED": true, "MOUNT_TYPE": "external", "EXTERNAL_PATH": "/srv/w2", "WINDOWS_PATH": "Z:\\w2",
                    "DIRECTORY_TYPE": "work"}})",
         "{}", {"/srv/w1:/app/w1", "/srv/w2:/app/network_volumes/w2"}, "/app/w1", "\\\\fs\\w1|/app/w1",
         {"[T] volume: w1 is enabled ", "[T] volume: w2 is enabled "}},
        {"first work dir without windows path blocks a later one",
         R"({"w1": {"ENABLED": true, "MOUNT_TYPE": "external", "EXTERNAL_PATH": "/srv/w1"},
             "w2": {"ENABLED": true, "MOUNT_TYPE": "external", "EXTERNAL_PATH": "/srv/w2", "WINDOWS_PATH": "Z:\\w2",
                    "DIRECTORY_TYPE": "other"}})",
         "{}", {"/srv/w1:/app/network_volumes/w1", "/srv/w2:/app/network_volumes/w2"}, "/app/network_volumes/w1",
         "None",
         {"[T] volume: w1 is enabled ", kWarnPath + "w1, will NOT set up NAMENSAUFLOESUNGEN_OVERRIDE ",
          kWarnType + "w1" + kWarnTypeTail, "[T] volume: w2 is enabled "}},
        {"entry not an object", R"({"v": 5})", "{}", {}, "None", "None",
         {"[T] error reading volumes config dict:  the entry of volume v is not an object",
          "[T] Exitting due to previous errors 💔 "},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Sandbox sb;
        test::LoggedRun logged(sb);
        sb.write("volumes.json", c.volumes_json);
        bool exited = false;
        try {
            read_volumes_config(logged.run);
        } catch (const RunExit& e) {
            exited = e.status == 1;
        }
        EXPECT_EQ(exited, c.error_exit);
        EXPECT_EQ(logged.lines(), c.log);
        // Only the failure is an error line; the enabled lines and the warnings are info lines.
        std::vector<std::string> errors;
        for (const auto& e : logged.run.log.ERROR_LIST) errors.push_back(test::Sandbox::mask_timestamps(e));
        EXPECT_EQ(errors, c.error_exit ? std::vector<std::string>{"[T] error reading volumes config dict: "}
                                       : std::vector<std::string>{});
        if (c.error_exit) continue;
        EXPECT_EQ(logged.run.settings.VOLUME_DEFINITIONS, Json::parse(c.definitions));
        EXPECT_EQ(logged.run.settings.CONTAINER_VOLUMES, c.mounts);
        EXPECT_EQ(logged.run.settings.WEBAPI_WORK_DIRECTORY_OVERRIDE, c.work);
        EXPECT_EQ(logged.run.settings.NAMENSAUFLOESUNGEN_OVERRIDE, c.names);
    }
}

TEST(NetworkVolumes, MissingOrMalformedFileIsNotCaught) {
    test::Sandbox sb;
    test::LoggedRun logged(sb);
    EXPECT_THROW(read_volumes_config(logged.run), std::exception);
    sb.write("volumes.json", "{not json");
    EXPECT_THROW(read_volumes_config(logged.run), std::exception);
    EXPECT_TRUE(logged.lines().empty());
}

}  // namespace
}  // namespace qvt
