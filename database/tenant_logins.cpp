#include "database/tenant_logins.h"

#include <sstream>
#include <stdexcept>

namespace qvt {

const char* const TENANT_QUERY = "SET NOCOUNT ON; SELECT name FROM sys.databases WHERE name LIKE 'Work%';";

namespace {

const std::string SEPARATOR(83, ':');

// A query tool that did not run the statement to the database's own answer (the
// container is not running, the exec or the tool failed, the call hung) went unseen
// before these lines existed; a statement the database refused shows in its logged
// output, as it always did, and needs no line of its own. What the tool says on its
// error output after running a statement (exit status 0) is no failure here.
void log_query_failure(RunLog& log, const std::string& what, const ProcessResult& result,
                       const std::string& hidden = "") {
    if (result.ok() || refused_by_database(result)) return;
    log_message(log, "ERROR: the query tool failed: ", what + ": " + query_failure_text(result, {hidden}), "error");
}

// An input file of the query tool is read line by line, so a value with a line break
// cannot be carried in a statement unchanged. Refused by the name of its setting: the
// value itself may be a password.
void refuse_line_breaks(const std::string& value, const std::string& name) {
    if (value.find_first_of("\r\n") != std::string::npos)
        throw std::runtime_error(name +
                                 " holds a line break (CR or LF), which a statement for the database cannot carry");
}

}  // namespace

StatementFolder grant_statement_folder(const std::string& data_folder) {
    return {data_folder, "/var/opt/mssql/data", ".grant-"};
}

std::vector<std::string> tenant_names_in(const std::string& output) {
    std::istringstream words(output);
    std::vector<std::string> names;
    std::string name;
    while (words >> name) names.push_back(name);
    return names;
}

std::vector<std::string> get_tenant_names(RunLog& log, const QueryRunner& run_query) {
    const ProcessResult result = run_query(TENANT_QUERY);
    const std::vector<std::string> names = tenant_names_in(result.out);

    std::string listed = "[";
    for (size_t i = 0; i < names.size(); ++i) listed += (i ? ", '" : "'") + names[i] + "'";
    listed += "]";
    log_message(log, "found the following tenants: ", listed);
    log_query_failure(log, "the tenant query", result);
    return names;
}

void grant_tenant_permission(RunLog& log, const QueryRunner& run_query, const std::string& user,
                             const std::string& password) {
    refuse_line_breaks(user, "the login name (containers.mssql.default_user.username)");
    refuse_line_breaks(password, "the login password (containers.mssql.default_user.password)");

    const std::string login = quote_identifier(user);
    const std::string master = "USE [master]; ";
    int number = 0;

    auto step = [&](const std::string& statement, const std::string& message, const std::string& prefix = "") {
        const ProcessResult result = run_query(statement);
        log_message(log, message, prefix + result.out);
        log_message(log, SEPARATOR);
        log_query_failure(log, "grant statement " + std::to_string(++number), result, password);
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
