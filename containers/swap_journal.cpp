#include "containers/swap_journal.h"

#include <stdexcept>

#include "containers/swap_steps.h"
#include "platform/files.h"

namespace qvt {

namespace {

const char* phase_name(SwapPhase phase) {
    switch (phase) {
        case SwapPhase::Stopping:
            return "stopping";
        case SwapPhase::Copied:
            return "copied";
    }
    return "stopping";
}

// A name read back from a file of ours becomes a path below the server folder: only
// one plain entry name may, never one that is empty, "." or "..", or reaches into
// another folder.
bool plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::vector<std::string> names_in(const Json& document, const char* key) {
    const Json& list = document.at(key);
    if (!list.is_array()) throw std::runtime_error(std::string("its ") + key + " is not a list of names");
    std::vector<std::string> names;
    for (const Json& name : list) {
        if (!name.is_string() || !plain_name(name.get<std::string>()))
            throw std::runtime_error(std::string("its ") + key + " hold a name that is not a plain entry name");
        names.push_back(name.get<std::string>());
    }
    return names;
}

std::string text_in(const Json& document, const char* key) {
    const Json& text = document.at(key);
    if (!text.is_string()) throw std::runtime_error(std::string("its ") + key + " is not a text");
    return text.get<std::string>();
}

// One of our own small state files, read as outside input: its failure texts never
// quote its bytes, and it may not nest (our files never do).
Json read_state_file(const std::string& path) {
    const std::optional<std::string> text = qvt::read_state_file(path, STATE_FILE_MAX_BYTES);
    if (!text) throw std::runtime_error("it is not there");
    try {
        const Json document = Json::parse(*text, [](int depth, Json::parse_event_t, Json&) {
            if (depth > 2) throw std::runtime_error("nested too deep");
            return true;
        });
        if (!document.is_object()) throw std::runtime_error("not an object");
        return document;
    } catch (const std::exception&) {
        throw std::runtime_error("it is not a JSON document of the expected form");
    }
}

}  // namespace

SwapPaths::SwapPaths(const std::string& docker_path)
    : docker_path(docker_path),
      server(docker_path + "/server"),
      staging(docker_path + "/temp_server"),
      journal(docker_path + "/.server_swap.json"),
      aside(docker_path + "/.server_aside"),
      kept(docker_path + "/.server_previous"),
      record(docker_path + "/.server_previous.json"),
      // Renamed first when a kept release goes, so that a kill while it is deleted
      // never leaves a part of it looking like the kept release.
      discarded(docker_path + "/.server_previous.old") {}

std::string swap_journal_text(const SwapJournal& journal) {
    Json document = Json::object();
    document["kind"] = journal.rollback ? "rollback" : "deploy";
    document["phase"] = phase_name(journal.phase);
    document["staged"] = journal.staged;
    document["aside"] = journal.aside;
    document["versions"] = journal.versions;
    document["previous"] = journal.previous;
    return document.dump(4);
}

JournalReading read_swap_journal(const std::string& path, const VersionsCheck& check_versions) {
    JournalReading reading;
    try {
        const Json document = read_state_file(path);
        // The earlier version's journal has neither kind nor previous versions.
        const std::string kind = document.contains("kind") ? text_in(document, "kind") : "deploy";
        if (kind != "deploy" && kind != "rollback") throw std::runtime_error("its kind is unknown");
        reading.rollback = kind == "rollback";
        SwapJournal journal;
        journal.rollback = *reading.rollback;
        const std::string phase = text_in(document, "phase");
        journal.staged = names_in(document, "staged");
        journal.aside = names_in(document, "aside");
        journal.versions = text_in(document, "versions");
        journal.previous = document.contains("previous") ? text_in(document, "previous") : "";
        try {
            check_versions(journal.versions);
        } catch (const std::exception&) {
            throw std::runtime_error("its versions are not a versions document");
        }
        if (phase == "stopping")
            journal.phase = SwapPhase::Stopping;
        else if (phase == "copied")
            journal.phase = SwapPhase::Copied;
        else
            throw std::runtime_error("its phase is unknown");
        reading.journal = std::move(journal);
    } catch (const std::exception& e) {
        reading.unusable = e.what();
    }
    return reading;
}

Settling settling_of(const JournalReading& reading) {
    Settling settling;
    if (!reading.journal) {
        // Nothing is decided by what such a journal says: only what stands aside goes
        // back, and versions.json stays as it is.
        settling.unusable = reading.unusable;
        return settling;
    }
    settling.rollback = reading.journal->rollback;
    settling.left_versions_text = reading.journal->previous;
    if (reading.journal->phase == SwapPhase::Copied) {
        settling.release = SettledRelease::New;
        settling.versions_text = reading.journal->versions;
    }
    return settling;
}

std::optional<Settling> foresee_settling(const Settings& settings, const VersionsCheck& check_versions) {
    const SwapPaths paths(settings.DOCKER_PATH);
    if (!path_exists(paths.journal)) return std::nullopt;
    return settling_of(read_swap_journal(paths.journal, check_versions));
}

std::optional<KeptRecord> read_kept_record(const SwapPaths& paths) {
    try {
        const Json document = read_state_file(paths.record);
        KeptRecord record{text_in(document, "versions"), names_in(document, "brought"), std::nullopt};
        if (document.contains("entries")) record.entries = names_in(document, "entries");
        if (record.versions_text.empty()) return std::nullopt;
        return record;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void write_kept_record(const SwapPaths& paths, const KeptRecord& record) {
    Json document = Json::object();
    document["versions"] = record.versions_text;
    document["brought"] = record.brought;
    if (record.entries) document["entries"] = *record.entries;
    write_file_atomic(paths.record, document.dump(4), 0600);
}

std::optional<std::string> missing_kept_entry(const SwapPaths& paths, const KeptRecord& record) {
    // compose.yaml first: without it the release cannot be started at all.
    if (!path_exists(paths.kept + "/compose.yaml")) return std::string("compose.yaml");
    if (record.entries)
        for (const std::string& name : *record.entries)
            if (!path_exists(paths.kept + "/" + name)) return name;
    return std::nullopt;
}

std::string incomplete_kept_release_text(const SwapPaths& paths, const std::string& missing) {
    return "it is incomplete, " + missing + " is missing from " + paths.kept;
}

std::optional<KeptRelease> kept_release(const Settings& settings) {
    const SwapPaths paths(settings.DOCKER_PATH);
    if (path_exists(paths.journal) || !is_folder(paths.kept)) return std::nullopt;
    std::optional<KeptRecord> record = read_kept_record(paths);
    if (!record) return std::nullopt;
    if (const auto missing = missing_kept_entry(paths, *record))
        throw std::runtime_error(incomplete_kept_release_text(paths, *missing));
    return KeptRelease{paths.kept, std::move(record->versions_text)};
}

}  // namespace qvt
