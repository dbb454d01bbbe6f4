#include "config/network_volumes.h"

#include <optional>
#include <stdexcept>

#include "config/config_file.h"
#include "core/failure.h"
#include "platform/files.h"
#include "platform/text.h"

namespace qvt {

namespace {

// An optional text key: nothing when it is absent or not a text.
std::optional<std::string> optional_text(const Json& volume, const char* key) {
    const auto it = volume.find(key);
    if (it == volume.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void apply_volume(Settings& st, RunLog& log, const std::string& volume_name, const Json& volume) {
    if (!switch_on(member(volume, "ENABLED"))) return;
    log_message(log, "volume: " + volume_name + " is enabled");

    const std::string external_path = text_form(member(volume, "EXTERNAL_PATH"));
    const Json& mount_type = member(volume, "MOUNT_TYPE");
    const bool external = mount_type.is_string() && mount_type.get<std::string>() == "external";
    if (!external) {
        const std::string volume_host = text_form(member(volume, "WINDOWS_HOST"));
        const std::string folder_name = text_form(member(volume, "FOLDER_NAME"));
        const std::string volume_user = text_form(member(volume, "WINDOWS_USERNAME"));
        const std::string volume_pass = text_form(member(volume, "WINDOWS_PASSWORD"));
        const Json& volume_user_domain = member(volume, "USERNAME_DOMAIN");
        const std::string domain_paramter =
            switch_on(volume_user_domain) ? "domain=" + text_form(volume_user_domain) + "," : "";
        Json driver_opts = Json::object();
        driver_opts["type"] = "cifs";
        driver_opts["o"] = "username=" + volume_user + ",password=" + volume_pass + "," + domain_paramter +
                           "vers=3.0,file_mode=0777,dir_mode=0777,nobrl";
        driver_opts["device"] = "//" + volume_host + "/" + folder_name;
        Json definition = Json::object();
        definition["driver_opts"] = std::move(driver_opts);
        st.VOLUME_DEFINITIONS[volume_name] = std::move(definition);
    }

    std::string windows_path;
    if (auto read = optional_text(volume, "WINDOWS_PATH")) {
        windows_path = *read;
    } else {
        log_message(log, "WARNING: ‼️ Unable to read WINDOWS_PATH for " + volume_name +
                             ", will NOT set up NAMENSAUFLOESUNGEN_OVERRIDE");
    }
    std::string internal_path = optional_text(volume, "INTERNAL_PATH").value_or("");
    if (internal_path.empty()) internal_path = "/app/network_volumes/" + volume_name;

    std::string directory_type;
    if (auto read = optional_text(volume, "DIRECTORY_TYPE")) {
        directory_type = ascii_lower(*read);
    } else {
        log_message(log, "WARNING: ‼️ Unable to read DIRECTORY_TYPE for " + volume_name +
                             ", will assume it's a work dir, only the first occurance of a work dir will get the "
                             "translation paths in the API Containers");
        directory_type = "work";
    }
    if (directory_type == "work" && st.WEBAPI_WORK_DIRECTORY_OVERRIDE == "None" &&
        st.NAMENSAUFLOESUNGEN_OVERRIDE == "None") {
        st.WEBAPI_WORK_DIRECTORY_OVERRIDE = internal_path;
        if (!windows_path.empty()) st.NAMENSAUFLOESUNGEN_OVERRIDE = windows_path + "|" + internal_path;
    }
    st.CONTAINER_VOLUMES.push_back((external ? external_path : volume_name) + ":" + internal_path);
}

}  // namespace

void apply_volumes_config(Settings& settings, RunLog& log, const Json& volumes) {
    try {
        if (!volumes.is_object()) throw std::runtime_error("volumes.json does not hold an object");
        for (const auto& [volume_name, volume] : volumes.items()) {
            if (!volume.is_object())
                throw std::runtime_error("the entry of volume " + volume_name + " is not an object");
            apply_volume(settings, log, volume_name, volume);
        }
    } catch (const std::exception& e) {
        throw StepFailure("error reading volumes config dict: ", e.what(), true);
    }
}

void read_volumes_config(Settings& settings, RunLog& log) {
    const Json volumes = parse_json_file_text(read_file(settings.DOCKER_PATH + "/volumes.json"), "volumes.json");
    apply_volumes_config(settings, log, volumes);
}

}  // namespace qvt
