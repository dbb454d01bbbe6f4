#include "run/update_run.h"

#include <cstdlib>
#include <regex>
#include <stdexcept>

#include "config/config_file.h"
#include "config/ingress.h"
#include "config/legacy_migration.h"
#include "platform/files.h"
#include "run/deploy_phase.h"
#include "run/exits.h"
#include "run/run_log.h"
#include "update_service/client.h"

namespace qvt {

namespace {

const std::string DASH_LINE(59, '-');

// A version as a decimal number: a JSON number, or a text holding one (an optional
// sign, digits with at most one point, an optional exponent, blanks around).
double decimal_version(const Json& value, const char* key) {
    if (value.is_number()) return value.get<double>();
    static const std::regex decimal(R"(\s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s*)");
    if (value.is_string() && std::regex_match(value.get_ref<const std::string&>(), decimal))
        return std::strtod(value.get_ref<const std::string&>().c_str(), nullptr);
    throw std::runtime_error(std::string(key) + " of versions.json does not read as a decimal number");
}

void log_version_pair(Run& run, const std::string& name, const Json& current, const Json& next) {
    log_message(run, "Name: " + name);
    log_message(run, "Current Version: " + text_form(current));
    log_message(run, "New Version:     " + text_form(next));
    log_message(run, DASH_LINE);
}

void authenticate(Run& run) {
    long status = 0;
    try {
        status = verify_access(run).status;
    } catch (const std::exception& e) {
        log_message(run, "ERROR: something went wrong while authenticating: ", e, "error");
        bad_exit(run);
    }
    if (status != 200) {
        log_message(run, "you do not have permissions to run this solution");
        bad_exit(run);
    }
    run.AUTHENTICATED = true;
}

Json fetch_new_versions(Run& run) {
    ServiceResponse answer;
    try {
        answer = get_versions(run);
        if (answer.status == 200) return Json::parse(answer.body);
    } catch (const std::exception& e) {
        log_message(run, "ERROR: something went wrong while getting versions: ", e);
        bad_exit(run);
    }
    log_message(run, "ERROR: Unable to retrieve versions, will exit: ", answer.body);
    bad_exit(run);
}

// Whether a conditional run has anything to deploy; logs why it goes on.
bool restart_needed(Run& run) {
    const Json& current = run.current_versions;
    const Json& next = run.new_versions;
    const Json& current_bet = member(current, "BET");
    const Json& current_fet = member(current, "FET");
    const Json& current_dvt = member(current, "DVT");
    const Json& new_bet = member(next, "BET");
    const Json& new_fet = member(next, "FET");
    const Json& new_dvt = member(next, "DVT");
    const Json& new_infra = member(next, "infrastructure_version");
    const Json& new_client = member(next, "update_client_version");
    const Json& current_infra = member(current, "infrastructure_version");
    const Json& current_client = member(current, "update_client_version");

    // JSON equality: the number 5 and the text "5" differ, and so do "0.90" and "0.9".
    if (current_bet != new_bet || current_fet != new_fet || current_dvt != new_dvt) {
        log_message(run, "--> found new App Versions");
        log_message(run, DASH_LINE);
        log_version_pair(run, "Backend", current_bet, new_bet);
        log_version_pair(run, "Frontend", current_fet, new_fet);
        log_version_pair(run, "Develop", current_dvt, new_dvt);
        return true;
    }
    if (current_infra != new_infra || current_client != new_client) {
        log_message(run, "--> found new Infrastructure or Client Versions");
        log_message(run, DASH_LINE);
        log_version_pair(run, "Infrastructure Version", current_infra, new_infra);
        log_version_pair(run, "Client Version", current_client, new_client);
        return true;
    }
    if (member(next, "update_type") == "release" && member(current, "update_type") != "release") {
        log_message(run, "--> forcing a restart due to a release 🟢");
        return true;
    }
    return false;
}

}  // namespace

void script_flow(Run& run, bool conditional) {
    try {
        run.current_versions = Json::parse(read_file("versions.json"));
    } catch (const std::exception& e) {
        log_message(run, "ERROR: unbale to read current versions: ", e, "error");
        bad_exit(run);
    }

    const Json& infrastructure_version = member(run.current_versions, "infrastructure_version");
    const Json& update_client_version = member(run.current_versions, "update_client_version");
    // The client version only counts when the infrastructure is recent enough.
    if (decimal_version(infrastructure_version, "infrastructure_version") <= 0.85 ||
        decimal_version(update_client_version, "update_client_version") <= 1.44)
        migrate_legacy_config(run);

    change_folder(run.settings.DOCKER_PATH);
    const UpdateConfig config = read_update_config(run);
    validate_ingress_ports(run);
    set_container_names(run, config.customer_name);
    require_allowed_update_url(run, config.update_url);

    authenticate(run);
    run.new_versions = fetch_new_versions(run);

    if (conditional && !restart_needed(run)) {
        log_message(run, "--> skipping restart");
        good_exit(run);
    }
    deploy_phase(run);
}

}  // namespace qvt
