// config.json: the installation's configuration, as the update run and the protected
// run read it.
#pragma once

#include <string>

#include "core/run_log.h"
#include "core/services.h"
#include "core/settings.h"

namespace qvt {

// What the update run keeps of config.json besides the settings: the values that the
// host-name and allow-list steps test themselves, as found in the file.
struct UpdateConfig {
    Json customer_name;  // general.business_name
    Json update_url;     // general.update_url
    ServiceSwitches switches;
    bool database_switch = false;  // containers.mssql.enabled
};

// What the protected run hands on to the database deployment, as found in the file.
struct ProtectedConfig {
    Json mssql_enabled;  // containers.mssql.enabled (apply switch_on)
    Json port;           // containers.mssql.port
    Json sa_password;    // containers.mssql.sa_user.password
    Json pid;            // containers.mssql.pid
};

// True when a JSON switch counts as on: false, null, 0, "", [] and {} are off,
// everything else is on.
bool switch_on(const Json& value);

// The member `key` of `object`. Throws std::runtime_error whose text is the key in
// single quotes when it is missing; a parent that is not an object fails as well,
// naming the key. Never puts a value of the document into the failure text.
const Json& member(const Json& object, const std::string& key);

// Parses JSON text read from `file_name`. A syntax error fails with a text that gives
// the position only, never the bytes around it (the file may hold credentials).
Json parse_json_file_text(const std::string& text, const std::string& file_name);

// Update run: enters the installation folder, reads config.json and sets the
// customer number, API key, update-service domain, proxy settings, node and ingress
// ports and database connection; returns the rest. A missing required value throws
// StepFailure with "Unable to read a non-optional Value: "; a broken optional block
// logs two lines and falls back to its defaults. A missing or malformed file throws.
UpdateConfig read_update_config(Settings& settings, RunLog& log);

// The same from an already parsed config.json document (a legacy configuration
// migrated in memory, say); reads no file.
UpdateConfig read_update_config(Settings& settings, RunLog& log, const Json& doc);

// Protected run: enters the installation folder, reads the database block of
// config.json, sets DATABASE_USER, DATABASE_PASS and the three database folders, and
// returns the rest. A missing value throws StepFailure with "Unable to read a
// non-optional Value: "; a missing or malformed file throws.
ProtectedConfig read_protected_config(Settings& settings);

}  // namespace qvt
