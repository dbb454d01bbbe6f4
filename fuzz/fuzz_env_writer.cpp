// The env-file writer with a read-back check: a value it writes must come back
// unchanged under a model of both compose readers, and a value it refuses must be one
// that a reader would alter or that breaks the file.
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "deploy_files/env_files.h"
#include "fuzz_support.h"
#include "platform/text.h"

namespace {

// The compose plug-in: the text up to the first single quote not preceded by a
// backslash, literally.
std::optional<std::string> plugin_reading(const std::string& line) {
    for (size_t i = 3; i < line.size(); ++i) {
        if (line[i] == '\n') return std::nullopt;
        if (line[i] == '\'' && line[i - 1] != '\\') return line.substr(3, i - 3);
    }
    return std::nullopt;
}

// The stand-alone docker-compose 1.x (python-dotenv): inside single quotes "\\" and
// "\'" are decoded, then ${NAME} and ${NAME:-default} references are replaced.
std::optional<std::string> standalone_reading(const std::string& value) {
    std::string decoded;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size() && (value[i + 1] == '\\' || value[i + 1] == '\'')) ++i;
        decoded += value[i];
    }
    // \$\{[^}:]*(:-[^}]*)?\} anywhere: the name runs to the first "}" or ":".
    for (size_t at = decoded.find("${"); at != std::string::npos; at = decoded.find("${", at + 1)) {
        size_t i = at + 2;
        while (i < decoded.size() && decoded[i] != '}' && decoded[i] != ':') ++i;
        if (i == decoded.size()) continue;
        if (decoded[i] == '}') return std::nullopt;  // replaced by something
        if (i + 1 < decoded.size() && decoded[i + 1] == '-' && decoded.find('}', i + 2) != std::string::npos)
            return std::nullopt;
    }
    return decoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string value = qvt::fuzz::text_of(data, size);
    std::string text;
    try {
        text = qvt::env_file_text({{"V", value}}, false);
    } catch (const std::exception&) {
        // Refused: either the file could not hold the value or a reader would alter it.
        const bool breaks_file = !qvt::valid_utf8(value) ||
                                 value.find_first_of(std::string("'\n\r\0", 4)) != std::string::npos ||
                                 value.find("\u0085") != std::string::npos || (!value.empty() && value.back() == '\\');
        if (!breaks_file && standalone_reading(value) == value) std::abort();
        return 0;
    }
    if (text != "V='" + value + "'\n") std::abort();
    if (plugin_reading(text) != value || standalone_reading(value) != value) std::abort();
    return 0;
}
