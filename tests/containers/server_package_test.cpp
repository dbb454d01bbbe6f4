#include "containers/server_package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "containers/server_swap.h"
#include "platform/files.h"
#include "run/exits.h"
#include "support/file_tree.h"
#include "support/log_capture.h"
#include "support/run_steps.h"
#include "support/overrides.h"
#include "support/sandbox.h"
#include "support/update_service_stub.h"
#include "support/zip_builder.h"

namespace qvt {
namespace {

using namespace test;

namespace fs = std::filesystem;
using test::LoggedRun;
using test::make_zip;
using test::Sandbox;
using test::StubRule;
using test::UpdateServiceStub;
using test::ZipEntry;

std::map<std::string, std::string> tree(const std::string& root) {
    return test::file_tree(root);
}

TEST(ServerPackage, ExtractsIntoFolderReplacingFilesAndKeepingOthers) {
    Sandbox sb;
    sb.write("temp_server/backend/in.sh", "old");
    sb.write("temp_server/shopapi/keep.txt", "left from an earlier run");
    const std::string zip = sb.root() + "/package.zip";
    make_zip(zip, {{"backend/", "", 'd'},
                   {"backend/in.sh", "#!/bin/sh\necho backend\n"},
                   {"dns/update-dns.sh", "#!/bin/sh\n"},
                   {"frontend/", "", 'd'}});
    extract_zip_confined(zip, sb.install() + "/temp_server");
    const std::map<std::string, std::string> expected = {
        {"backend/", ""},
        {"backend/in.sh", "#!/bin/sh\necho backend\n"},
        {"dns/", ""},
        {"dns/update-dns.sh", "#!/bin/sh\n"},
        {"frontend/", ""},
        {"shopapi/", ""},
        {"shopapi/keep.txt", "left from an earlier run"},
    };
    EXPECT_EQ(tree(sb.install() + "/temp_server"), expected);
}

TEST(ServerPackage, HostileEntriesNeverWriteOutsideTheFolder) {
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
        std::map<std::string, std::string> staged;  // files expected in the staging folder
    };
    Sandbox sb;
    const std::string outside = sb.root() + "/outside";
    const std::string staging = sb.install() + "/temp_server";
    const Case cases[] = {
        {"dot-dot",
         {{"backend/in.sh", "ok"}, {"../../outside/dotdot.txt", "x"}, {"dns/update-dns.sh", "ok"}},
         {{"backend/", ""}, {"backend/in.sh", "ok"}, {"dns/", ""}, {"dns/update-dns.sh", "ok"}}},
        {"dot-dot inside",
         {{"backend/../../../outside/inner.txt", "x"}, {"backend/in.sh", "ok"}},
         {{"backend/", ""}, {"backend/in.sh", "ok"}}},
        {"absolute",
         {{outside + "/absolute.txt", "x"}, {"backend/in.sh", "ok"}},
         {{"backend/", ""}, {"backend/in.sh", "ok"}}},
        // The link is refused, so the later entry lands in a plain folder of that name.
        {"symlink then through it",
         {{"backend/in.sh", "ok"}, {"link", outside, 'l'}, {"link/through.txt", "x"}},
         {{"backend/", ""}, {"backend/in.sh", "ok"}, {"link/", ""}, {"link/through.txt", "x"}}},
        {"symlink to a file outside",
         {{"backend/in.sh", "ok"}, {"dns", outside + "/target.txt", 'l'}},
         {{"backend/", ""}, {"backend/in.sh", "ok"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(staging);
        fs::remove_all(outside);
        fs::create_directories(staging);
        fs::create_directories(outside);
        write_file_atomic(outside + "/target.txt", "untouched", 0644);
        const std::string zip = sb.root() + "/hostile.zip";
        make_zip(zip, c.entries);
        try {
            extract_zip_confined(zip, staging);
            ADD_FAILURE() << "a hostile entry was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("refused entries: ", 0), 0u) << e.what();
        }
        EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"target.txt", "untouched"}}));
        EXPECT_EQ(tree(staging), c.staged);
    }
}

