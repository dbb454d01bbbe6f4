// The statements the grant sequence sends for the login "app" with the password
// "secret" and the tenant databases WorkA and WorkB, in the order they are sent: the
// one picture that the tests of the sequence and of the protected run compare with.
#pragma once

#include <string>
#include <vector>

namespace qvt::test {

inline const std::vector<std::string>& app_grant_statements_with_two_tenants() {
    static const std::vector<std::string> statements = {
        "DROP LOGIN [app];",
        "CREATE LOGIN [app] WITH PASSWORD = N'secret';",
        "USE [master]; CREATE USER [app] FOR LOGIN [app];",
        "USE [master]; ALTER USER [app] WITH LOGIN = [app];",
        "USE [master]; ALTER ROLE [db_datareader] ADD MEMBER [app];",
        "SET NOCOUNT ON; SELECT name FROM sys.databases WHERE name LIKE 'Work%';",
        "USE [WorkA]; CREATE USER [app] FOR LOGIN [app];",
        "USE [WorkA]; ALTER USER [app] WITH LOGIN = [app];",
        "USE [WorkA]; ALTER ROLE [db_owner] ADD MEMBER [app];",
        "USE [WorkB]; CREATE USER [app] FOR LOGIN [app];",
        "USE [WorkB]; ALTER USER [app] WITH LOGIN = [app];",
        "USE [WorkB]; ALTER ROLE [db_owner] ADD MEMBER [app];",
    };
    return statements;
}

}  // namespace qvt::test
