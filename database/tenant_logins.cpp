#include "database/tenant_logins.h"

#include <sstream>

#include "platform/text.h"

namespace qvt {

// The statement never becomes part of this text: it follows as bash's $1 and is
// inserted as one word, so no shell in the container reads it. -x keeps sqlcmd from
// substituting $(NAME) variables inside it (a password may contain that text).
// The administrator's password goes to sqlcmd in its password variable, set by bash
// from the container's own SA_PASSWORD for sqlcmd alone: arguments of every process
// on the host are readable by every local user, environments are not. This program
// never sees the value. No -X: it would also make sqlcmd ignore that variable.
const char* const SQLCMD_COMMAND =
    "SQLCMDPASSWORD=\"$SA_PASSWORD\" exec /opt/mssql-tools18/bin/sqlcmd -S localhost -U sa -h -1 -C -x -Q \"$1\"";

const char* const SQLCMD_SHELL_NAME = "sqlcmd";

namespace {

const std::string SEPARATOR(83, ':');

const char* const TENANT_QUERY = "SET NOCOUNT ON; SELECT name FROM sys.databases WHERE name LIKE 'Work%';";

}  // namespace

std::string quote_identifier(const std::string& name) {
    return "[" + replace_all(name, "]", "]]") + "]";
}

// N'...' rather than '...': a plain literal is converted to the server's code page,
// which would change a password with characters outside it.
std::string quote_unicode_literal(const std::string& text) {
    return "N'" + replace_all(text, "'", "''") + "'";
}

std::vector<std::string> get_tenant_names(RunLog& log, const QueryRunner& run_query) {
    std::istringstream words(run_query(TENANT_QUERY));
    std::vector<std::string> names;
    std::string name;
    while (words >> name) names.push_back(name);

    std::string listed = "[";
    for (size_t i = 0; i < names.size(); ++i) listed += (i ? ", '" : "'") + names[i] + "'";
    listed += "]";
    log_message(log, "found the following tenants: ", listed);
    return names;
}

void grant_tenant_permission(RunLog& log, const QueryRunner& run_query, const std::string& user,
                             const std::string& password) {
    const std::string login = quote_identifier(user);
    const std::string master = "USE [master]; ";

    auto step = [&](const std::string& statement, const std::string& message, const std::string& prefix = "") {
        const std::string output = run_query(statement);
        log_message(log, message, prefix + output);
        log_message(log, SEPARATOR);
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

    for (const std::string& tenant : get_tenant_names(log, run_query)) {
        const std::string use = "USE " + quote_identifier(tenant) + "; ";
        const std::string prefix = tenant + " output: ";
        step(use + "CREATE USER " + login + " FOR LOGIN " + login + ";", "Adding user to ", prefix);
        step(use + "ALTER USER " + login + " WITH LOGIN = " + login + ";", "Alter with new login ", prefix);
        step(use + "ALTER ROLE [db_owner] ADD MEMBER " + login + ";", "Role Alter to ", prefix);
    }
}

}  // namespace qvt
