// The server package: staged in "{DOCKER_PATH}/temp_server" while the old stack keeps
// running, then swapped into "{DOCKER_PATH}/server" while the stack is down.
#pragma once

#include <functional>
#include <string>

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

// Clears the package's entries out of the server folder: they are moved aside into
// "{DOCKER_PATH}/.server_previous" (deleted in place where a move is impossible), so
// that the stack's down time does not include deleting them. The outcome is not
// looked at. Throws when the server folder cannot be entered.
void clean_server_dir(const Settings& settings);

// Deletes what clean_server_dir moved aside; called once the stack is up again.
void discard_previous_server_entries(const Settings& settings);

// The middle of the swap, for a stack that is down: clean the server folder, copy the
// staging folder's content into it, remove the staging folder.
void replace_server_folder(const Settings& settings);

}  // namespace qvt
