// The real entry with test settings: `sandbox_entry OVERRIDES.json [ARG...]`.
// Behaves like perform_installation, except that the settings and test knobs in
// the overrides file replace the built-in defaults. Built with the tests only.
#include <cstdio>
#include <fstream>

#include "run/entry.h"
#include "support/overrides.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: sandbox_entry OVERRIDES.json [ARG...]\n");
        return 2;
    }
    qvt::Run run;
    std::ifstream in(argv[1]);
    qvt::test::apply_overrides(run, nlohmann::json::parse(in));
    run.args.assign(argv + 2, argv + argc);
    return qvt::perform_installation(run);
}
