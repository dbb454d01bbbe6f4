#include "config/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text.h"

namespace qvt {

namespace {

constexpr std::int64_t DAY_SECONDS = 24 * 60 * 60;
constexpr std::size_t PATH_MAX_BYTES = 4095;
constexpr std::size_t NAME_MAX_BYTES = 64;

// The time limits of child processes, their grace, the download limits and the
// metrics folder. The time-limit ranges end at a day: a run is started at least daily,
// and a longer limit would only let a hung call hold the lock past the next one.
constexpr const char* HEALTH_GATE_WORDS[] = {"off", "report", "rollback"};
constexpr const char* ON_OFF_WORDS[] = {"off", "on"};

constexpr SettingRow ROWS[] = {
    seconds_setting("IMAGE_PULL_TIME_LIMIT", &Settings::IMAGE_PULL_TIME_LIMIT, 1, DAY_SECONDS,
                    "Time limit of docker pull"),
    seconds_setting("STACK_TIME_LIMIT", &Settings::STACK_TIME_LIMIT, 1, DAY_SECONDS,
                    "Time limit of sudo docker compose up -d and down (and of the docker-compose fallback)"),
    seconds_setting("CONTAINER_EXEC_TIME_LIMIT", &Settings::CONTAINER_EXEC_TIME_LIMIT, 1, DAY_SECONDS,
                    "Time limit of docker exec mssql (the database grants)"),
    seconds_setting("DOCKER_CALL_TIME_LIMIT", &Settings::DOCKER_CALL_TIME_LIMIT, 1, DAY_SECONDS,
                    "Time limit of docker login, logout, ps and network create"),
    seconds_setting("HOST_TOOL_TIME_LIMIT", &Settings::HOST_TOOL_TIME_LIMIT, 1, DAY_SECONDS,
                    "Time limit of cp, rm, mkdir, chmod, chown, crontab and 7z"),
    seconds_setting("CHILD_STOP_GRACE", &Settings::CHILD_STOP_GRACE, 1, 600,
                    "Time between SIGTERM and SIGKILL for a child still running at its limit"),
    seconds_setting("PACKAGE_DOWNLOAD_TIME_LIMIT", &Settings::PACKAGE_DOWNLOAD_TIME_LIMIT, 1, DAY_SECONDS,
                    "Time limit of the whole server package download"),
    bytes_setting("PACKAGE_SIZE_LIMIT", &Settings::PACKAGE_SIZE_LIMIT, std::int64_t{1} << 20, std::int64_t{1} << 40,
                  "Largest answer accepted as the server package, announced or not"),
    path_setting("METRICS_TEXTFILE_DIRECTORY", &Settings::METRICS_TEXTFILE_DIRECTORY,
                 "The node exporter's textfile directory, where each run leaves perform_installation.prom "
                 "(nothing is written when the folder is missing)"),
    choice_setting<&Settings::HEALTH_GATE>("HEALTH_GATE", HEALTH_GATE_WORDS,
                                           "What a deploy or rollback does when its containers do not become healthy: "
                                           "off (no gate), report (error exit) or rollback (back to the kept release)"),
    seconds_setting("HEALTH_GATE_TIMEOUT", &Settings::HEALTH_GATE_TIMEOUT, 1, DAY_SECONDS,
                    "The longest the health gate waits for every container to be healthy"),
    seconds_setting("HEALTH_GATE_SETTLE", &Settings::HEALTH_GATE_SETTLE, 1, 3600,
                    "How long a container must run unchanged, or report unhealthy, before it counts"),
    choice_setting<&Settings::PRE_UPDATE_BACKUP>("PRE_UPDATE_BACKUP", ON_OFF_WORDS,
                                                 "Back up every tenant database, verified, before an update takes "
                                                 "the stack down (while the mssql container runs)"),
    count_setting("PRE_UPDATE_BACKUP_KEEP", &Settings::PRE_UPDATE_BACKUP_KEEP, 1, 100,
                  "How many pre-update backups stay; older ones go once a new one is verified"),
    url_setting("NOTIFY_URL", &Settings::NOTIFY_URL,
                "Where each event of a run is POSTed as JSON (empty: no webhook); it may hold a token"),
    seconds_setting("NOTIFY_TIME_LIMIT", &Settings::NOTIFY_TIME_LIMIT, 1, 600,
                    "Time limit of one notification try (two tries at most)"),
    seconds_setting("NOTIFY_REPEAT", &Settings::NOTIFY_REPEAT, 0, 30 * DAY_SECONDS,
                    "An unchanged failure is notified again after this long (0: never)"),
    program_setting("NOTIFY_COMMAND", &Settings::NOTIFY_COMMAND,
                    "A program run for each event with its facts as PERFORM_INSTALLATION_* variables and the JSON "
                    "on its input (empty: none); it and every folder above it must be root's, writable by no one else"),
    seconds_setting("HOOK_TIME_LIMIT", &Settings::HOOK_TIME_LIMIT, 1, DAY_SECONDS,
                    "Time limit of the pre-deploy and post-deploy hooks"),
};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// A name as the tables write them: capital letters, digits and _, starting with a
// letter. Only such a name is ever repeated in a refusal: anything else on a line may
// be a value (or a token pasted on the wrong line).
bool is_setting_name(std::string_view name) {
    if (name.empty() || name.size() > NAME_MAX_BYTES || name.front() < 'A' || name.front() > 'Z') return false;
    for (const char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// Digits only (no sign, no blanks inside), few enough not to overflow.
std::optional<std::int64_t> whole_number(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool is_clean_path(std::string_view text) {
    if (text.empty() || text.front() != '/' || text.size() > PATH_MAX_BYTES) return false;
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return valid_utf8(std::string(text));
}

// Sets the row's member from `text`; false when the text is not a value it accepts.
bool set_value(const SettingRow& row, std::string_view text, Settings& settings) {
    switch (row.kind) {
        case SettingKind::seconds: {
            const auto n = whole_number(text);
            if (!n || *n < row.min || *n > row.max) return false;
            settings.*std::get<std::chrono::milliseconds Settings::*>(row.member) = std::chrono::seconds(*n);
            return true;
        }
        case SettingKind::bytes:
        case SettingKind::count: {
            const auto n = whole_number(text);
            if (!n || *n < row.min || *n > row.max) return false;
            settings.*std::get<std::int64_t Settings::*>(row.member) = *n;
            return true;
        }
        case SettingKind::path:
            if (!is_clean_path(text)) return false;
            settings.*std::get<std::string Settings::*>(row.member) = std::string(text);
            return true;
        case SettingKind::program:
            if (!text.empty() && !is_clean_path(text)) return false;
            settings.*std::get<std::string Settings::*>(row.member) = std::string(text);
            return true;
        case SettingKind::url:
            if (!is_accepted_url(text)) return false;
            settings.*std::get<std::string Settings::*>(row.member) = std::string(text);
            return true;
        case SettingKind::choice:
            for (std::size_t i = 0; i < row.words.size(); ++i) {
                if (text == row.words[i]) {
                    std::get<ChoiceMember>(row.member).set(settings, i);
                    return true;
                }
            }
            return false;
    }
    return false;
}

std::string line_reason(std::size_t number, const std::string& what) {
    return "line " + std::to_string(number) + ": " + what;
}

// The whole file, read from `fd` up to the size limit; nullopt when it is larger.
// Throws the read's errno text.
std::optional<std::string> read_bounded(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::strerror(errno));
        }
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > SETTINGS_FILE_MAX_BYTES) return std::nullopt;
    }
}

// `text` broken into comment lines of at most 80 columns.
std::string comment_lines(const std::string& text) {
    std::string out, line = "#";
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        if (line.size() > 1 && line.size() + 1 + word.size() > 80) {
            out += line + "\n";
            line = "#";
        }
        line += " " + word;
        start = end + 1;
    }
    return out + line + "\n";
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8 in dotted decimal: four numbers up to 255, the first 127.
    if (!starts_with(host, "127.")) return false;
    int parts = 0;
    for (std::size_t start = 0; start <= host.size(); ++parts) {
        std::size_t end = host.find('.', start);
        if (end == std::string_view::npos) end = host.size();
        const auto n = whole_number(host.substr(start, end - start));
        if (!n || *n > 255 || end - start > 3) return false;
        start = end + 1;
    }
    return parts == 4;
}

}  // namespace

