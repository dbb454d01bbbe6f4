#include "containers/server_package.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/failure.h"
#include "core/services.h"
#include "platform/files.h"
#include "platform/process.h"

namespace qvt {

namespace {

// The package entries that belong to no service, with their place among the
// service folders (package_rank of the service table).
struct PackageEntry {
    int rank;
    const char* name;
};
const PackageEntry OTHER_PACKAGE_ENTRIES[] = {{5, "letsencrypt"}, {8, "compose.yaml"}};

// The entries a clean-up removes, in the package's own order: the service folders
// that the clean-up takes, the proxy's certificate folder and the compose file.
std::vector<std::string> cleanup_list(bool staging) {
    std::vector<std::pair<int, std::string>> ranked;
    for (const ServiceRow& row : SERVICES)
        if (!staging || row.staging_cleanup) ranked.emplace_back(row.package_rank, row.folder);
    for (const PackageEntry& entry : OTHER_PACKAGE_ENTRIES) ranked.emplace_back(entry.rank, entry.name);
    std::sort(ranked.begin(), ranked.end());
    std::vector<std::string> names;
    for (auto& [rank, name] : ranked) names.push_back(std::move(name));
    return names;
}

// The start scripts of the package, in the package's order.
std::vector<std::string> start_scripts() {
    std::vector<std::pair<int, std::string>> ranked;
    for (const ServiceRow& row : SERVICES)
        if (row.start_script) ranked.emplace_back(row.package_rank, row.start_script);
    std::sort(ranked.begin(), ranked.end());
    std::vector<std::string> scripts;
    for (auto& [rank, script] : ranked) scripts.push_back(std::move(script));
    return scripts;
}

// The one shell command with a path in it: the path is quoted so that the shell
// reads it as a single word whatever characters the installation folder has.
std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// A host tool (cp, rm, chmod, 7z, ...) writing to the streams this process was
// started with, under the host tools' time limit.
ProcessOptions inherit_output(const Settings& settings) {
    ProcessOptions options;
    options.output = Output::Inherit;
    options.time_limit = settings.time_limit(settings.HOST_TOOL_TIME_LIMIT);
    return options;
}

void remove_entries(const Settings& settings, const std::vector<std::string>& names) {
    std::vector<std::string> argv = {"rm", "-rf"};
    argv.insert(argv.end(), names.begin(), names.end());
    run_process(argv, inherit_output(settings));
}

struct ReadArchive {
    archive* a = archive_read_new();
    ~ReadArchive() { archive_read_free(a); }
};
struct DiskWriter {
    archive* a = archive_write_disk_new();
    ~DiskWriter() { archive_write_free(a); }
};

std::string archive_error(archive* a, const std::string& what) {
    const char* text = archive_error_string(a);
    return what + ": " + (text ? text : "unknown error");
}

}  // namespace

std::string staging_folder(const Settings& settings) { return settings.DOCKER_PATH + "/temp_server"; }
std::string server_folder(const Settings& settings) { return settings.DOCKER_PATH + "/server"; }

void extract_zip_confined(const std::string& zip_path, const std::string& folder) {
    ReadArchive reader;
    DiskWriter writer;
    if (!reader.a || !writer.a) throw std::runtime_error("cannot set up the ZIP reader");
    archive_read_support_format_zip(reader.a);
    archive_write_disk_set_options(writer.a, ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                 ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    if (archive_read_open_filename(reader.a, zip_path.c_str(), 64 * 1024) != ARCHIVE_OK)
        throw std::runtime_error(archive_error(reader.a, "cannot open " + zip_path));

    // Entry names are relative to the working folder of the disk writer.
    WorkingFolderGuard in_folder(folder);
    std::vector<std::string> refused;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader.a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) throw std::runtime_error(archive_error(reader.a, "cannot read " + zip_path));
        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name ? raw_name : "";
        // Only files and folders: a link planted by the package could lead a later
        // write (a var.env, a chmod) out of the staging folder.
        const mode_t type = archive_entry_filetype(entry);
        if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) != nullptr) {
            refused.push_back(name + " (not a file or folder)");
            continue;
        }
        const int w = archive_write_header(writer.a, entry);
        if (w == ARCHIVE_FATAL) throw std::runtime_error(archive_error(writer.a, "cannot extract " + name));
        if (w < ARCHIVE_WARN) {
            refused.push_back(archive_error(writer.a, name));
            continue;
        }
        if (type == AE_IFREG) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int d;
            while ((d = archive_read_data_block(reader.a, &block, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(writer.a, block, size, offset) < ARCHIVE_OK)
                    throw std::runtime_error(archive_error(writer.a, "cannot write " + name));
            }
            if (d != ARCHIVE_EOF) throw std::runtime_error(archive_error(reader.a, "cannot read " + name));
        }
        if (archive_write_finish_entry(writer.a) < ARCHIVE_WARN)
            throw std::runtime_error(archive_error(writer.a, "cannot finish " + name));
    }
    if (archive_write_close(writer.a) < ARCHIVE_WARN)
        throw std::runtime_error(archive_error(writer.a, "cannot finish"));
    if (!refused.empty()) {
        std::string text = "refused entries:";
        for (const auto& r : refused) text += " " + r + ";";
        text.pop_back();
        throw std::runtime_error(text);
    }
}

void get_server_package(const Settings& settings, RunLog& log, const PackageDownload& download) {
    const std::string staging = staging_folder(settings);
    ProcessOptions drop = inherit_output(settings);
    drop.output = Output::Drop;
    run_shell("mkdir -p " + shell_quote(staging), drop);

    WorkingFolderGuard in_staging(staging);
    remove_entries(settings, cleanup_list(true));
    // A run killed while it wrote into the staging folder (the download, a var.env,
    // compose.yaml) leaves the temporary file of that write, share passwords and keys
    // included; the clean-up list does not reach all of them (shopapi/ stays), and the
    // swap would carry them into the server folder for good.
    remove_atomic_leftovers(staging);

    if (download(staging + "/server.zip") != 200) throw StepFailure("ERROR: unable to download server.zip | exitting..");
    log_message(log, "Downloaded server.zip successfully");

    try {
        const std::string command = "7z x server.zip";
        const ProcessResult unpacked = run_shell(command, inherit_output(settings));
        if (!unpacked.ok()) throw std::runtime_error(exit_text(command, unpacked));
        log_message(log, "server.zip successfully extracted: method 1");
    } catch (const std::exception& method1) {
        log_message(log, "error unzipping", method1);
        try {
            extract_zip_confined(staging + "/server.zip", staging);
            log_message(log, "server.zip successfully extracted: method 2");
        } catch (const std::exception& method2) {
            log_message(log, "could not unzip file (both methods failed):", method2, "error");
        }
    }
}

void setup_server_scripts(const Settings& settings) {
    const std::string staging = staging_folder(settings);
    try {
        for (const std::string& script : start_scripts()) {
            const std::string path = staging + "/" + script;
            const ProcessResult r = run_process({"chmod", "+x", path}, inherit_output(settings));
            if (!r.ok()) throw std::runtime_error(exit_text("chmod +x " + path, r));
        }
    } catch (const std::exception& e) {
        throw StepFailure("Error setting permissions for init scripts: ", e.what(), true);
    }
}

std::vector<std::string> server_cleanup_list() { return cleanup_list(false); }

}  // namespace qvt
