#include "config/legacy_migration.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "config/config_file.h"
#include "config/ingress.h"
#include "platform/files.h"
#include "run/run_log.h"
#include "update_service/maintenance_scripts.h"

namespace qvt {

namespace {

// Decodes the code point starting at `pos`; returns its length, or 0 when the bytes
// there are not well-formed UTF-8.
size_t utf8_length(const std::string& s, size_t pos, char32_t& cp) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    size_t len;
    char32_t min;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (pos + len > s.size()) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(pos + i) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool valid_utf8(const std::string& s) {
    char32_t cp;
    for (size_t pos = 0; pos < s.size();) {
        const size_t len = utf8_length(s, pos, cp);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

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
        const size_t len = utf8_length(s, begin, cp);
        if (!is_white_space(cp)) break;
        begin += len;
    }
    size_t end = s.size();
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        utf8_length(s, start, cp);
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

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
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

void apply_legacy_line(Run& run, LegacyValues& values, const std::string& raw_line, size_t line_number) {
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

    Settings& s = run.settings;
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
        if (!is_allowed_update_url(run, s.UPDATE_URL)) {
            // Never talk to a domain we do not ship with; the production service is
            // the one every installation may reach.
            s.UPDATE_URL = s.ALLOWED_API_URLS.at(0);
            log_message(run, "Update URL " + value + " is not verified");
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

void migrate_legacy_config(Run& run) {
    log_message(
        run,
        "‼️ you're running an older version of quorvant docker, will need to install prerequisites once for the "
        "new update");
    log_message(run, "current Infrastructure version [" +
                         text_form(member(run.current_versions, "infrastructure_version")) + "]");
    log_message(run,
                "current Client version [" + text_form(member(run.current_versions, "update_client_version")) + "]");
    log_message(run, "Setting up prerequisites...");

    LegacyValues values;
    const std::string text = read_file("custom_config.txt");
    // config.json is JSON, which is Unicode text; bytes that are not UTF-8 cannot be
    // carried into it faithfully, so refuse them here rather than guess.
    if (!valid_utf8(text)) throw std::runtime_error("custom_config.txt is not UTF-8 text");
    size_t line_number = 0;
    for (const std::string& line : split_lines(text)) apply_legacy_line(run, values, line, ++line_number);

    get_prerequisites(run);

    // Built whole before anything is written, so a bad value leaves the old file.
    const std::string config_text = migrated_config_text(run.settings, values);
    // Holds the API key and the database password: owner only, from the first byte.
    write_file_atomic("config.json", config_text, 0600);

    // An existing folder is fine; any other failure shows when the protected run needs it.
    (void)::mkdir("protected", 0755);
}

}  // namespace qvt