TEST(ServerPackage, LinkLeftInStagingIsNotWrittenThrough) {
    Sandbox sb;
    const std::string outside = sb.root() + "/outside";
    fs::create_directories(outside);
    fs::create_directories(sb.install() + "/temp_server");
    fs::create_directory_symlink(outside, sb.install() + "/temp_server/backend");
    const std::string zip = sb.root() + "/package.zip";
    make_zip(zip, {{"backend/in.sh", "x"}, {"dns/update-dns.sh", "ok"}});
    EXPECT_THROW(extract_zip_confined(zip, sb.install() + "/temp_server"), std::runtime_error);
    EXPECT_TRUE(tree(outside).empty());
    EXPECT_EQ(sb.read("temp_server/dns/update-dns.sh"), "ok");
}

TEST(ServerPackage, NotAZipIsAFailure) {
    Sandbox sb;
    sb.write("temp_server/server.zip", "{\"detail\": \"forbidden\"}");
    EXPECT_THROW(extract_zip_confined(sb.install() + "/temp_server/server.zip", sb.install() + "/temp_server"),
                 std::runtime_error);
}

const char* const SCRIPTS[] = {"backend/in.sh", "develop/in.sh", "dns/update-dns.sh", "stagingbackend/in.sh",
                               "shopapi/in.sh"};

