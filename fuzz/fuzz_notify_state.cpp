// notify_state.json as a run reads back what it last sent. A document the reader
// accepts is written again and must read back to the same memory and the same text;
// a document it refuses is refused with one of its fixed texts, never quoting a byte
// of the file.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "config/json_text.h"
#include "fuzz_support.h"
#include "notify/events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::set<std::string> refusals = {
        "unknown notification state", "member 'hold' is not true or false", "member 'kinds' is not an object",
        "member 'kinds' holds an entry that is not a kind's memory"};
    const std::string text = qvt::fuzz::text_of(data, size);
    qvt::Json doc;
    try {
        doc = qvt::parse_json_limited(text, "notify_state.json");
    } catch (const std::exception&) {
        return 0;
    }
    qvt::NotifyMemory memory;
    try {
        memory = qvt::notify_memory_from_json(doc);
    } catch (const std::runtime_error& e) {
        if (refusals.count(e.what()) == 0) std::abort();
        return 0;
    }
    const std::string written = qvt::notify_memory_text(memory);
    const qvt::NotifyMemory again = qvt::notify_memory_from_json(qvt::parse_json_limited(written, "written"));
    if (!(again == memory) || qvt::notify_memory_text(again) != written) std::abort();
    return 0;
}