bool is_accepted_url(std::string_view text) {
    if (text.empty()) return true;
    if (text.size() > 2048) return false;
    for (const char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
    const bool https = starts_with(text, "https://");
    if (!https && !starts_with(text, "http://")) return false;
    std::string_view rest = text.substr(https ? 8 : 7);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // A user part (user:token@) is allowed: it is part of what is never shown.
    // Two @ would leave it to the parser which one ends the user part.
    if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
        if (authority.find('@', at + 1) != std::string_view::npos) return false;
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        host = host.substr(0, close + 1);
    } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    if (host.empty()) return false;
    return https || is_loopback_host(host);
}

std::span<const SettingRow> setting_rows() {
    return ROWS;
}

std::string accepted_values(const SettingRow& row) {
    switch (row.kind) {
        case SettingKind::seconds:
            return "whole seconds from " + std::to_string(row.min) + " to " + std::to_string(row.max);
        case SettingKind::count:
            return "a whole number from " + std::to_string(row.min) + " to " + std::to_string(row.max);
        case SettingKind::bytes:
            return "a whole number of bytes from " + std::to_string(row.min) + " to " + std::to_string(row.max);
        case SettingKind::path:
            return "an absolute path (UTF-8, no control characters, at most " + std::to_string(PATH_MAX_BYTES) +
                   " bytes)";
        case SettingKind::url:
            return "empty, an https:// URL, or an http:// URL to a loopback address";
        case SettingKind::program:
            return "empty, or an absolute path (UTF-8, no control characters, at most " +
                   std::to_string(PATH_MAX_BYTES) + " bytes)";
        case SettingKind::choice: {
            std::string words;
            for (const char* word : row.words) words += std::string(words.empty() ? "" : ", ") + word;
            return "one of " + words;
        }
    }
    return "";
}

