// The database login of the installation: access to master and ownership of every
// tenant database, granted through statements run by the query tool in the "mssql"
// container.
#pragma once

#include <string>
#include <vector>

#include "core/run_log.h"
#include "database/query_tool.h"

namespace qvt {

// The names of the databases whose name begins with "Work", in the order the query
// tool printed them (its output split at white space). Logs the list.
std::vector<std::string> get_tenant_names(RunLog& log, const QueryRunner& run_query);

// Drops and recreates the login `user` with `password`, makes it a reader of master
// and the owner of every tenant database, logging each statement's output followed
// by a separator line. Refused statements only show in their output; a query tool
// that fails otherwise (no container, a time-out, its own error) adds an error line.
// Throws, before any statement, when `user` or `password` holds a line break (the
// failure names the value, never shows it), and when a statement cannot be sent at
// all.
void grant_tenant_permission(RunLog& log, const QueryRunner& run_query, const std::string& user,
                             const std::string& password);

// Where the input files of the grant statements go: the database's data folder on the
// host (DATABASE_DATA_PATH), which the container sees at /var/opt/mssql/data and which
// belongs to the database server's user, as the files do.
StatementFolder grant_statement_folder(const std::string& data_folder);

// The tenant query the grants and the backup share.
extern const char* const TENANT_QUERY;

// The tenant names in the tenant query's output, in its order.
std::vector<std::string> tenant_names_in(const std::string& output);

}  // namespace qvt
