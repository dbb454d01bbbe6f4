#include "run/update_run.h"

#include <optional>
#include <stdexcept>
#include <string_view>

#include "config/config_file.h"
#include "config/ingress.h"
#include "config/json_text.h"
#include "config/legacy_migration.h"
#include "config/release_hold.h"
#include "config/restart_decision.h"
#include "core/failure.h"
#include "core/versions.h"
#include "platform/decimal_text.h"
#include "platform/files.h"
#include "run/deploy_phase.h"
#include "run/exits.h"
#include "update_service/client.h"
#include "update_service/maintenance_scripts.h"

namespace qvt {

namespace {

// A version as a decimal number: a JSON number, or a text holding one (an optional
// sign, digits with at most one point, an optional exponent, blanks around).
std::optional<double> decimal_version(const Json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return decimal_text_value(value.get_ref<const std::string&>());
    return std::nullopt;
}

double decimal_version(const Json& value, const char* key) {
    if (const auto number = decimal_version(value)) return *number;
    throw std::runtime_error(std::string(key) + " of versions.json does not read as a decimal number");
}

}  // namespace

void authenticate(Run& run) {
    long status = 0;
    try {
        status = verify_access(service_of(run)).status;
    } catch (const std::exception& e) {
        throw StepFailure("ERROR: something went wrong while authenticating: ", e.what(), true);
    }
    if (status != 200) throw StepFailure("you do not have permissions to run this solution");
    run.AUTHENTICATED = true;
}

Json fetch_new_versions(Run& run) {
    ServiceResponse answer;
    try {
        answer = get_versions(service_of(run));
        if (answer.status == 200) return parse_json_limited(answer.body, "the get_versions answer");
    } catch (const std::exception& e) {
        throw StepFailure("ERROR: something went wrong while getting versions: ", e.what());
    }
    throw StepFailure("ERROR: Unable to retrieve versions, will exit: ", answer.body);
}

void apply_update_config(Run& run, const UpdateConfig& config) {
    run.switches = config.switches;
    run.database_switch = config.database_switch;
    if (const auto violation = ingress_port_violation(run.settings)) throw StepFailure(*violation);
    set_container_names(run.settings, config.customer_name);
    if (!is_allowed_update_url(run.settings, config.update_url))
        throw StepFailure("Invalid value found for general.update_url");
}

void check_versions_document(const Json& versions) {
    if (!versions.is_object()) throw std::runtime_error("it is not a JSON object");
    for (const char* key : COMPARED_VERSION_MEMBERS)
        if (std::string_view(key) != "update_type" && !versions.contains(key))
            throw std::runtime_error(std::string(key) + " is missing");
    for (const char* key : {"infrastructure_version", "update_client_version"}) {
        if (!decimal_version(versions.at(key)))
            throw std::runtime_error(std::string(key) + " does not read as a decimal number");
    }
}

bool needs_legacy_migration(const Json& current_versions) {
    const Json& infrastructure_version = member(current_versions, "infrastructure_version");
    const Json& update_client_version = member(current_versions, "update_client_version");
    // The client version only counts when the infrastructure is recent enough.
    return decimal_version(infrastructure_version, "infrastructure_version") <= 0.85 ||
           decimal_version(update_client_version, "update_client_version") <= 1.44;
}

namespace {

// Whether the offered versions are the release a rollback left: an operator chose to
// leave it, so a conditional run must not bring it straight back. A hold file that
// cannot be read never blocks an update: it is ignored, with a line saying why.
bool offered_release_is_held(Run& run) {
    std::optional<Json> held;
    try {
        held = read_release_hold(run.settings);
    } catch (const std::exception& e) {
        log_message(run.log, "--> ignoring the release hold: ", e);
        return false;
    }
    return held && hold_applies(*held, run.new_versions);
}

}  // namespace

void migrate_legacy_config(Run& run) {
    log_message(
        run.log,
        "‼️ you're running an older version of quorvant docker, will need to install prerequisites once for the "
        "new update");
    log_message(run.log, "current Infrastructure version [" +
                             text_form(member(run.current_versions, "infrastructure_version")) + "]");
    log_message(run.log,
                "current Client version [" + text_form(member(run.current_versions, "update_client_version")) + "]");
    log_message(run.log, "Setting up prerequisites...");

    const LegacyValues values = read_legacy_config(run.settings, run.log);
    get_prerequisites(service_of(run), run.log);
    write_migrated_config(run.settings, values);
}

void script_flow(Run& run, bool conditional) {
    settle_interrupted_swap(run);
    try {
        run.current_versions = parse_json_limited(read_file("versions.json"), "versions.json");
    } catch (const std::exception& e) {
        log_message(run.log, "ERROR: unbale to read current versions: ", e, "error");
        bad_exit(run);
    }

    if (needs_legacy_migration(run.current_versions)) migrate_legacy_config(run);

    // config.json, the port rules, the host names and the allow-list: settled before
    // the update service is contacted.
    change_folder(run.settings.DOCKER_PATH);
    apply_update_config(run, read_update_config(run.settings, run.log));

    authenticate(run);
    run.new_versions = fetch_new_versions(run);

    if (conditional) {
        const RestartDecision decision = decide_restart(run.current_versions, run.new_versions);
        for (const std::string& line : decision.lines) log_message(run.log, line);
        if (!decision.restart) {
            log_message(run.log, "--> skipping restart");
            good_exit(run);
        }
        if (offered_release_is_held(run)) {
            log_message(run.log, "--> offered release is on hold since a rollback (Backend " +
                                     text_form(run.new_versions.at("BET")) + ", Frontend " +
                                     text_form(run.new_versions.at("FET")) + ", Develop " +
                                     text_form(run.new_versions.at("DVT")) +
                                     "); an unconditional run deploys it and lifts the hold");
            log_message(run.log, "--> skipping restart");
            good_exit(run);
        }
    }
    deploy_phase(run);
}

}  // namespace qvt
