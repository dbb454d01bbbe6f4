// The compose value carriers with a read-back check of their own: the input gives keys
// and texts (separated by NUL bytes) for a chain of mappings ending in a list, carried
// as the composers carry installation values, written by compose_yaml_text and read
// back with libyaml. Every key must come back as given and every text with compose's
// "$" escape; anything else, a refusal included, is a finding.
#include <yaml.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "deploy_files/compose_values.h"
#include "deploy_files/yaml_emitter.h"
#include "fuzz_support.h"
#include "platform/text.h"

namespace {

struct Scalar {
    std::string text;
    bool plain;
};

std::vector<Scalar> read_back(const std::string& text) {
    yaml_parser_t parser{};
    if (!yaml_parser_initialize(&parser)) std::abort();
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::vector<Scalar> out;
    for (bool done = false; !done;) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) std::abort();  // the text must be YAML
        if (event.type == YAML_SCALAR_EVENT)
            out.push_back(
                {std::string(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length),
                 event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE});
        done = event.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    return out;
}

std::string dollars_doubled(const std::string& text) {
    std::string out;
    for (const char c : text) out += c == '$' ? std::string("$$") : std::string(1, c);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t depth = 1 + data[0] % 4;
    const bool marked = data[1] & 1;
    std::vector<std::string> parts;
    const std::string text = qvt::fuzz::text_of(data + 2, size - 2);
    for (size_t start = 0;;) {
        const size_t end = text.find('\0', start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    for (const auto& part : parts)
        if (!qvt::valid_utf8(part)) return 0;
    if (parts.size() <= depth) return 0;

    // keys[0..depth) then the list's texts.
    qvt::Json list = qvt::Json::array();
    std::vector<std::string> expected;
    for (size_t i = depth; i < parts.size(); ++i) {
        list.push_back(marked && i % 2 ? qvt::compose_marked(parts[i]) : qvt::compose_text(parts[i]));
        expected.push_back(dollars_doubled(parts[i]));
    }
    qvt::Json doc = list;
    for (size_t level = depth; level-- > 0;) {
        qvt::Json outer = qvt::Json::object();
        outer[qvt::compose_key(parts[level])] = std::move(doc);
        doc = std::move(outer);
    }
    // Every valid UTF-8 text is carried: a refusal is a finding as much as an
    // alteration is (compose_yaml_text throws, which ends the fuzzer).
    const auto read = read_back(qvt::compose_yaml_text(doc));
    if (read.size() != parts.size()) std::abort();
    for (size_t i = 0; i < depth; ++i)
        if (read[i].text != parts[i] || (read[i].plain && qvt::yaml11_implicit_non_text(read[i].text))) std::abort();
    for (size_t i = 0; i < expected.size(); ++i)
        if (read[depth + i].text != expected[i] ||
            (read[depth + i].plain && qvt::yaml11_implicit_non_text(read[depth + i].text)))
            std::abort();
    return 0;
}
