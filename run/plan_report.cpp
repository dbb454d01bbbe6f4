#include "run/plan_report.h"

#include <algorithm>

#include "core/versions.h"

namespace qvt {

namespace {

std::optional<Json> find(const Json& doc, const std::string& key) {
    if (!doc.is_object()) return std::nullopt;
    const auto it = doc.find(key);
    if (it == doc.end()) return std::nullopt;
    return *it;
}

// A version as the run log writes it: a text without quotes, a number in its JSON form.
std::string shown(const std::optional<Json>& value) {
    return value ? text_form(*value) : "(none)";
}

Json json_or_null(const std::optional<Json>& value) {
    return value ? *value : Json(nullptr);
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

void list_section(std::string& out, const std::string& title, const std::vector<std::string>& lines) {
    out += title + ":\n";
    if (lines.empty()) out += "  (none)\n";
    for (const std::string& line : lines) out += "  " + line + "\n";
}

}  // namespace

std::vector<PlannedVersion> planned_versions(const Json& installed, const Json& offered) {
    std::vector<std::string> keys(COMPARED_VERSION_MEMBERS.begin(), COMPARED_VERSION_MEMBERS.end());
    for (const Json* doc : {&installed, &offered})
        if (doc->is_object())
            for (const auto& item : doc->items())
                if (std::find(keys.begin(), keys.end(), item.key()) == keys.end()) keys.push_back(item.key());
    std::vector<PlannedVersion> versions;
    for (const std::string& key : keys) {
        PlannedVersion v{key, find(installed, key), find(offered, key), false};
        v.differs = v.installed != v.offered;
        versions.push_back(std::move(v));
    }
    return versions;
}

std::string plan_text(const PlanReport& r) {
    std::string out;
    for (const std::string& note : r.notes) out += "Note: " + note + "\n";
    if (!r.notes.empty()) out += "\n";

    size_t width = 0;
    for (const PlannedVersion& v : r.versions) width = std::max(width, v.name.size());
    out += "Versions (installed -> offered):\n";
    for (const PlannedVersion& v : r.versions)
        out += "  " + v.name + std::string(width - v.name.size() + 2, ' ') + shown(v.installed) + " -> " +
               shown(v.offered) + (v.differs ? "  (differs)" : "") + "\n";
    out += "\nDecision: " + std::string(r.deploy ? "deploy" : "no deploy") + " (" + r.reason + ")\n";
    if (!r.deploy) return out;

    std::vector<std::string> images;
    for (const PlannedImage& image : r.images)
        images.push_back(image.image + "  " +
                         (!image.present   ? "(presence unknown)"
                          : *image.present ? "(on the host)"
                                           : "(to download)"));
    out += "\n";
    list_section(out, "Images to pull", images);

    out += "\nCompose file " + r.compose_path + ":";
    out += r.compose_diff.empty() ? " unchanged\n" : "\n" + r.compose_diff;
    if (!r.compose_diff.empty() && r.compose_diff.back() != '\n') out += "\n";

    out += "\nEnv files (variable names only):\n";
    for (const PlannedEnvFile& file : r.env_files) {
        out += "  " + file.path + ":";
        if (file.changes.empty()) out += " unchanged";
        if (!file.changes.added.empty()) out += "\n    added: " + joined(file.changes.added);
        if (!file.changes.removed.empty()) out += "\n    removed: " + joined(file.changes.removed);
        if (!file.changes.changed.empty()) out += "\n    changed: " + joined(file.changes.changed);
        out += "\n";
    }

    out += "\n";
    if (r.crontab_unreadable)
        out += "Crontab lines to add: unknown, the crontab cannot be listed (" + *r.crontab_unreadable +
               "); the deploy would leave it as it is\n";
    else
        list_section(out, "Crontab lines to add", r.crontab_lines);
    out += "\n";
    list_section(out, "Aliases to add to ~/.bashrc", r.aliases);
    return out;
}

Json plan_json(const PlanReport& r) {
    Json doc = Json::object();
    doc["deploy"] = r.deploy;
    doc["reason"] = r.reason;
    doc["notes"] = r.notes;
    doc["legacy_migration"] = r.legacy_migration;
    doc["interrupted_swap"] =
        json_or_null(r.interrupted_swap ? std::optional<Json>(*r.interrupted_swap) : std::nullopt);
    Json versions = Json::array();
    for (const PlannedVersion& v : r.versions)
        versions.push_back({{"name", v.name},
                            {"installed", json_or_null(v.installed)},
                            {"offered", json_or_null(v.offered)},
                            {"differs", v.differs}});
    doc["versions"] = std::move(versions);
    if (!r.deploy) return doc;

    Json images = Json::array();
    for (const PlannedImage& image : r.images)
        images.push_back({{"image", image.image}, {"present", image.present ? Json(*image.present) : Json(nullptr)}});
    doc["images"] = std::move(images);
    doc["compose"] = {{"path", r.compose_path}, {"changed", !r.compose_diff.empty()}, {"diff", r.compose_diff}};
    Json env_files = Json::array();
    for (const PlannedEnvFile& file : r.env_files)
        env_files.push_back({{"path", file.path},
                             {"added", file.changes.added},
                             {"removed", file.changes.removed},
                             {"changed", file.changes.changed}});
    doc["env_files"] = std::move(env_files);
    doc["crontab_lines"] = r.crontab_unreadable ? Json(nullptr) : Json(r.crontab_lines);
    doc["crontab_unreadable"] = r.crontab_unreadable ? Json(*r.crontab_unreadable) : Json(nullptr);
    doc["aliases"] = r.aliases;
    return doc;
}

}  // namespace qvt
