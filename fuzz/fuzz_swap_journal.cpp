// The swap journal and the kept release's record as the next run reads them back:
// a journal is used only when every name in it is one plain entry name, and what
// settling it gives agrees with it; a journal written from what was read reads back
// the same. The record's names are plain too.
#include <cstdint>
#include <cstdlib>

#include "containers/swap_journal.h"
#include "fuzz_support.h"
#include "config/json_text.h"

namespace {

bool plain(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool all_plain(const std::vector<std::string>& names) {
    for (const std::string& name : names)
        if (!plain(name)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = qvt::fuzz::text_of(data, size);
    const qvt::SwapPaths paths(qvt::fuzz::scratch_folder());
    qvt::fuzz::write_scratch(paths.journal, text);
    const qvt::JournalReading reading = qvt::read_swap_journal(paths.journal, qvt::check_journal_versions);
    const qvt::Settling settling = qvt::settling_of(reading);
    if (reading.journal.has_value() == !reading.unusable.empty()) std::abort();
    if (reading.journal) {
        const qvt::SwapJournal& journal = *reading.journal;
        if (!all_plain(journal.staged) || !all_plain(journal.aside)) std::abort();
        if ((settling.release == qvt::SettledRelease::New) != (journal.phase == qvt::SwapPhase::Copied)) std::abort();
        qvt::fuzz::write_scratch(paths.journal, qvt::swap_journal_text(journal));
        const qvt::JournalReading again = qvt::read_swap_journal(paths.journal, qvt::check_journal_versions);
        if (!again.journal || again.journal->staged != journal.staged || again.journal->aside != journal.aside ||
            again.journal->versions != journal.versions || again.journal->previous != journal.previous ||
            again.journal->rollback != journal.rollback || again.journal->phase != journal.phase)
            std::abort();
    } else if (settling.release != qvt::SettledRelease::Previous || !settling.versions_text.empty()) {
        std::abort();
    }

    qvt::fuzz::write_scratch(paths.record, text);
    if (const auto record = qvt::read_kept_record(paths)) {
        if (!all_plain(record->brought) || (record->entries && !all_plain(*record->entries))) std::abort();
        if (record->versions_text.empty()) std::abort();
    }
    return 0;
}