TEST(ServerPackage, StartScriptsMadeExecutable) {
    Sandbox sb;
    for (const char* s : SCRIPTS) sb.write(std::string("temp_server/") + s, "#!/bin/sh\n", 0640);
    LoggedRun lr(sb);
    setup_server_scripts(lr.run);
    for (const char* s : SCRIPTS) {
        struct stat st {};
        ASSERT_EQ(::stat((sb.install() + "/temp_server/" + s).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0751u) << s;
    }
    EXPECT_TRUE(lr.lines().empty());
}

TEST(ServerPackage, MissingStartScriptTakesTheErrorExit) {
    Sandbox sb;
    for (const char* s : SCRIPTS)
        if (std::string(s) != "shopapi/in.sh") sb.write(std::string("temp_server/") + s, "#!/bin/sh\n");
    LoggedRun lr(sb);
    try {
        setup_server_scripts(lr.run);
        ADD_FAILURE() << "no exit";
    } catch (const RunExit& exit) {
        EXPECT_EQ(exit.status, 1);
    }
    const std::vector<std::string> expected = {
        "[T] Error setting permissions for init scripts:  chmod +x " + sb.install() +
            "/temp_server/shopapi/in.sh ended with exit status 1",
        "[T] Exitting due to previous errors 💔 ",
    };
    EXPECT_EQ(lr.lines(), expected);
}

TEST(ServerPackage, ServerFolderReplacedByStagedContent) {
    Sandbox sb;
    sb.write("server/backend/old.txt", "old");
    sb.write("server/shopapi/in.sh", "old shop");
    sb.write("server/letsencrypt/acme.json", "old certs");
    sb.write("server/compose.yaml", "old compose");
    sb.write("server/server.zip", "old zip");
    sb.write("server/notes.txt", "placed by hand");
    sb.write("temp_server/backend/in.sh", "new");
    sb.write("temp_server/frontend/var.env", "QVT_CONFIGURATION='production'\n");
    sb.write("temp_server/compose.yaml", "new compose");
    sb.write("temp_server/server.zip", "new zip");
    LoggedRun lr(sb);
    const std::string before = fs::current_path().string();
    ServerSwap swap = ServerSwap::begin(lr.run.settings, server_cleanup_list(), "{}");
    EXPECT_FALSE(swap.replace_server_folder().has_value());
    EXPECT_EQ(fs::current_path().string(), before);
    const std::map<std::string, std::string> expected = {
        {"backend/", ""},
        {"backend/in.sh", "new"},
        {"frontend/", ""},
        {"frontend/var.env", "QVT_CONFIGURATION='production'\n"},
        {"compose.yaml", "new compose"},
        {"server.zip", "new zip"},
        {"notes.txt", "placed by hand"},
    };
    EXPECT_EQ(tree(sb.install() + "/server"), expected);
    EXPECT_FALSE(sb.exists("temp_server"));
    // The old entries (server.zip too, which the copy replaces) wait aside until the
    // stack is up again, then are kept as the previous release.
    const std::map<std::string, std::string> previous = {
        {"backend/", ""},         {"backend/old.txt", "old"},       {"compose.yaml", "old compose"},
        {"letsencrypt/", ""},     {"letsencrypt/acme.json", "old certs"}, {"shopapi/", ""},
        {"shopapi/in.sh", "old shop"}, {"server.zip", "old zip"}};
    EXPECT_EQ(tree(sb.install() + "/.server_aside"), previous);
    swap.finish();
    EXPECT_FALSE(sb.exists(".server_aside"));
    EXPECT_EQ(tree(sb.install() + "/.server_previous"), previous);
    EXPECT_EQ(tree(sb.install() + "/server"), expected);
    EXPECT_TRUE(lr.lines().empty());
}

TEST(ServerPackage, LeftoversOfAnInterruptedSwapAreClearedFirst) {
    Sandbox sb;
    sb.write(".server_aside/backend/older.txt", "from a run killed before its journal");
    sb.write("server/backend/old.txt", "old");
    sb.write("server/dns/update-dns.sh", "old dns");
    sb.write("temp_server/dns/update-dns.sh", "new dns");
    LoggedRun lr(sb);
    ServerSwap swap = ServerSwap::begin(lr.run.settings, server_cleanup_list(), "{}");
    EXPECT_TRUE(tree(sb.install() + "/.server_aside").empty());
    swap.replace_server_folder();
    EXPECT_EQ(tree(sb.install() + "/server"),
              (std::map<std::string, std::string>{{"dns/", ""}, {"dns/update-dns.sh", "new dns"}}));
    EXPECT_EQ(tree(sb.install() + "/.server_aside"),
              (std::map<std::string, std::string>{
                  {"backend/", ""}, {"backend/old.txt", "old"}, {"dns/", ""}, {"dns/update-dns.sh", "old dns"}}));
}

TEST(ServerPackage, MissingServerFolderThrows) {
    Sandbox sb;
    sb.write("temp_server/compose.yaml", "new");
    LoggedRun lr(sb);
    EXPECT_THROW(ServerSwap::begin(lr.run.settings, server_cleanup_list(), "{}"), std::runtime_error);
    EXPECT_FALSE(sb.exists(".server_swap.json"));
}

// A sandbox run whose update service is the HTTPS stand-in answering the package
// request with `package` (a file) or `status`/`body`.
struct PackageRun {
    Sandbox sb;
    UpdateServiceStub stub;
    LoggedRun lr{sb};
    PackageRun() { test::apply_overrides(lr.run, stub.overrides()); }
    std::string staging() const { return sb.install() + "/temp_server"; }
};

const std::vector<ZipEntry> SMALL_PACKAGE = {
    {"backend/in.sh", "#!/bin/sh\n"}, {"develop/in.sh", "#!/bin/sh\n"},        {"dns/update-dns.sh", "#!/bin/sh\n"},
    {"frontend/", "", 'd'},           {"stagingbackend/in.sh", "#!/bin/sh\n"}, {"shopapi/in.sh", "#!/bin/sh\n"},
};

TEST(ServerPackage, DownloadedAndUnpackedByTheFirstMethod) {
    PackageRun pr;
    const std::string zip = pr.sb.root() + "/package.zip";
    make_zip(zip, SMALL_PACKAGE);
    pr.stub.set("/replace_container_files", {.status = 200, .content_type = "application/zip", .body_file = zip});
    // Left by an interrupted run: listed entries go, the others stay.
    pr.sb.write("temp_server/backend/stale.txt", "stale");
    pr.sb.write("temp_server/shopapi/stale.txt", "kept");
    pr.sb.write("temp_server/compose.yaml", "stale");
    // Temporary files of downloads killed half way: never swapped into server/.
    pr.sb.write("temp_server/.server.zip.tmp3141", "half a package");
    pr.sb.write("temp_server/.server.zip.tmp", "half a package");
    const std::string unpacked = pr.sb.root() + "/unpacked";
    fs::create_directories(unpacked + "/frontend");
    write_file_atomic(unpacked + "/frontend/index.html", "<html>", 0644);
    pr.sb.set_rules({StubRule{.program = "7z", .unpack_from = unpacked}});
    const std::string before = fs::current_path().string();

    get_server_package(pr.lr.run);

    EXPECT_EQ(fs::current_path().string(), before);
    EXPECT_EQ(pr.lr.lines(), (std::vector<std::string>{"[T] Downloaded server.zip successfully ",
                                                       "[T] server.zip successfully extracted: method 1 "}));
    const auto calls = pr.sb.calls("7z");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"x", "server.zip"}));
    EXPECT_EQ(calls[0].cwd, pr.staging());
    EXPECT_EQ(tree(pr.staging()), (std::map<std::string, std::string>{{"frontend/", ""},
                                                                      {"frontend/index.html", "<html>"},
                                                                      {"server.zip", read_file(zip)},
                                                                      {"shopapi/", ""},
                                                                      {"shopapi/stale.txt", "kept"}}));
    const auto requests = pr.stub.requests("/replace_container_files");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, R"({"number":"1","apikey":"1","target":"server"})");
}

