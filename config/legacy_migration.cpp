#include "config/legacy_migration.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "config/ingress.h"
#include "platform/files.h"
#include "platform/text.h"

namespace qvt {

namespace {

// Every white-space character of Unicode, as a text editor may leave any of them
// around a value (no-break space, ideographic space, ...).
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Removes white space at both ends of valid UTF-8 text.
std::string strip_white_space(const std::string& s) {
    size_t begin = 0;
    char32_t cp;
    while (begin < s.size()) {
        const size_t len = utf8_decode(s, begin, cp);
        if (!is_white_space(cp)) break;
        begin += len;
    }
    size_t end = s.size();
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        utf8_decode(s, start, cp);
        if (!is_white_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// Lines as a text editor shows them: ended by LF, CR LF or a lone CR; a final line
// ending does not start another line.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string current;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            lines.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

// A whole decimal number: an optional sign, then digits only; leading zeros allowed.
std::int64_t whole_number(const std::string& text) {
    size_t digits = 0;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) digits = 1;
    bool well_formed = digits < text.size();
    for (size_t i = digits; i < text.size(); ++i) well_formed = well_formed && text[i] >= '0' && text[i] <= '9';
    std::int64_t value = 0;
    if (well_formed) {
        // from_chars takes a minus sign but no plus sign.
        const char* first = text.data() + (text[0] == '+' ? 1 : 0);
        const auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
        well_formed = ec == std::errc() && end == text.data() + text.size();
    }
    if (!well_formed) throw std::runtime_error("CUSTOMER_NUMBER is not a whole number that fits in 64 bits");
    return value;
}

}  // namespace

void apply_legacy_line(Settings& s, RunLog& log, LegacyValues& values, const std::string& raw_line, size_t line_number) {
    std::string line = strip_white_space(raw_line);
    std::string no_blanks;
    for (const char c : line)
        if (c != ' ') no_blanks.push_back(c);
    const auto first = no_blanks.find_first_not_of("'\"");
    line = first == std::string::npos ? std::string()
                                      : no_blanks.substr(first, no_blanks.find_last_not_of("'\"") - first + 1);

    const auto eq = line.find('=');
    if (eq == std::string::npos || line.find('=', eq + 1) != std::string::npos)
        throw std::runtime_error("custom_config.txt line " + std::to_string(line_number) +
                                 " does not read KEY=VALUE with exactly one \"=\"");
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);

    if (key == "CUSTOMER_NAME") {
        values.customer_name = value;
    } else if (key == "CUSTOMER_NUMBER") {
        s.CUSTOMER_NUMBER = value;
    } else if (key == "API_KEY") {
        s.APIKEY = value;
    } else if (key == "MSSQL_CONTAINER") {
        values.mssql_container = value == "yes";
    } else if (key == "DEVELOP_CONTAINER") {
        values.develop_container = value == "yes";
    } else if (key == "DB_HOST") {
        s.DATABASE_HOST = value;
    } else if (key == "DB_USER") {
        s.DATABASE_USER = value;
    } else if (key == "ROOT_PASSWORD") {
        s.DATABASE_PASS = value;
    } else if (key == "DB_PORT") {
        s.DATABASE_PORT = value;
    } else if (key == "UPDATE_URL") {
        s.UPDATE_URL = ascii_lower(value);
        if (!is_allowed_update_url(s, s.UPDATE_URL)) {
            // Never talk to a domain we do not ship with; the production service is
            // the one every installation may reach.
            s.UPDATE_URL = s.ALLOWED_API_URLS.at(0);
            log_message(log, "Update URL " + value + " is not verified");
        }
    }
}

std::string migrated_config_text(const Settings& s, const LegacyValues& values) {
    if (!values.customer_name) throw std::runtime_error("'CUSTOMER_NAME'");
    const std::int64_t customer_number = whole_number(text_form(s.CUSTOMER_NUMBER));
    if (!values.mssql_container) throw std::runtime_error("'MSSQL_CONTAINER'");

    Json doc = Json::object();
    doc["general"] = {
        {"business_name", *values.customer_name},
        {"customer_number", customer_number},
        {"apikey", text_form(s.APIKEY)},
        {"update_url", s.UPDATE_URL},
    };
    Json containers = Json::object();
    containers["traefik"] = {
        {"challenge", "dnsexec"}, {"log_level", "ERROR"}, {"delay_before_check", 60}, {"enabled", true}};
    containers["backend"] = {{"nodeport", 32500}, {"ingress_port", 443}, {"enabled", true}};
    containers["frontend"] = {{"nodeport", 32400}, {"ingress_port", 443}, {"enabled", true}};
    containers["develop"] = {{"nodeport", 32100}, {"ingress_port", 443}, {"enabled", values.develop_container}};
    Json mssql = Json::object();
    mssql["port"] = 1433;
    mssql["sa_user"] = {{"password", ""}};
    mssql["default_user"] = {{"username", "example"}, {"password", ""}};
    mssql["pid"] = "Express";
    mssql["volumes"] = {{"data", {{"path", "/mnt/database/data"}}},
                        {"backup", {{"path", "/mnt/database/backup"}}},
                        {"translogs", {{"path", "/mnt/database/translogs"}}}};
    mssql["backups"] = {{"enabled", true}};
    mssql["enabled"] = *values.mssql_container;
    containers["mssql"] = std::move(mssql);
    doc["containers"] = std::move(containers);
    doc["database"] = {
        {"host", text_form(s.DATABASE_HOST)},
        {"port", text_form(s.DATABASE_PORT)},
        {"user", text_form(s.DATABASE_USER)},
        {"password", text_form(s.DATABASE_PASS)},
    };
    return doc.dump(4, ' ', true);
}

LegacyValues read_legacy_config(Settings& settings, RunLog& log) {
    LegacyValues values;
    const std::string text = read_file("custom_config.txt");
    // config.json is JSON, which is Unicode text; bytes that are not UTF-8 cannot be
    // carried into it faithfully, so refuse them here rather than guess.
    if (!valid_utf8(text)) throw std::runtime_error("custom_config.txt is not UTF-8 text");
    size_t line_number = 0;
    for (const std::string& line : split_lines(text)) apply_legacy_line(settings, log, values, line, ++line_number);
    return values;
}

void write_migrated_config(const Settings& settings, const LegacyValues& values) {
    // Built whole before anything is written, so a bad value leaves the old file.
    const std::string config_text = migrated_config_text(settings, values);
    // Holds the API key and the database password: owner only, from the first byte.
    write_file_atomic("config.json", config_text, 0600);

    // An existing folder is fine; any other failure shows when the protected run needs it.
    (void)::mkdir("protected", 0755);
}

}  // namespace qvt