std::string value_text(const SettingRow& row, const Settings& settings) {
    switch (row.kind) {
        case SettingKind::seconds:
            return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                      settings.*std::get<std::chrono::milliseconds Settings::*>(row.member))
                                      .count());
        case SettingKind::bytes:
        case SettingKind::count:
            return std::to_string(settings.*std::get<std::int64_t Settings::*>(row.member));
        case SettingKind::path:
        case SettingKind::url:
        case SettingKind::program:
            return settings.*std::get<std::string Settings::*>(row.member);
        case SettingKind::choice: {
            const std::size_t i = std::get<ChoiceMember>(row.member).get(settings);
            return i < row.words.size() ? row.words[i] : "";
        }
    }
    return "";
}

SettingsFromFile parse_settings_text(const std::string& text, const std::string& path, Settings settings,
                                     std::span<const SettingRow> rows) {
    SettingsFromFile read{true, std::move(settings), {}};
    // The line on which each row was set, 0 while it was not.
    std::vector<std::size_t> set_on(rows.size(), 0);
    std::size_t number = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = trimmed(std::string_view(text).substr(start, end - start));
        start = end + 1;
        ++number;
        if (line.empty() || line.front() == '#') continue;

        const std::size_t equals = line.find('=');
        const std::string_view name = equals == std::string_view::npos ? "" : trimmed(line.substr(0, equals));
        if (!is_setting_name(name))
            throw SettingsFileRefused(
                path, line_reason(number, "not a setting line NAME=value (NAME: capital letters, digits and _)"));
        std::size_t row = 0;
        while (row < rows.size() && name != rows[row].name) ++row;
        if (row == rows.size())
            throw SettingsFileRefused(path, line_reason(number, "unknown setting " + std::string(name)));
        if (set_on[row] != 0)
            throw SettingsFileRefused(path, line_reason(number, std::string(name) + " is set again (first on line " +
                                                                    std::to_string(set_on[row]) + ")"));
        set_on[row] = number;
        if (!set_value(rows[row], trimmed(line.substr(equals + 1)), read.settings))
            throw SettingsFileRefused(
                path, line_reason(number, std::string(name) + " must be " + accepted_values(rows[row])));
        read.names.emplace_back(name);
    }
    return read;
}

