// The operator's settings file (SETTINGS_FILE, /etc/perform_installation.conf): lines
// NAME=value that replace built-in values without a rebuild. What a file may set is
// one table of rows (name, kind, range, member of Settings); a new setting is one row.
//
// The file decides what a root process does (and may later hold a token), so it is
// trusted only as ssh trusts a private key: a regular file, owned by root, that group
// and others can neither read nor write. A file that breaks any rule is refused as a
// whole; the refusal names the file, the line and the setting, never a value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/failure.h"
#include "core/run_log.h"
#include "core/settings.h"

namespace qvt {

// What a value is written as, and how it is checked.
enum class SettingKind {
    seconds,  // whole seconds, a duration member
    bytes,    // a whole number of bytes
    count,    // a whole number of things (backups kept, ...)
    path,     // an absolute path: UTF-8, no control characters
    choice,   // one of the row's words, an enumeration member
    url,      // empty, an https:// URL or an http:// URL to a loopback address
    program,  // empty or an absolute path, as `path`: a program root runs when set
};

// Access to an enumeration member: the value is the index of the row's word, so the
// enumerators must be 0, 1, ... in the order of the words.
struct ChoiceMember {
    void (*set)(Settings&, std::size_t);
    std::size_t (*get)(const Settings&);
};

using SettingMember = std::variant<std::chrono::milliseconds Settings::*, std::int64_t Settings::*,
                                   std::string Settings::*, ChoiceMember>;

struct SettingRow {
    const char* name;  // as in the README's tables and the struct member
    SettingKind kind;
    SettingMember member;
    std::int64_t min = 0;  // seconds and bytes: the range, both ends included
    std::int64_t max = 0;
    std::span<const char* const> words{};  // choice: the accepted words
    const char* meaning = "";              // what it sets, one line of the shipped file
};

// Row builders, one per kind, so that a row cannot pair a kind with the wrong member.
constexpr SettingRow seconds_setting(const char* name, std::chrono::milliseconds Settings::*member, std::int64_t min,
                                     std::int64_t max, const char* meaning) {
    return {name, SettingKind::seconds, member, min, max, {}, meaning};
}
constexpr SettingRow bytes_setting(const char* name, std::int64_t Settings::*member, std::int64_t min, std::int64_t max,
                                   const char* meaning) {
    return {name, SettingKind::bytes, member, min, max, {}, meaning};
}
constexpr SettingRow count_setting(const char* name, std::int64_t Settings::*member, std::int64_t min, std::int64_t max,
                                   const char* meaning) {
    return {name, SettingKind::count, member, min, max, {}, meaning};
}
constexpr SettingRow url_setting(const char* name, std::string Settings::*member, const char* meaning) {
    return {name, SettingKind::url, member, 0, 0, {}, meaning};
}
constexpr SettingRow program_setting(const char* name, std::string Settings::*member, const char* meaning) {
    return {name, SettingKind::program, member, 0, 0, {}, meaning};
}
constexpr SettingRow path_setting(const char* name, std::string Settings::*member, const char* meaning) {
    return {name, SettingKind::path, member, 0, 0, {}, meaning};
}
template <auto Member>
constexpr SettingRow choice_setting(const char* name, std::span<const char* const> words, const char* meaning) {
    using Enum = std::remove_cvref_t<decltype(std::declval<Settings&>().*Member)>;
    static_assert(std::is_enum_v<Enum>, "a choice setting is an enumeration member");
    const ChoiceMember access{[](Settings& s, std::size_t i) { s.*Member = static_cast<Enum>(i); },
                              [](const Settings& s) { return static_cast<std::size_t>(s.*Member); }};
    return {name, SettingKind::choice, access, 0, 0, words, meaning};
}

// The settings a file may set, in the order the shipped file lists them.
std::span<const SettingRow> setting_rows();

// What a row accepts, as the refusal, the shipped file and the manual page say it:
// "whole seconds from 1 to 86400", "one of off, report, rollback", ...
std::string accepted_values(const SettingRow& row);

// The row's value in `settings` as the file writes it ("3600", "/var/lib/...").
std::string value_text(const SettingRow& row, const Settings& settings);

// True when `text` is a URL a url setting accepts (the empty text included): https://
// to any host, http:// only to 127.0.0.0/8, [::1] or localhost; printable ASCII
// without blanks, at most 2048 bytes.
bool is_accepted_url(std::string_view text);

// Why a settings file is not used. The error line names the file and the reason;
// reason() alone ("line 3: unknown setting FOO") is what --version shows.
class SettingsFileRefused : public StepFailure {
public:
    SettingsFileRefused(const std::string& path, std::string reason)
        : StepFailure("ERROR: settings file " + path + " refused: " + reason, "", true), reason_(std::move(reason)) {}
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

// What a settings file gave: the settings with its values applied, and the names of
// the settings it sets, in the order of its lines.
struct SettingsFromFile {
    bool found = false;  // false: there is no file, the settings are the ones given
    Settings settings;
    std::vector<std::string> names;
};

// `text` (the content of the file at `path`) applied over `settings`: all of it, or
// nothing when any line is refused (SettingsFileRefused naming the line and the
// setting). Lines are NAME=value; blank lines and lines whose first non-blank
// character is # are skipped; blanks around the name and the value are ignored. A
// setting may be given once.
SettingsFromFile parse_settings_text(const std::string& text, const std::string& path, Settings settings,
                                     std::span<const SettingRow> rows = setting_rows());

// Largest settings file read; a larger one is refused.
inline constexpr std::size_t SETTINGS_FILE_MAX_BYTES = 64 * 1024;

// Reads settings.SETTINGS_FILE and applies it over `settings`. Not found when there
// is no such file (the built-in values stay). Throws SettingsFileRefused when it is a
// symbolic link or not a regular file, is not owned by root, has any mode bit beyond
// 0600, is larger than SETTINGS_FILE_MAX_BYTES, cannot be read, or any of its lines is
// refused. Opened without following a link and without blocking, checked on the
// opened descriptor.
SettingsFromFile read_settings_file(const Settings& settings);

// read_settings_file into `settings` itself; when the file sets anything, one info
// line names the settings it sets (never their values). `settings` stays as it was
// when the file is refused.
void apply_settings_file(Settings& settings, RunLog& log);

// The file as shipped: a header saying what it is and every setting commented out at
// its built-in value in `defaults`, with what it accepts.
std::string settings_file_text(const Settings& defaults);

}  // namespace qvt
