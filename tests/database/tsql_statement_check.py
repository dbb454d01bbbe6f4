#!/usr/bin/python3
"""Reads the statements a grant sequence or a pre-update backup sent to the database
and checks, with the T-SQL tokenizer of sqlglot, that each one is exactly the
intended statement: the same tokens in the same order, with the login name, the
password, the tenant names and the backup files as single identifier / string
tokens holding exactly the given text. Nothing may have leaked out of a quoted name
(an extra statement, a comment that swallows the rest, a changed keyword).

sqlglot's parser keeps statements it has no model for (CREATE LOGIN, ALTER USER,
...) as raw text, so the token stream is where the structure shows; two corrections
make its tokenizer read T-SQL as the server does (below).

Input: a JSON file {"user": ..., "password": ..., "tenants": [...], "statements": [...]}
for the grants, or {"kind": "backup", "folder": ..., "tenants": [...], "statements":
[...]} for a backup into that folder (as the database server names it), whose
statements are BACKUP DATABASE and RESTORE VERIFYONLY for each tenant in turn, the
file named by the tenant's number.
Prints "ok" and exits 0, or prints every mismatch and exits 1.
"""
import json
import sys

from sqlglot.dialects.tsql import TSQL
from sqlglot.tokens import TokenType


def _scan_identifier(self, identifier_end):
    # The packaged tokenizer ends a [bracketed] identifier at the first "]"; T-SQL
    # reads "]]" inside it as one "]", which is what the names rely on.
    text = ""
    while True:
        if not self._peek:
            raise RuntimeError("Missing " + identifier_end)
        self._advance()
        if self._char == identifier_end:
            if identifier_end == "]" and self._peek == "]":
                self._advance()
                text += "]"
                continue
            break
        text += self._char
    self._add(TokenType.IDENTIFIER, text)


TSQL.Tokenizer._scan_identifier = _scan_identifier
# By default everything after a command keyword such as ALTER USER up to the next
# ";" becomes one raw text, even a ";" inside a [name]; tokenize it normally instead.
TSQL.Tokenizer.COMMANDS = set()

USER, PASSWORD, TENANT = "user_placeholder", "password_placeholder", "tenant_placeholder"
FILE = "file_placeholder"


def intended(tenants):
    master = [
        "DROP LOGIN [U];",
        "CREATE LOGIN [U] WITH PASSWORD = N'P';",
        "USE [master]; CREATE USER [U] FOR LOGIN [U];",
        "USE [master]; ALTER USER [U] WITH LOGIN = [U];",
        "USE [master]; ALTER ROLE [db_datareader] ADD MEMBER [U];",
    ]
    per_tenant = [
        "USE [T]; CREATE USER [U] FOR LOGIN [U];",
        "USE [T]; ALTER USER [U] WITH LOGIN = [U];",
        "USE [T]; ALTER ROLE [db_owner] ADD MEMBER [U];",
    ]
    out = [(s, None) for s in master]
    for t in tenants:
        out += [(s, t) for s in per_tenant]
    return out


def intended_backup(tenants, folder):
    out = []
    for number, tenant in enumerate(tenants, 1):
        file = "%s/%d.bak" % (folder, number)
        out.append(("BACKUP DATABASE [T] TO DISK = N'F' WITH COPY_ONLY, CHECKSUM, INIT;", tenant, file))
        out.append(("RESTORE VERIFYONLY FROM DISK = N'F' WITH CHECKSUM;", tenant, file))
    return out


def tokens(sql):
    return [(tok.token_type, tok.text) for tok in TSQL().tokenizer.tokenize(sql)]


def expected_tokens(template, user, password, tenant, file=None):
    # Placeholders are plain names, so the template tokenizes unambiguously; then the
    # placeholder tokens take the real values.
    sql = template.replace("[U]", "[" + USER + "]").replace("N'P'", "N'" + PASSWORD + "'")
    sql = sql.replace("[T]", "[" + TENANT + "]").replace("N'F'", "N'" + FILE + "'")
    values = {USER: user, PASSWORD: password, TENANT: tenant, FILE: file}
    return [(kind, values.get(text, text)) for kind, text in tokens(sql)]


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        case = json.load(f)
    if case.get("kind") == "backup":
        want = intended_backup(case["tenants"], case["folder"])
        user = password = None
    else:
        want = [(template, tenant, None) for template, tenant in intended(case["tenants"])]
        user, password = case["user"], case["password"]
    got = case["statements"]
    problems = []
    if len(got) != len(want):
        problems.append("%d statements sent, %d intended" % (len(got), len(want)))
    for i, (sql, (template, tenant, file)) in enumerate(zip(got, want)):
        try:
            actual = tokens(sql)
        except Exception as e:  # noqa: BLE001 - any failure to read it is a finding
            problems.append("statement %d cannot be read: %r: %s" % (i + 1, sql, e))
            continue
        expected = expected_tokens(template, user, password, tenant, file)
        if actual != expected:
            problems.append("statement %d: %r\n  tokens   %r\n  expected %r" % (i + 1, sql, actual, expected))
    if problems:
        print("\n".join(problems))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
