#include "config/release_hold.h"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "config/json_text.h"
#include "core/versions.h"
#include "platform/files.h"

namespace qvt {

namespace {

const char* const HOLD_FILE = ".release_hold.json";

const Json& member_or_null(const Json& document, const char* key) {
    static const Json null_value;
    if (!document.is_object()) return null_value;
    const auto it = document.find(key);
    return it == document.end() ? null_value : *it;
}

}  // namespace

std::string release_hold_path(const Settings& settings) {
    return settings.DOCKER_PATH + "/" + HOLD_FILE;
}

std::optional<Json> read_release_hold(const Settings& settings) {
    const std::optional<std::string> text = read_state_file(release_hold_path(settings), STATE_FILE_MAX_BYTES);
    if (!text) return std::nullopt;
    Json hold;
    try {
        hold = parse_json_limited(*text, HOLD_FILE);
    } catch (const Json::exception&) {
        // The parser's own message quotes the bytes near the fault.
        throw std::runtime_error(std::string(HOLD_FILE) + " is not JSON");
    }
    if (!hold.is_object() || !hold.contains("versions") || !hold["versions"].is_object())
        throw std::runtime_error(std::string(HOLD_FILE) + " is not a hold on a versions document");
    return hold["versions"];
}

void write_release_hold(const Settings& settings, const Json& versions) {
    Json hold = Json::object();
    hold["versions"] = versions;
    write_file_atomic(release_hold_path(settings), hold.dump(4, ' ', true), 0600);
}

void clear_release_hold(const Settings& settings) {
    const std::string path = release_hold_path(settings);
    // Durably: a hold a power cut brought back would block the release it was lifted for.
    remove_file_durably(path);
}

bool hold_applies(const Json& held, const Json& offered) {
    for (const char* key : COMPARED_VERSION_MEMBERS)
        if (member_or_null(held, key) != member_or_null(offered, key)) return false;
    return true;
}

}  // namespace qvt