TEST(ServerPackage, WithoutSevenZipTheBuiltInReaderUnpacks) {
    PackageRun pr;
    const std::string zip = pr.sb.root() + "/package.zip";
    make_zip(zip, SMALL_PACKAGE);
    pr.stub.set("/replace_container_files", {.status = 200, .content_type = "application/zip", .body_file = zip});
    pr.sb.remove_stub("7z");
    get_server_package(pr.lr.run);
    EXPECT_EQ(pr.lr.lines(), (std::vector<std::string>{
                                 "[T] Downloaded server.zip successfully ",
                                 "[T] error unzipping 7z x server.zip ended with exit status 127",
                                 "[T] server.zip successfully extracted: method 2 ",
                             }));
    EXPECT_EQ(read_file(pr.staging() + "/stagingbackend/in.sh"), "#!/bin/sh\n");
    EXPECT_TRUE(fs::is_directory(pr.staging() + "/frontend"));
    EXPECT_TRUE(pr.lr.run.log.ERROR_LIST.empty());
}

TEST(ServerPackage, BothMethodsFailingIsAnErrorLineAndTheRunGoesOn) {
    PackageRun pr;
    pr.stub.set("/replace_container_files", {.status = 200, .body = "not a zip", .content_type = "application/zip"});
    pr.sb.set_rules({StubRule{.program = "7z", .exit_code = 2}});
    get_server_package(pr.lr.run);
    const auto lines = pr.lr.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "[T] error unzipping 7z x server.zip ended with exit status 2");
    EXPECT_EQ(lines[2].rfind(
                  "[T] could not unzip file (both methods failed): cannot open " + pr.staging() + "/server.zip: ", 0),
              0u)
        << lines[2];
    ASSERT_EQ(pr.lr.run.log.ERROR_LIST.size(), 1u);
    EXPECT_EQ(Sandbox::mask_timestamps(pr.lr.run.log.ERROR_LIST[0]), "[T] could not unzip file (both methods failed):");
}

TEST(ServerPackage, RefusedDownloadKeepsTheBodyAndTakesTheErrorExit) {
    PackageRun pr;
    pr.stub.set("/replace_container_files", {.status = 403, .body = "{\"detail\":\"no\"}"});
    pr.sb.write("server/compose.yaml", "running");
    try {
        get_server_package(pr.lr.run);
        ADD_FAILURE() << "no exit";
    } catch (const RunExit& exit) {
        EXPECT_EQ(exit.status, 1);
    }
    EXPECT_EQ(pr.lr.lines(), (std::vector<std::string>{"[T] ERROR: unable to download server.zip | exitting.. ",
                                                       "[T] Exitting due to previous errors 💔 "}));
    EXPECT_EQ(read_file(pr.staging() + "/server.zip"), "{\"detail\":\"no\"}");
    EXPECT_EQ(tree(pr.sb.install() + "/server"), (std::map<std::string, std::string>{{"compose.yaml", "running"}}));
    EXPECT_TRUE(pr.sb.calls("7z").empty());
}

}  // namespace
}  // namespace qvt
