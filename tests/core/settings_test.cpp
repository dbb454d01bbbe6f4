#include "config/registry_credentials.h"
#include "core/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/sandbox.h"

namespace qvt::test {
namespace {

TEST(Settings, DefaultsDeriveFromTheDeploymentConstants) {
    const Settings s = Settings::defaults();
    EXPECT_EQ(s.DOCKER_PATH, "/root/Desktop/Quorvant-system");
    ASSERT_EQ(s.ALLOWED_API_URLS.size(), 2u);
    EXPECT_EQ(s.BASE_API_IMAGE, s.AZURE_REGISTRY + "/quorvantapi");
    EXPECT_EQ(s.BASE_FRONTEND_IMAGE, s.AZURE_REGISTRY + "/quorvant_frontend");
    EXPECT_EQ(s.MSSQL_IMAGE, s.GITLAB_REGISTRY + "/quorvant/on-premise-cr/mssql:v1.9");
    EXPECT_EQ(s.FRONTEND_HOST, "customername." + s.CLOUD_DOMAIN);
    EXPECT_EQ(s.SHOPAPI_TAG, "51034");
    EXPECT_TRUE(s.BACKEND && s.FRONTEND && s.TRAEFIK);
    EXPECT_FALSE(s.MSSQL || s.DEVELOP || s.STAGINGBACKEND || s.SHOPAPI);
}

TEST(Settings, TextForm) {
    EXPECT_EQ(text_form(Json("ab\"c")), "ab\"c");
    EXPECT_EQ(text_form(Json(4711)), "4711");
    EXPECT_EQ(text_form(Json(-3)), "-3");
    EXPECT_EQ(text_form(Json(true)), "true");
}

TEST(RegistryCredentials, ReadFromAnOwnerOnlyFile) {
    Sandbox sb;
    sb.write(REGISTRY_CREDENTIALS_FILE,
             R"({"AZURE_USER":"az","AZURE_TOKEN":"t o$k","GITLAB_USER":"gl","GITLAB_TOKEN":"g\"t"})", 0600);
    const RegistryCredentials c = read_registry_credentials(sb.install());
    EXPECT_EQ(c.azure.user, "az");
    EXPECT_EQ(c.azure.password, "t o$k");
    EXPECT_EQ(c.gitlab.user, "gl");
    EXPECT_EQ(c.gitlab.password, "g\"t");
}

TEST(RegistryCredentials, RefusedWhenMissingIncompleteOrReadableByOthers) {
    Sandbox sb;
    EXPECT_THROW(read_registry_credentials(sb.install()), std::runtime_error);
    sb.write(REGISTRY_CREDENTIALS_FILE, R"({"AZURE_USER":"az","AZURE_TOKEN":"t","GITLAB_USER":"gl"})", 0600);
    try {
        read_registry_credentials(sb.install());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("GITLAB_TOKEN"), std::string::npos);
    }
    sb.write(REGISTRY_CREDENTIALS_FILE, R"({"AZURE_USER":"az","AZURE_TOKEN":"secret)", 0600);
    try {
        read_registry_credentials(sb.install());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
    sb.write(REGISTRY_CREDENTIALS_FILE,
             R"({"AZURE_USER":"az","AZURE_TOKEN":"secret","GITLAB_USER":"gl","GITLAB_TOKEN":"g"})", 0644);
    try {
        read_registry_credentials(sb.install());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << "a failure text must not show a token";
    }
}

TEST(RegistryCredentials, OnlyAFileOfThisUserReadableByItsOwnerIsUsed) {
    const std::string doc = R"({"AZURE_USER":"az","AZURE_TOKEN":"t","GITLAB_USER":"gl","GITLAB_TOKEN":"g"})";
    const struct {
        int mode;
        uid_t owner;  // 0: this user
        bool accepted;
    } cases[] = {
        {0600, 0, true},  {0400, 0, true},    {0644, 0, false},     {0640, 0, false},
        {0604, 0, false}, {0660, 0, false},   {0606, 0, false},     {0610, 0, false},
        {0601, 0, false}, {0600, 65534, false}, {0400, 65534, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " owner " + std::to_string(c.owner));
        Sandbox sb;
        sb.write(REGISTRY_CREDENTIALS_FILE, doc, c.mode);
        const std::string path = sb.install() + "/" + REGISTRY_CREDENTIALS_FILE;
        ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.mode)), 0);
        if (c.owner != 0) {
            ASSERT_EQ(::chown(path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        }
        if (c.accepted) {
            EXPECT_EQ(read_registry_credentials(sb.install()).azure.password, "t");
        } else {
            EXPECT_THROW(read_registry_credentials(sb.install()), std::runtime_error);
        }
    }
}

// The checks apply to the file that is read: a FIFO or a folder in its place is
// refused at once (no hang), and so is a document nested past the JSON depth limit.
TEST(RegistryCredentials, RefusedWhenNotARegularFileOrTooDeep) {
    Sandbox sb;
    const std::string path = sb.install() + "/" + REGISTRY_CREDENTIALS_FILE;
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    try {
        read_registry_credentials(sb.install());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("is not a regular file"), std::string::npos) << e.what();
    }
    ::unlink(path.c_str());
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    EXPECT_THROW(read_registry_credentials(sb.install()), std::runtime_error);
    ::rmdir(path.c_str());
    sb.write(REGISTRY_CREDENTIALS_FILE, std::string(30000, '[') + std::string(30000, ']'), 0600);
    try {
        read_registry_credentials(sb.install());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("deeper than 64 levels"), std::string::npos) << e.what();
    }
    sb.write(REGISTRY_CREDENTIALS_FILE, R"({"AZURE_USER": 1e999, "AZURE_TOKEN": "secret"})", 0600);
    try {
        read_registry_credentials(sb.install());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).find("1e999"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace qvt::test
