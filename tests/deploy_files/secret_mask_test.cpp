#include "deploy_files/secret_mask.h"

#include <gtest/gtest.h>

namespace qvt {
namespace {

const std::string TAIL = ",vers=3.0,file_mode=0777,dir_mode=0777,nobrl";

TEST(SecretMask, PasswordOptionsAndKnownSecretsBecomeStars) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> secrets;
        std::string expected;
    } cases[] = {
        {"plain option line",
         "      o: username=u,password=pw,domain=D" + TAIL + "\n",
         {},
         "      o: username=u,password=***,domain=D" + TAIL + "\n"},
        {"without domain, comma inside the password",
         "  o: username=u,password=a,b,c" + TAIL,
         {},
         "  o: username=u,password=***" + TAIL},
        {"double-quoted scalar",
         "-  o: \"username=u,password=p w" + TAIL + "\"\n",
         {},
         "-  o: \"username=u,password=***" + TAIL + "\"\n"},
        {"password ends the line, quote kept", "+  o: 'password=x y'\n", {}, "+  o: 'password=***'\n"},
        {"folded onto the next lines of the same diff kind",
         "-  o: \"username=u,password=first\n+  o: \"username=u,password=other\n-    half\n-    rest,vers=3.0\"\n"
         "+    more,domain=D\"\n",
         {},
         "-  o: \"username=u,password=***\n+  o: \"username=u,password=***\n-    ***\n-    ***,vers=3.0\"\n"
         "+    ***,domain=D\"\n"},
        {"known secrets anywhere, longest first",
         "key apikey-1234 and apikey-12345\n",
         {"apikey-1234", "apikey-12345"},
         "key *** and ***\n"},
        {"short secrets would blank ordinary text", "image: app:1\n", {"1", ""}, "image: app:1\n"},
        {"nothing to mask", "services:\n  a: {}\n", {"secret-value"}, "services:\n  a: {}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mask_secrets(c.text, c.secrets), c.expected);
    }
}

}  // namespace
}  // namespace qvt
