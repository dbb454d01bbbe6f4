// The server package: staged in "{DOCKER_PATH}/temp_server" while the old stack keeps
// running, then swapped into "{DOCKER_PATH}/server" while the stack is down.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/run_log.h"
#include "core/settings.h"


namespace qvt {

// Fetches the server package into the file it is given and returns the answer's
// status; the file holds the answer's body whatever the status. A request that
// cannot complete throws.
using PackageDownload = std::function<long(const std::string& zip_path)>;

// "{DOCKER_PATH}/temp_server" and "{DOCKER_PATH}/server".
std::string staging_folder(const Settings& settings);
std::string server_folder(const Settings& settings);

// Creates the staging folder, clears the package's entries in it, downloads the
// package to temp_server/server.zip and unpacks it there (7z first, then the built-in
// ZIP reader, which never writes outside the staging folder). A refused download
// throws StepFailure; a failed unpacking is an error line and the run goes on.
void get_server_package(const Settings& settings, RunLog& log, const PackageDownload& download);

// Unpacks `zip_path` into `folder` with the built-in ZIP reader. Entries whose names
// climb out with "..", absolute names, links and anything that would be written
// through a link are refused; the others are extracted, replacing existing files.
// Throws when the archive cannot be read or when any entry was refused.
void extract_zip_confined(const std::string& zip_path, const std::string& folder);

// Makes the five start scripts of the staged package executable; the first that
// fails throws StepFailure with the error line.
void setup_server_scripts(const Settings& settings);

// The server folder's entries that a new package replaces as a whole (the server
// clean-up list), in the package's order. The swap (server_swap.h) sets them aside.
std::vector<std::string> server_cleanup_list();

}  // namespace qvt
