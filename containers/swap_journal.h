// The journal of a swap of the server folder and the record of the kept previous
// release: their files, how they are written, how they are read back (as outside
// input: a bad disk or a hand may have changed them), and what settling an
// interrupted swap gives.
//
// In the installation folder:
//
//   .server_swap.json      the journal of a swap in progress
//   .server_aside/         the entries a swap in progress has set aside
//   .server_previous/      the kept previous release: the entries the last completed
//                          swap replaced (server.zip and compose.yaml among them)
//   .server_previous.json  its versions.json text, its entries, and the names the
//                          release after it brought along (which a rollback takes
//                          away again)
//
// The journal says how far the swap got:
//
//   stopping   written (synced) before the stack goes down: the kind of swap (a
//              deploy from the staging folder, a rollback from the kept release),
//              the names of the new entries and those of the entries that are to go
//              aside, and both versions.json texts
//   copied     the new tree is completely in place and durable
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.h"

namespace qvt {

enum class SwapPhase { Stopping, Copied };

// Which release the server folder holds once an interrupted swap is settled.
enum class SettledRelease { Previous, New };

// Throws when a versions text read back from the journal may not be written to
// versions.json (the caller's reader, with its limits).
using VersionsCheck = std::function<void(const std::string& versions_text)>;

// The files and folders of a swap in the installation folder `docker_path`.
struct SwapPaths {
    explicit SwapPaths(const std::string& docker_path);
    std::string docker_path;
    std::string server;     // server/
    std::string staging;    // temp_server/, where a deploy's new entries come from
    std::string journal;    // .server_swap.json
    std::string aside;      // .server_aside/
    std::string kept;       // .server_previous/
    std::string record;     // .server_previous.json
    std::string discarded;  // .server_previous.old/, a kept release on its way out
};

// What a journal says.
struct SwapJournal {
    bool rollback = false;  // returns to the kept release rather than deploying
    SwapPhase phase = SwapPhase::Stopping;
    std::vector<std::string> staged;  // top-level names of the new release
    std::vector<std::string> aside;   // entries of the server folder that go aside
    std::string versions;             // versions.json of the new release
    std::string previous;             // versions.json of the release set aside
};

// The journal's text as it is written.
std::string swap_journal_text(const SwapJournal& journal);

// A journal read back: what it says when it can be used; otherwise why not (never
// quoting it) and, when at least that could be read, the kind of swap.
struct JournalReading {
    std::optional<SwapJournal> journal;
    std::string unusable;
    std::optional<bool> rollback;
};

// Reads the journal at `path` (it must be there). Usable only when it is one of our
// documents with a known kind and phase, plain entry names only, and versions that
// pass `check_versions`. The earlier version's journal (no kind, no previous
// versions) is a deploy's.
JournalReading read_swap_journal(const std::string& path, const VersionsCheck& check_versions);

// What settling an interrupted swap gives, decided from its journal alone: the new
// release when the journal is usable and says "copied", the previous one otherwise.
// The run that settles and a plan that foresees it both decide by it.
struct Settling {
    SettledRelease release = SettledRelease::Previous;
    bool rollback = false;      // known from a usable journal only
    std::string versions_text;  // what versions.json becomes; empty: it stays as it is
    std::string unusable;       // why the journal cannot be used; empty when it can
    // versions.json of the release set aside (a rollback's: the release it left);
    // from a usable journal only, and empty from one of the program's earlier version.
    std::string left_versions_text;
    // A killed deploy whose release got completely in place counts as that deploy,
    // which lifts a rollback's hold; a killed rollback that did counts as that
    // rollback, which puts a hold on the release it left.
    bool lifts_hold() const { return release == SettledRelease::New && !rollback; }
    bool holds_release_left() const { return release == SettledRelease::New && rollback; }
};
Settling settling_of(const JournalReading& reading);

// Without changing anything: what the next run's settling of an interrupted swap
// would give; none when there is no journal.
std::optional<Settling> foresee_settling(const Settings& settings, const VersionsCheck& check_versions);

// The record beside the kept release.
struct KeptRecord {
    std::string versions_text;         // its versions.json
    std::vector<std::string> brought;  // names the release after it brought along
    // Its entries. Records of the earlier version lack them; such a kept release is
    // whole when it has its compose.yaml.
    std::optional<std::vector<std::string>> entries;
};

// The record, when it is there and usable.
std::optional<KeptRecord> read_kept_record(const SwapPaths& paths);
// Writes the record (atomically). Throws naming the file.
void write_kept_record(const SwapPaths& paths, const KeptRecord& record);
// The first entry the kept release should hold and does not (compose.yaml always,
// being what starts it); none when it is whole.
std::optional<std::string> missing_kept_entry(const SwapPaths& paths, const KeptRecord& record);
// "it is incomplete, NAME is missing from FOLDER", the text a rollback refuses by.
std::string incomplete_kept_release_text(const SwapPaths& paths, const std::string& missing);

// The release a completed deploy (or rollback) left behind, if any.
struct KeptRelease {
    std::string folder;         // kept server/ entries, compose.yaml among them
    std::string versions_text;  // its versions.json
};
// None while a swap is unsettled or when nothing usable is kept. Throws
// std::runtime_error ("it is incomplete, ... is missing from ...") for a kept
// release that is not whole: it is never offered to a rollback.
std::optional<KeptRelease> kept_release(const Settings& settings);

}  // namespace qvt
