// The database login of the installation: access to master and ownership of every
// tenant database, granted through statements run by the query tool in the "mssql"
// container.
#pragma once

#include <string>
#include <vector>

#include "run/run_context.h"

namespace qvt {

// The names of the databases whose name begins with "Work", in the order the query
// tool printed them (its output split at white space). Logs the list.
std::vector<std::string> get_tenant_names(Run& run);

// Drops and recreates the login `user` with `password`, makes it a reader of master
// and the owner of every tenant database, logging each statement's output followed
// by a separator line. Refused statements only show in their output; a container
// exec that cannot be started at all throws.
void grant_tenant_permission(Run& run, const std::string& user, const std::string& password);

// `name` as a bracketed T-SQL identifier, every "]" doubled.
std::string quote_identifier(const std::string& name);

// `text` as a Unicode T-SQL string literal (N'...'), every "'" doubled.
std::string quote_unicode_literal(const std::string& text);

// The command text bash runs inside the container: the query tool with the
// statement taken from bash's first positional parameter.
extern const char* const SQLCMD_COMMAND;

}  // namespace qvt
