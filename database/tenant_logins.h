// The database login of the installation: access to master and ownership of every
// tenant database, granted through statements run by the query tool in the "mssql"
// container.
#pragma once

#include <string>
#include <vector>

#include <functional>

#include "core/run_log.h"

namespace qvt {

// Runs one statement in the database container and returns the query tool's standard
// output. Refused statements show only there; an exec that cannot start throws.
using QueryRunner = std::function<std::string(const std::string& statement)>;

// The names of the databases whose name begins with "Work", in the order the query
// tool printed them (its output split at white space). Logs the list.
std::vector<std::string> get_tenant_names(RunLog& log, const QueryRunner& run_query);

// Drops and recreates the login `user` with `password`, makes it a reader of master
// and the owner of every tenant database, logging each statement's output followed
// by a separator line. Refused statements only show in their output; a container
// exec that cannot be started at all throws.
void grant_tenant_permission(RunLog& log, const QueryRunner& run_query, const std::string& user,
                             const std::string& password);

// `name` as a bracketed T-SQL identifier, every "]" doubled.
std::string quote_identifier(const std::string& name);

// `text` as a Unicode T-SQL string literal (N'...'), every "'" doubled.
std::string quote_unicode_literal(const std::string& text);

// The command text bash runs inside the container: the query tool with the
// statement taken from bash's first positional parameter and the administrator's
// password from the container's environment, never from an argument.
// The statement follows it as bash's $1; SQLCMD_SHELL_NAME is bash's $0 (it names the
// command in bash's own messages).
extern const char* const SQLCMD_COMMAND;
extern const char* const SQLCMD_SHELL_NAME;

}  // namespace qvt
