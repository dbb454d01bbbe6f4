// The failure through which a lower layer ends the run without ending it itself.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qvt {

// One line of the run log as a failing step wants it written.
struct LogLine {
    std::string message;
    std::string unchecked_string;
    bool error = false;  // an error line: its safe part goes into the report
};

// Thrown by a step whose failure ends the run: it carries the line(s) to log, and the
// orchestrator in run/ logs them and takes the error exit. Deliberately not a
// std::exception: a step's own `catch (const std::exception&)` around a call must not
// turn the end of the run into a failure it goes on from.
class StepFailure {
public:
    explicit StepFailure(std::vector<LogLine> lines) : lines_(std::move(lines)) {}
    StepFailure(std::string message, std::string unchecked_string = "", bool error = false)
        : lines_{{std::move(message), std::move(unchecked_string), error}} {}

    const std::vector<LogLine>& lines() const { return lines_; }

private:
    std::vector<LogLine> lines_;
};

}  // namespace qvt
