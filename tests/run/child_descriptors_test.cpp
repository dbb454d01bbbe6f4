// What a child of the run holds besides its standard streams: nothing. Every stand-in
// (docker, sudo, crontab, 7z and the recorded host tools) lists the descriptors it
// was started with, and a prerequisites script lists those of its shell; the run's
// connection to the update service and libcurl's wake-up sockets must not reach them,
// least of all the prerequisites script, which has no time limit and may outlive the
// run.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/deploy_scenario.h"
#include "support/sandbox.h"
#include "support/update_service_stub.h"

namespace qvt {
namespace {

using test::RecordedCall;
using test::Sandbox;
using test::UpdateServiceStub;
using Lines = std::vector<std::string>;

const Lines STANDARD_ONLY = {"0", "1", "2"};

// The descriptor numbers of "N target" entries, and every entry that is a socket.
Lines numbers(const Lines& descriptors) {
    Lines out;
    for (const auto& d : descriptors) out.push_back(d.substr(0, d.find(' ')));
    return out;
}

Lines sockets(const Lines& descriptors) {
    Lines out;
    for (const auto& d : descriptors)
        if (d.find("socket:") != std::string::npos) out.push_back(d);
    return out;
}

std::string describe(const RecordedCall& c) {
    std::string text = c.program;
    for (const auto& a : c.args) text += " " + a;
    for (const auto& d : c.descriptors) text += "\n    " + d;
    return text;
}

struct ChildDescriptors : ::testing::Test {
    Sandbox sb;
    UpdateServiceStub svc;
    void SetUp() override { test::set_up_deploy_scenario(sb, svc); }
};

TEST_F(ChildDescriptors, EveryChildOfAFullDeployHoldsOnlyItsStandardStreams) {
    sb.record_real_tools({"cp", "rm", "mkdir", "chmod"});
    const auto r = sb.run_entry({"unconditional"});
    ASSERT_EQ(r.status, 0) << r.log;

    const auto calls = sb.calls();
    int docker_calls = 0, tool_calls = 0;
    for (const RecordedCall& c : calls) {
        docker_calls += c.program == "docker" || c.program == "sudo";
        tool_calls += c.program == "cp" || c.program == "rm" || c.program == "chmod";
        EXPECT_EQ(numbers(c.descriptors), STANDARD_ONLY) << describe(c);
        EXPECT_EQ(sockets(c.descriptors), Lines{}) << describe(c);
    }
    // The deploy went through the pulls and the swap, with the update service's
    // connection open all the while.
    EXPECT_GE(docker_calls, 8);
    EXPECT_GE(tool_calls, 6);
    EXPECT_FALSE(svc.requests("/replace_container_files").empty());
}

// `ls -l /proc/PID/fd` lines ("lrwx------ 1 root root 64 ... 3 -> socket:[815]") as
// "N target"; the shell's own descriptor of the script it reads is left out.
Lines shell_descriptors(const std::string& listing) {
    Lines out;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const std::string target = line.substr(arrow + 4);
        if (target.size() >= 20 && target.ends_with("get_prerequisites.sh")) continue;
        const auto number_start = line.rfind(' ', arrow - 1) + 1;
        out.push_back(line.substr(number_start, arrow - number_start) + " " + target);
    }
    return out;
}

TEST_F(ChildDescriptors, PrerequisitesScriptHoldsOnlyItsStandardStreams) {
    // A legacy installation fetches and runs the prerequisites script, with the
    // update service's connection kept open for the requests that follow.
    sb.write("versions.json", R"({"infrastructure_version": "0.85", "update_client_version": "1.0"})");
    std::remove((sb.install() + "/config.json").c_str());
    sb.write("custom_config.txt",
             "CUSTOMER_NAME=acme\nCUSTOMER_NUMBER=0042\nAPI_KEY=k-2\nMSSQL_CONTAINER=no\nDB_HOST=db\n"
             "DB_USER=u\nROOT_PASSWORD=p-secret\nDB_PORT=1433\nUPDATE_URL=" +
                 svc.domain() + "\n");
    const std::string listing = sb.root() + "/prerequisites_fds.txt";
    svc.set("/get_prerequisites", {.status = 200,
                                   .body = "docker prerequisites\nls -l /proc/$$/fd > '" + listing + "'\n",
                                   .content_type = "text/plain"});
    svc.set("/get_versions", {500, "later"});

    const auto r = sb.run_entry({"conditional"});
    EXPECT_EQ(r.status, 1) << r.log;
    EXPECT_NE(r.log.find("Installed update prerequisites: ✅"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("error getting prerequisites"), std::string::npos) << r.log;

    const Lines shell = shell_descriptors(read_file(listing));
    EXPECT_EQ(numbers(shell), STANDARD_ONLY) << ::testing::PrintToString(shell);
    EXPECT_EQ(sockets(shell), Lines{});

    // The script's own child (the run's container probes at its end are docker calls
    // too).
    const auto docker = sb.calls("docker");
    ASSERT_FALSE(docker.empty());
    EXPECT_EQ(docker[0].args, Lines{"prerequisites"});
    EXPECT_EQ(numbers(docker[0].descriptors), STANDARD_ONLY) << describe(docker[0]);
}

}  // namespace
}  // namespace qvt
