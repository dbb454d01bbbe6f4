// Host upkeep: the cron jobs of the running user and the operators' shell aliases.
#pragma once

#include <string>
#include <vector>

#include "core/run_log.h"
#include "core/settings.h"

namespace qvt {

struct CronJob {
    std::string title;
    std::string cronjob;
};

// The seven jobs the crontab must hold, in table order, with DOCKER_PATH put in.
std::vector<CronJob> cron_jobs(const Settings& settings);

// The two alias lines for ~/.bashrc, in the order they are added.
std::vector<std::string> alias_lines(const Settings& settings);

// The crontab text that maintain_crons installs for a given current crontab text;
// with `added`, the job lines it appends there, in table order.
std::string maintained_crontab(const Settings& settings, std::string text, std::vector<std::string>* added = nullptr);

// The current crontab as `crontab -l` lists it (empty when the user has none). Throws
// when it cannot be listed: the table is then to be left alone.
std::string current_crontab(const Settings& settings);

// Brings the crontab (`crontab -l` / `crontab -`) in line with the job table.
// Never ends the run: a failure is logged as an error line and the run goes on.
void maintain_crons(const Settings& settings, RunLog& log);

// `full_string` with every line equal to `unique_line` removed except the first;
// lines joined by single line feeds, none after the last.
std::string remove_duplicate(const std::string& full_string, const std::string& unique_line);

// ~/.bashrc of the running user (HOME, else the account's home).
std::string shell_startup_file();

// The alias lines that add_aliases appends to a start-up file holding `startup_text`.
std::vector<std::string> missing_aliases(const Settings& settings, const std::string& startup_text);

// Appends each alias missing from ~/.bashrc (HOME, else the account's home). A
// missing ~/.bashrc is created (0644); an unreadable one throws.
void add_aliases(const Settings& settings);

}  // namespace qvt
