// A small installation that an update run deploys from end to end: the proxy, backend
// and frontend switched on, a package with every script the swap needs, registry
// logins, stand-ins that answer the container probes and unpack the package. Tests
// that look at one side of a full deploy (what the children see, how the download
// ends) start from it instead of spelling out a whole installation.
#pragma once

#include <string>
#include <vector>

#include "support/sandbox.h"
#include "support/update_service_stub.h"
#include "support/zip_builder.h"

namespace qvt::test {

// The versions the stand-in service offers, and those installed before the run.
extern const std::string SCENARIO_NEW_VERSIONS;
extern const std::string SCENARIO_INSTALLED_VERSIONS;

// The get_versions answer that offers `release`: backend b-<release>, frontend
// f-<release>, the other versions fixed.
std::string release_offer(const std::string& release);

// The server package's entries.
const std::vector<ZipEntry>& scenario_package();

// Points the sandbox at `service` with the deployment constants every deploy test
// uses (test domain, registry and image names; no wait before the probes).
void set_deploy_overrides(Sandbox& sb, const UpdateServiceStub& service);

// Writes the installation into `sb`, points the sandbox at `service` and sets the
// service's answers (the package is served from a file below sb.root()). The old
// server folder holds compose.yaml "old compose" and backend/old.txt "old".
void set_up_deploy_scenario(Sandbox& sb, UpdateServiceStub& service);

// The package's ZIP file as set_up_deploy_scenario wrote it.
std::string scenario_package_file(const Sandbox& sb);

}  // namespace qvt::test
