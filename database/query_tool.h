// How every statement reaches the database: the query tool in the "mssql" container
// reads it from an input file that this program writes into a folder the container
// shares with the host. No value of a statement is ever an argument of a process (the
// arguments of every process are readable by every local user), and the
// administrator's password reaches the query tool only in its password variable.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace qvt {

// The user id the SQL Server image runs as: its folders and the input files belong to it.
constexpr uid_t DATABASE_SERVER_UID = 10001;

// The command text bash runs inside the container: the query tool with the
// administrator's password from the container's own environment and the options that
// follow as bash's positional parameters ("$@", see sqlcmd_arguments).
extern const char* const SQLCMD_COMMAND;

// The positional parameters of SQLCMD_COMMAND for one input file, as the container
// names it: bash's $0 ("sqlcmd"), then the query time-out in seconds (-t) when given,
// then -i and the file.
std::vector<std::string> sqlcmd_arguments(const std::string& input_file,
                                          std::optional<int> query_timeout_seconds = std::nullopt);

// Starts bash in the database container with SQLCMD_COMMAND and these positional
// parameters and returns what the call did. Throws when it cannot be started at all.
using SqlcmdExec = std::function<ProcessResult(const std::vector<std::string>& arguments)>;

// A host folder that the database container sees as `container`, and the name prefix
// of the input files written there (".grant-", ...).
struct StatementFolder {
    std::string host;
    std::string container;
    std::string prefix;
};

// Writes `statement` followed by a line "GO" into a new file <prefix><random>.sql in
// the folder (mode 0400 from its creation on, owned by DATABASE_SERVER_UID, synced),
// has `exec` run the query tool on it and removes it when the call ends, however it
// ends. Throws, before anything is written, for a statement holding a line break (CR
// or LF) and for a host folder that is not an absolute path; throws naming the file
// when it cannot be written.
ProcessResult run_statement_file(const StatementFolder& folder, const std::string& statement, const SqlcmdExec& exec,
                                 std::optional<int> query_timeout_seconds = std::nullopt);

// Removes every <prefix>*.sql left in the folder by a run killed during a statement
// and returns how many. A missing folder holds none; other failures throw.
int remove_statement_files(const StatementFolder& folder);

// Runs one statement and returns the query tool's result: standard output, error
// output, exit status. Throws when the statement cannot be sent at all.
using QueryRunner = std::function<ProcessResult(const std::string& statement)>;

// A QueryRunner that sends every statement through its own input file in `folder`.
QueryRunner statement_file_runner(StatementFolder folder, SqlcmdExec exec,
                                  std::optional<int> query_timeout_seconds = std::nullopt);

// True when the query tool ran and ended because the database refused the statement:
// exit status 1 (what -b gives for an error above severity 10) and nothing on the
// error output. The database's messages themselves are on the standard output.
bool refused_by_database(const ProcessResult& result);

// True when the query tool ran the statement without any error.
bool query_succeeded(const ProcessResult& result);

// Why a query did not succeed, for the run log: the exit of the call and the first
// line of its error output (or, when that is empty, of its standard output), at most a
// few hundred bytes, with every occurrence of each of `hidden` replaced by "***".
std::string query_failure_text(const ProcessResult& result, const std::vector<std::string>& hidden = {});

// `name` as a bracketed T-SQL identifier, every "]" doubled.
std::string quote_identifier(const std::string& name);

// `text` as a Unicode T-SQL string literal (N'...'), every "'" doubled.
std::string quote_unicode_literal(const std::string& text);

}  // namespace qvt
