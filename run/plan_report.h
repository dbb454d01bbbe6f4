// What `perform_installation plan` found, and its two printed forms: text for people
// and one JSON document for scripts. Pure: the facts go in, the texts come out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "deploy_files/env_files.h"

namespace qvt {

struct PlannedVersion {
    std::string name;
    std::optional<Json> installed;  // none: not in the document
    std::optional<Json> offered;
    bool differs = false;
};

struct PlannedImage {
    std::string image;
    std::optional<bool> present;  // none: docker could not say
};

struct PlannedEnvFile {
    std::string path;  // relative to the installation folder
    EnvChanges changes;
};

struct PlanReport {
    // Things the next run would do before the check: a legacy migration, settling a
    // killed deploy's swap, a hold that was ignored.
    std::vector<std::string> notes;
    bool legacy_migration = false;
    std::optional<std::string> interrupted_swap;  // "new" or "previous": what the next run keeps

    std::vector<PlannedVersion> versions;
    bool deploy = false;
    std::string reason;

    // Only when a deploy would happen.
    std::vector<PlannedImage> images;
    std::string compose_path;
    std::string compose_diff;  // `diff -u` form, secrets masked; empty: unchanged
    std::vector<PlannedEnvFile> env_files;
    std::vector<std::string> crontab_lines;
    std::optional<std::string> crontab_unreadable;  // why the crontab was left out
    std::vector<std::string> aliases;
};

// The versions field by field: the keys the restart decision compares, in its order,
// then every other key of the installed and of the offered document.
std::vector<PlannedVersion> planned_versions(const Json& installed, const Json& offered);

std::string plan_text(const PlanReport& report);
Json plan_json(const PlanReport& report);

}  // namespace qvt
