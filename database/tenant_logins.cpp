#include "database/tenant_logins.h"

#include <sstream>

#include "containers/docker_cli.h"
#include "run/run_log.h"

namespace qvt {

// The statement never becomes part of this text: it follows as bash's $1 and is
// inserted as one word, so no shell in the container reads it. -x keeps sqlcmd from
// substituting $(NAME) variables inside it (a password may contain that text).
// SA_PASSWORD is expanded by bash inside the container; this program never sees it.
const char* const SQLCMD_COMMAND =
    "/opt/mssql-tools18/bin/sqlcmd -S localhost -U sa -P \"$SA_PASSWORD\" -h -1 -C -x -Q \"$1\"";

namespace {

// bash's $0 for the command above (it names the command in bash's own messages).
const char* const SHELL_NAME = "sqlcmd";

const std::string SEPARATOR(83, ':');

const char* const TENANT_QUERY = "SET NOCOUNT ON; SELECT name FROM sys.databases WHERE name LIKE 'Work%';";

// Runs one statement in the database container and returns its standard output.
// The error output is dropped and the exit status is not looked at: a refused
// statement shows only in what the query tool printed.
std::string run_query(const std::string& statement) {
    return docker_exec_mssql(SQLCMD_COMMAND, {SHELL_NAME, statement}).out;
}

std::string replace_all(const std::string& text, char what, const std::string& with) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == what)
            out += with;
        else
            out += c;
    }
    return out;
}

}  // namespace

std::string quote_identifier(const std::string& name) {
    return "[" + replace_all(name, ']', "]]") + "]";
}

// N'...' rather than '...': a plain literal is converted to the server's code page,
// which would change a password with characters outside it.
std::string quote_unicode_literal(const std::string& text) {
    return "N'" + replace_all(text, '\'', "''") + "'";
}

std::vector<std::string> get_tenant_names(Run& run) {
    std::istringstream words(run_query(TENANT_QUERY));
    std::vector<std::string> names;
    std::string name;
    while (words >> name) names.push_back(name);

    std::string listed = "[";
    for (size_t i = 0; i < names.size(); ++i) listed += (i ? ", '" : "'") + names[i] + "'";
    listed += "]";
    log_message(run, "found the following tenants: ", listed);
    return names;
}

void grant_tenant_permission(Run& run, const std::string& user, const std::string& password) {
    const std::string login = quote_identifier(user);
    const std::string master = "USE [master]; ";

    auto step = [&](const std::string& statement, const std::string& message, const std::string& prefix = "") {
        const std::string output = run_query(statement);
        log_message(run, message, prefix + output);
        log_message(run, SEPARATOR);
    };

    // The same statements on every run: the drop fails on a first run, the user
    // creation fails where the user exists already, and the alter steps then map
    // the existing users to the new login.
    step("DROP LOGIN " + login + ";", "Dropping Login output: ");
    step("CREATE LOGIN " + login + " WITH PASSWORD = " + quote_unicode_literal(password) + ";",
         "Creating Login output: ");
    step(master + "CREATE USER " + login + " FOR LOGIN " + login + ";", "Adding user to master output: ");
    step(master + "ALTER USER " + login + " WITH LOGIN = " + login + ";", "Alter with new login master: ");
    step(master + "ALTER ROLE [db_datareader] ADD MEMBER " + login + ";", "Role Alter to master output: ");

    for (const std::string& tenant : get_tenant_names(run)) {
        const std::string use = "USE " + quote_identifier(tenant) + "; ";
        const std::string prefix = tenant + " output: ";
        step(use + "CREATE USER " + login + " FOR LOGIN " + login + ";", "Adding user to ", prefix);
        step(use + "ALTER USER " + login + " WITH LOGIN = " + login + ";", "Alter with new login ", prefix);
        step(use + "ALTER ROLE [db_owner] ADD MEMBER " + login + ";", "Role Alter to ", prefix);
    }
}

}  // namespace qvt
