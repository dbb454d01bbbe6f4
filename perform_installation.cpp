// perform_installation: update client and installer of an on-premise installation.
// Usage: perform_installation conditional|unconditional|protected
#include "run/entry.h"

int main(int argc, char** argv) {
    qvt::Run run;
    run.args.assign(argv + 1, argv + argc);
    return qvt::perform_installation(run);
}