SettingsFromFile read_settings_file(const Settings& settings) {
    const std::string& path = settings.SETTINGS_FILE;
    const std::string regular_file_here = "put the settings in a regular file at " + path;
    // O_NOFOLLOW: the checks below are made on what was opened, and a symbolic link
    // would move the trust to a file elsewhere, in folders nobody checks (a link left
    // pointing into a folder others can write). O_NONBLOCK: a FIFO put in its place is
    // refused as not a regular file instead of holding the run.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) return {false, settings, {}};
        if (error == ELOOP) throw SettingsFileRefused(path, "it is a symbolic link; " + regular_file_here);
        throw SettingsFileRefused(path, std::string("it cannot be opened (") + std::strerror(error) + ")");
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw SettingsFileRefused(path, std::string("it cannot be read (") + std::strerror(errno) + ")");
    if (!S_ISREG(st.st_mode)) throw SettingsFileRefused(path, "it is not a regular file; " + regular_file_here);
    if (st.st_uid != 0)
        throw SettingsFileRefused(path, "it is not owned by root; make root its owner: chown root " + path);
    const mode_t mode = st.st_mode & 07777;
    if ((mode & ~mode_t{0600}) != 0) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
        throw SettingsFileRefused(path, std::string("its mode is ") + octal +
                                            ", group and others must neither read nor write it; make it 0600: "
                                            "chmod 600 " +
                                            path);
    }
    const std::string too_large = "it is larger than " + std::to_string(SETTINGS_FILE_MAX_BYTES) + " bytes";
    if (static_cast<std::uint64_t>(st.st_size) > SETTINGS_FILE_MAX_BYTES) throw SettingsFileRefused(path, too_large);
    std::optional<std::string> text;
    try {
        text = read_bounded(fd);
    } catch (const std::runtime_error& e) {
        throw SettingsFileRefused(path, std::string("it cannot be read (") + e.what() + ")");
    }
    if (!text) throw SettingsFileRefused(path, too_large);

    return parse_settings_text(*text, path, settings);
}

void apply_settings_file(Settings& settings, RunLog& log) {
    SettingsFromFile read = read_settings_file(settings);
    if (!read.found) return;
    settings = std::move(read.settings);
    if (read.names.empty()) return;
    std::string names;
    for (const std::string& name : read.names) names += (names.empty() ? "" : ", ") + name;
    log_message(log, "settings file " + settings.SETTINGS_FILE + " sets " + names);
}

std::string settings_file_text(const Settings& defaults) {
    std::string text = comment_lines(
        "Settings of perform_installation(8). Every conditional, unconditional, protected and rollback run, and "
        "plan, reads this file before it changes anything; perform_installation --version says whether it was "
        "found.");
    text += "#\n";
    text += comment_lines(
        "One setting per line, NAME=value; blank lines and lines starting with # are skipped. An unknown name, a "
        "malformed line or a value out of range refuses the whole file: the run then ends with an error line "
        "naming the line and changes nothing. The file must stay a regular file owned by root, mode 0600 or "
        "stricter.");
    text += "#\n";
    text += comment_lines(
        "Every setting is shown at its built-in value, commented out; remove the # in front of one to change it.");
    for (const SettingRow& row : setting_rows()) {
        text += "\n" + comment_lines(std::string(row.meaning) + "; " + accepted_values(row) + ".");
        text += "#" + std::string(row.name) + "=" + value_text(row, defaults) + "\n";
    }
    return text;
}

}  // namespace qvt
