// The two readers of var.env files, for differential tests: the real stand-alone
// docker-compose 1.x (its `config` output, no engine needed) and the rule of the
// compose plug-in for single-quoted values.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvt::test {

// For each env file text: the value docker-compose gives the variable `name` (after
// undoing its "$$" escape of `config` output), or nothing when the variable is absent
// or unset. Each text is its own file named by its own service, so a line that one
// reader runs past its end cannot disturb another.
inline std::vector<std::optional<std::string>> docker_compose_env(const std::vector<std::string>& files,
                                                                  const std::string& name) {
    char dir[] = "/tmp/qvt-envXXXXXX";
    if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp");
    std::string compose = "services:\n";
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string file = "e" + std::to_string(i) + ".env";
        std::ofstream(std::string(dir) + "/" + file, std::ios::binary) << files[i];
        compose += "  s" + std::to_string(i) + ":\n    image: busybox\n    env_file:\n    - ./" + file + "\n";
    }
    std::ofstream(std::string(dir) + "/compose.yaml") << compose;
    const std::string out = std::string(dir) + "/out.json";
    const std::string cmd = std::string("cd ") + dir +
                            " && env -i PATH=/usr/bin:/bin HOME=/root X=x /usr/bin/docker-compose config 2>err.txt"
                            " | /usr/bin/python3 -c 'import sys,yaml,json\n"
                            "d=yaml.safe_load(sys.stdin)[\"services\"]\n"
                            "e=[d[\"s%d\" % i].get(\"environment\",{}).get(sys.argv[1]) for i in range(len(d))]\n"
                            "json.dump([None if v is None else str(v).replace(\"$$\",\"$\") for v in e],"
                            "open(sys.argv[2],\"w\"))' " +
                            name + " " + out;
    const int rc = std::system(cmd.c_str());
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(dir);
    if (rc != 0 || text.empty()) throw std::runtime_error("docker-compose config failed");
    std::vector<std::optional<std::string>> values;
    for (const auto& v : nlohmann::json::parse(text)) {
        if (v.is_null())
            values.emplace_back();
        else
            values.emplace_back(v.get<std::string>());
    }
    return values;
}

// The compose plug-in's reading of a line NAME='...' (a single line with its line
// feed): the text up to the first single quote not preceded by a backslash, taken
// literally; nothing when no such quote ends the value before the end of the line.
inline std::optional<std::string> plugin_single_quoted(const std::string& line) {
    const size_t open = line.find("='");
    if (open == std::string::npos) return std::nullopt;
    for (size_t i = open + 2; i < line.size(); ++i) {
        if (line[i] == '\n') return std::nullopt;
        if (line[i] == '\'' && line[i - 1] != '\\') return line.substr(open + 2, i - open - 2);
    }
    return std::nullopt;
}

// docker-compose's `config` of a compose text (written to a fresh folder) as JSON, with
// its "$$" escape read back as "$" in every text. Throws when docker-compose refuses it.
inline nlohmann::json docker_compose_config(const std::string& compose_text) {
    char dir[] = "/tmp/qvt-composeXXXXXX";
    if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp");
    std::ofstream(std::string(dir) + "/compose.yaml", std::ios::binary) << compose_text;
    const std::string out = std::string(dir) + "/out.json";
    const std::string cmd = std::string("cd ") + dir +
                            " && /usr/bin/docker-compose config 2>err.txt | /usr/bin/python3 -c 'import sys,yaml,json\n"
                            "def u(v):\n"
                            "  if isinstance(v,dict): return {k:u(x) for k,x in v.items()}\n"
                            "  if isinstance(v,list): return [u(x) for x in v]\n"
                            "  if isinstance(v,str): return v.replace(\"$$\",\"$\")\n"
                            "  return v\n"
                            "json.dump(u(yaml.safe_load(sys.stdin)),open(sys.argv[1],\"w\"))' " +
                            out;
    const int rc = std::system(cmd.c_str());
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ifstream err_in(std::string(dir) + "/err.txt");
    std::string err((std::istreambuf_iterator<char>(err_in)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(dir);
    if (rc != 0 || text.empty()) throw std::runtime_error("docker-compose config refused the text: " + err);
    return nlohmann::json::parse(text);
}

}  // namespace qvt::test
