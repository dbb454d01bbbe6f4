// Runs python3-yaml once over a batch of documents, as the reference for our YAML text.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvt::test {

// For each document: yaml.dump(doc) with the three quote replacements applied, and
// whether python's yaml.safe_load of our carried text (given in `ours`, may be empty)
// gives back the document's values with compose's "$$" read as "$".
struct PythonYaml {
    std::vector<std::string> dumped;
    std::vector<nlohmann::ordered_json> loaded;  // safe_load of `ours`, "$$" -> "$"
};

inline PythonYaml python_yaml(const std::vector<nlohmann::ordered_json>& docs,
                              const std::vector<std::string>& ours = {}) {
    char dir[] = "/tmp/pyyamlXXXXXX";
    if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp");
    const std::string in = std::string(dir) + "/in.json", out = std::string(dir) + "/out.json";
    nlohmann::ordered_json batch = {{"docs", docs}, {"ours", ours}};
    std::ofstream(in) << batch.dump();
    const std::string script =
        "import json,sys,yaml\n"
        "b=json.load(open(sys.argv[1]))\n"
        "def r(t): return t.replace(\"'\\\"\",'\"').replace(\"\\\"'\",'\"').replace(\"''\",'')\n"
        "def undollar(v):\n"
        "  if isinstance(v,dict): return {k:undollar(x) for k,x in v.items()}\n"
        "  if isinstance(v,list): return [undollar(x) for x in v]\n"
        "  if isinstance(v,str): return v.replace('$$','$')\n"
        "  return v\n"
        "res={'dumped':[r(yaml.dump(d)) for d in b['docs']],'loaded':[undollar(yaml.safe_load(t)) for t in "
        "b['ours']]}\n"
        "json.dump(res,open(sys.argv[2],'w'))\n";
    const std::string script_path = std::string(dir) + "/ref.py";
    std::ofstream(script_path) << script;
    const std::string cmd = "/usr/bin/python3 " + script_path + " " + in + " " + out;
    const int rc = std::system(cmd.c_str());
    std::ifstream result(out);
    std::stringstream buf;
    buf << result.rdbuf();
    std::system(("rm -rf " + std::string(dir)).c_str());
    if (rc != 0) throw std::runtime_error("python3-yaml reference failed");
    const auto parsed = nlohmann::ordered_json::parse(buf.str());
    PythonYaml r;
    for (const auto& d : parsed["dumped"]) r.dumped.push_back(d.get<std::string>());
    for (const auto& d : parsed["loaded"]) r.loaded.push_back(d);
    return r;
}

// For each text: whether python3-yaml's resolver reads it, as a plain scalar, as
// something other than a text (the reference for YAML 1.1 implicit typing).
inline std::vector<bool> python_yaml_implicit(const std::vector<std::string>& texts) {
    char dir[] = "/tmp/pyyamlXXXXXX";
    if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp");
    const std::string in = std::string(dir) + "/in.json", out = std::string(dir) + "/out.json";
    std::ofstream(in) << nlohmann::json(texts).dump();
    const std::string script =
        "import json,sys,yaml\n"
        "r=yaml.resolver.Resolver()\n"
        "t=json.load(open(sys.argv[1]))\n"
        "json.dump([r.resolve(yaml.ScalarNode,v,(True,False))!='tag:yaml.org,2002:str' for v in t],"
        "open(sys.argv[2],'w'))\n";
    const std::string script_path = std::string(dir) + "/ref.py";
    std::ofstream(script_path) << script;
    const int rc = std::system(("/usr/bin/python3 " + script_path + " " + in + " " + out).c_str());
    std::ifstream result(out);
    std::stringstream buf;
    buf << result.rdbuf();
    std::system(("rm -rf " + std::string(dir)).c_str());
    if (rc != 0) throw std::runtime_error("python3-yaml reference failed");
    return nlohmann::json::parse(buf.str()).get<std::vector<bool>>();
}

}  // namespace qvt::test
