#include "host/crons.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/fd_io.h"
#include "platform/process.h"
#include "platform/text.h"

namespace qvt {

namespace {

// crontab prints LF line ends; a CR LF or lone CR from a hand-edited table is read as LF too.
std::string normalise_line_ends(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    throw std::runtime_error("cannot determine the home folder");
}

std::string errno_text(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::vector<CronJob> cron_jobs(const Settings& settings) {
    const std::string& p = settings.DOCKER_PATH;
    return {
        {"Daily-Updates", "30 23 * * * " + p + "/linux_updates/update.sh"},
        {"Reboot", "@reboot sleep 5m && " + p + "/linux_updates/update.sh"},
        {"Health-Checks", "0 */2 * * * " + p + "/linux_updates/health_checks.sh"},
        {"Release-Checks", "*/5 * * * * " + p + "/linux_updates/check_for_releases.sh"},
        {"Backup", "36 0 * * * " + p + "/linux_updates/backup.sh"},
        {"Rotate-Logs", "3 23 * * 0 cp " + p + "/logs.txt " + p + "/old-logs.txt && : > " + p + "/logs.txt"},
        {"Docker-rmi", "33 23 * * * docker image rm $(docker image ls -aq)"},
    };
}

std::vector<std::string> alias_lines(const Settings& settings) {
    return {
        "alias qvtlogs='cat " + settings.DOCKER_PATH + "/logs.txt'",
        "alias lic='docker ps --format \"table {{.Names}}\t{{.Image}}\t{{.Status}}\"'",
    };
}

std::string remove_duplicate(const std::string& full_string, const std::string& unique_line) {
    std::string out;
    bool seen = false;
    bool first = true;
    size_t pos = 0;
    while (pos < full_string.size()) {
        size_t end = full_string.find('\n', pos);
        if (end == std::string::npos) end = full_string.size();
        const std::string_view line(full_string.data() + pos, end - pos);
        pos = end + 1;
        if (line == unique_line) {
            if (seen) continue;
            seen = true;
        }
        if (!first) out += '\n';
        out += line;
        first = false;
    }
    return out;
}

std::string maintained_crontab(const Settings& settings, std::string text, std::vector<std::string>* added) {
    text = normalise_line_ends(text);
    for (const CronJob& job : cron_jobs(settings)) {
        text = replace_all(text, settings.DOCKER_PATH_RELATIVE, settings.DOCKER_PATH);
        if (text.find(job.cronjob) == std::string::npos) {
            if (added) added->push_back(job.cronjob);
            text += "\n" + job.cronjob + "\n";
            // One left-to-right pass: a run of k line feeds becomes ceil(k/2).
            text = replace_all(text, "\n\n", "\n");
        } else {
            text = remove_duplicate(text, job.cronjob);
        }
    }
    return text + "\n";
}

std::string current_crontab(const Settings& settings) {
    ProcessOptions list;
    list.time_limit = settings.time_limit(settings.HOST_TOOL_TIME_LIMIT);
    const ProcessResult listed = run_process({"crontab", "-l"}, list);
    // Only "no crontab for <user>" means there is nothing to keep. Any other failure
    // to list it would read as an empty table, and installing ours over it would
    // wipe every foreign job of the host.
    if (!listed.ok() && (listed.timed_out || listed.err.rfind("no crontab for", 0) != 0))
        throw std::runtime_error(exit_text("crontab -l", listed) + "; the crontab is left as it is");
    return listed.ok() ? listed.out : std::string();
}

void maintain_crons(const Settings& settings, RunLog& log) {
    try {
        const std::string table = maintained_crontab(settings, current_crontab(settings));
        ProcessOptions install;
        install.time_limit = settings.time_limit(settings.HOST_TOOL_TIME_LIMIT);
        install.stdin_data = table;
        const ProcessResult installed = run_process({"crontab", "-"}, install);
        if (!installed.ok())
            throw std::runtime_error(exit_text("crontab -", installed));
    } catch (const std::exception& e) {
        log_message(log, "ERROR happened while maintaining crons: ", e, "error");
    }
}

std::string shell_startup_file() { return home_folder() + "/.bashrc"; }

std::vector<std::string> missing_aliases(const Settings& settings, const std::string& startup_text) {
    std::vector<std::string> missing;
    for (const std::string& alias : alias_lines(settings))
        if (startup_text.find(alias) == std::string::npos) missing.push_back(alias);
    return missing;
}

void add_aliases(const Settings& settings) {
    const std::string path = shell_startup_file();
    std::string content;
    bool created = false;
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0 && errno == ENOENT) {
        // A host without a start-up file would otherwise fail every deploy from here
        // on; an empty one is what a fresh account has.
        in = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (in < 0) throw std::runtime_error(errno_text("cannot create", path));
        ::fchmod(in, 0644);
        created = true;
    } else if (in < 0) {
        throw std::runtime_error(errno_text("cannot read", path));
    }
    if (!created && !read_all(in, content)) {
        const std::string message = errno_text("cannot read", path);
        ::close(in);
        throw std::runtime_error(message);
    }
    ::close(in);

    std::string addition;
    for (const std::string& alias : missing_aliases(settings, content)) addition += "\n" + alias + "\n";
    if (addition.empty()) return;

    const int out = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (out < 0) throw std::runtime_error(errno_text("cannot open for appending", path));
    if (!write_all(out, addition)) {
        const std::string message = errno_text("cannot append to", path);
        ::close(out);
        throw std::runtime_error(message);
    }
    if (::close(out) != 0) throw std::runtime_error(errno_text("cannot append to", path));
}

}  // namespace qvt
