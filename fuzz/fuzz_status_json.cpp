// status.json as a run reads back the previous one: the depth-limited parse and
// the member-by-member check. A document the check accepts is written again, and
// that text must read back to the same text; its metrics text must hold only
// comment and sample lines of the program's own metrics (no label value breaking
// out of its line); the text `status` prints for it must hold no control character
// but its line feeds, whatever the file's texts carry.
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "config/json_text.h"
#include "fuzz_support.h"
#include "status/status_document.h"
#include "status/status_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = qvt::fuzz::text_of(data, size);
    qvt::StatusDocument status;
    try {
        status = qvt::status_from_json(qvt::parse_json_limited(text, "status.json"));
    } catch (const std::exception&) {
        return 0;
    }
    const std::string written = qvt::status_json_text(status);
    const qvt::StatusDocument again = qvt::status_from_json(qvt::parse_json_limited(written, "written"));
    if (qvt::status_json_text(again) != written) std::abort();
    for (const char c : qvt::status_text(status, 1765800000))
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) std::abort();
    std::istringstream metrics(qvt::metrics_text(again));
    for (std::string line; std::getline(metrics, line);)
        if (line.rfind("# HELP perform_installation_", 0) != 0 && line.rfind("# TYPE perform_installation_", 0) != 0 &&
            line.rfind("perform_installation_", 0) != 0)
            std::abort();
    return 0;
}
