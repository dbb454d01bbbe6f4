#include "notify/command.h"

#include <algorithm>
#include <cctype>

namespace qvt {

namespace {

constexpr std::size_t LAST_LINE_MAX_BYTES = 200;

std::string variable_value(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
    if (value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); })) {
        std::string lines;
        for (const Json& line : value) lines += (lines.empty() ? "" : "\n") + line.get<std::string>();
        return lines;
    }
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string last_line_of(const std::string& text) {
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
    if (end == 0) return "";
    const std::size_t newline = text.rfind('\n', end - 1);
    const std::size_t from = newline == std::string::npos ? 0 : newline + 1;
    return text.substr(from, std::min(end - from, LAST_LINE_MAX_BYTES));
}

}  // namespace

std::vector<std::string> facts_environment(const Json& body) {
    std::vector<std::string> env;
    for (const auto& [key, value] : body.items()) {
        std::string name = "PERFORM_INSTALLATION_";
        for (const char c : key) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // A variable cannot hold a NUL byte: the value ends there.
        std::string text = variable_value(value);
        text.resize(std::min(text.size(), text.find('\0')));
        env.push_back(name + "=" + text);
    }
    return env;
}

ProcessResult run_with_facts(const TrustedProgram& program, const Json& body, const TimeLimit& limit) {
    ProcessOptions options;
    options.stdin_data = body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    options.output = Output::Capture;
    options.time_limit = limit;
    options.program_fd = program.fd();
    options.environment = facts_environment(body);
    return run_process({program.path()}, options);
}

std::string last_output_line(const ProcessResult& result) {
    const std::string line = last_line_of(result.err);
    return line.empty() ? last_line_of(result.out) : line;
}

}  // namespace qvt
