// Build-time generator of the settings file the package ships as a conffile:
// `write_settings_file OUTPUT`. The text comes from the program's own table of
// settings and this build's built-in values, so the file cannot fall behind them.
#include <cstdio>
#include <exception>

#include "config/settings_file.h"
#include "platform/files.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_settings_file OUTPUT\n");
        return 2;
    }
    try {
        qvt::write_file_atomic(argv[1], qvt::settings_file_text(qvt::Settings::defaults()), 0600);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "write_settings_file: %s\n", e.what());
        return 1;
    }
    return 0;
}
