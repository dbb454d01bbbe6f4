#include "config/restart_decision.h"

#include "config/config_file.h"

namespace qvt {

namespace {

const std::string DASH_LINE(59, '-');

void add_version_pair(std::vector<std::string>& lines, const std::string& name, const Json& current,
                      const Json& next) {
    lines.push_back("Name: " + name);
    lines.push_back("Current Version: " + text_form(current));
    lines.push_back("New Version:     " + text_form(next));
    lines.push_back(DASH_LINE);
}

}  // namespace

RestartDecision decide_restart(const Json& current, const Json& next) {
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

    RestartDecision decision;
    if (current_bet != new_bet || current_fet != new_fet || current_dvt != new_dvt) {
        decision.restart = true;
        decision.lines = {"--> found new App Versions", DASH_LINE};
        add_version_pair(decision.lines, "Backend", current_bet, new_bet);
        add_version_pair(decision.lines, "Frontend", current_fet, new_fet);
        add_version_pair(decision.lines, "Develop", current_dvt, new_dvt);
    } else if (current_infra != new_infra || current_client != new_client) {
        decision.restart = true;
        decision.lines = {"--> found new Infrastructure or Client Versions", DASH_LINE};
        add_version_pair(decision.lines, "Infrastructure Version", current_infra, new_infra);
        add_version_pair(decision.lines, "Client Version", current_client, new_client);
    } else if (member(next, "update_type") == "release" && member(current, "update_type") != "release") {
        decision.restart = true;
        decision.lines = {"--> forcing a restart due to a release 🟢"};
    }
    return decision;
}

}  // namespace qvt
