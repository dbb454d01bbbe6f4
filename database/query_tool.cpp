#include "database/query_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <utility>

#include "platform/fd_io.h"
#include "platform/text.h"

namespace qvt {

// -i: the statement comes from a file the container reads, so no value of it is an
// argument of docker exec, of bash or of the query tool. -x: nothing in the file is
// taken for a $(NAME) scripting variable (a password may hold that text). -b: a
// statement the server refuses ends the tool with exit status 1 instead of 0, so that
// a failed BACKUP shows. The administrator's password goes to the query tool in its
// password variable, set by bash from the container's own SA_PASSWORD for the tool
// alone; this program never sees it. No -X: it would make the tool ignore that
// variable too.
const char* const SQLCMD_COMMAND =
    "SQLCMDPASSWORD=\"$SA_PASSWORD\" exec /opt/mssql-tools18/bin/sqlcmd -S localhost -U sa -h -1 -C -x -b \"$@\"";

namespace {

// bash's $0 after -c <command>: it names the command in bash's own messages.
const char* const SHELL_NAME = "sqlcmd";

const char* const FILE_SUFFIX = ".sql";

std::runtime_error os_error(const std::string& what, const std::string& path) {
    return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

std::string random_hex() {
    std::random_device rd;
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(rd()), static_cast<unsigned>(rd()));
    return text;
}

// An input file that exists exactly as long as this object: created readable by its
// owner only, handed to the database server's user, written and synced; removed
// however the call that reads it ends.
class InputFile {
public:
    InputFile(const StatementFolder& folder, const std::string& content) {
        int fd = -1;
        for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
            name_ = folder.prefix + random_hex() + FILE_SUFFIX;
            path_ = folder.host + "/" + name_;
            // The final mode from the start: the file never exists with wider rights.
            fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
            if (fd < 0 && errno != EEXIST) throw os_error("cannot create the input file", path_);
        }
        if (fd < 0) throw os_error("cannot create the input file", path_);
        // A constructor that throws runs no destructor: the file goes here then.
        const auto fail = [&](const char* what) {
            const auto e = os_error(what, path_);
            if (fd >= 0) ::close(fd);
            ::unlink(path_.c_str());
            throw e;
        };
        // The umask may have narrowed the mode; and the owner changes before any byte
        // is in it.
        if (::fchmod(fd, 0400) != 0) fail("cannot set the mode of");
        if (::fchown(fd, DATABASE_SERVER_UID, DATABASE_SERVER_UID) != 0) fail("cannot hand over");
        if (!write_all(fd, content)) fail("cannot write");
        if (::fsync(fd) != 0) fail("cannot sync");
        const int closed = ::close(fd);
        fd = -1;
        if (closed != 0) fail("cannot write");
        created_ = true;
    }
    ~InputFile() {
        if (created_) ::unlink(path_.c_str());
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::string path_;
    bool created_ = false;
};

std::string first_line(const std::string& text) {
    const size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return "";
    const size_t end = text.find_first_of("\r\n", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

std::vector<std::string> sqlcmd_arguments(const std::string& input_file, std::optional<int> query_timeout_seconds) {
    std::vector<std::string> arguments = {SHELL_NAME};
    if (query_timeout_seconds) {
        arguments.push_back("-t");
        arguments.push_back(std::to_string(*query_timeout_seconds));
    }
    arguments.push_back("-i");
    arguments.push_back(input_file);
    return arguments;
}

ProcessResult run_statement_file(const StatementFolder& folder, const std::string& statement, const SqlcmdExec& exec,
                                 std::optional<int> query_timeout_seconds) {
    // The query tool reads its input by lines: a line break inside a value could
    // start a line of its own ("GO", ":!! command", ":r file") and be run as one of
    // the tool's commands. No statement built here holds one by itself.
    if (statement.find_first_of("\r\n") != std::string::npos)
        throw std::runtime_error("a statement for the database holds a line break");
    if (folder.host.empty() || folder.host[0] != '/')
        throw std::runtime_error("the folder for the query tool's input files is not an absolute path");

    const InputFile input(folder, statement + "\nGO\n");
    return exec(sqlcmd_arguments(folder.container + "/" + input.name(), query_timeout_seconds));
}

int remove_statement_files(const StatementFolder& folder) {
    DIR* dir = ::opendir(folder.host.c_str());
    if (dir == nullptr) {
        if (errno == ENOENT) return 0;
        throw os_error("cannot list", folder.host);
    }
    int removed = 0;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const std::string suffix = FILE_SUFFIX;
        if (name.size() > folder.prefix.size() + suffix.size() && name.rfind(folder.prefix, 0) == 0 &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            const std::string path = folder.host + "/" + name;
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                const auto e = os_error("cannot remove", path);
                ::closedir(dir);
                throw e;
            }
            ++removed;
        }
        errno = 0;
    }
    const int read_error = errno;
    ::closedir(dir);
    if (read_error != 0) {
        errno = read_error;
        throw os_error("cannot list", folder.host);
    }
    return removed;
}

QueryRunner statement_file_runner(StatementFolder folder, SqlcmdExec exec, std::optional<int> query_timeout_seconds) {
    return [folder = std::move(folder), exec = std::move(exec), query_timeout_seconds](const std::string& statement) {
        return run_statement_file(folder, statement, exec, query_timeout_seconds);
    };
}

bool refused_by_database(const ProcessResult& result) {
    return !result.timed_out && result.signal == 0 && result.exit_status == 1 && first_line(result.err).empty();
}

bool query_succeeded(const ProcessResult& result) {
    return result.ok() && first_line(result.err).empty();
}

std::string query_failure_text(const ProcessResult& result, const std::vector<std::string>& hidden) {
    constexpr size_t MOST = 300;
    std::string text = exit_text("the query tool", result);
    std::string line = first_line(result.err);
    if (line.empty()) line = first_line(result.out);
    for (const std::string& value : hidden)
        if (!value.empty()) line = replace_all(line, value, "***");
    if (line.size() > MOST) {
        size_t cut = MOST;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;  // whole characters
        line = line.substr(0, cut) + "...";
    }
    if (!line.empty()) text += ": " + line;
    return text;
}

std::string quote_identifier(const std::string& name) {
    return "[" + replace_all(name, "]", "]]") + "]";
}

// N'...' rather than '...': a plain literal is converted to the server's code page,
// which would change a password with characters outside it.
std::string quote_unicode_literal(const std::string& text) {
    return "N'" + replace_all(text, "'", "''") + "'";
}

}  // namespace qvt
