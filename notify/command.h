// Handing a JSON body of facts to a local program (the notification command, the
// deploy hooks): the facts as PERFORM_INSTALLATION_* variables of its environment and
// the JSON itself on its standard input.
#pragma once

#include <string>
#include <vector>

#include "core/settings.h"
#include "platform/process.h"
#include "platform/trusted_program.h"

namespace qvt {

// One NAME=value per member of `body`: PERFORM_INSTALLATION_ and the member's name in
// capitals (PERFORM_INSTALLATION_EVENT, ..._VERSIONS_BEFORE). Texts as they are,
// numbers in decimal, true and false as 1 and 0, null as empty, a list of texts (the
// error lines) one per line, anything else as compact JSON.
std::vector<std::string> facts_environment(const Json& body);

// Runs `program` (already opened and checked) with the facts of `body`, under `limit`,
// holding only its standard descriptors; its output is collected. Throws
// std::runtime_error when it cannot be started.
ProcessResult run_with_facts(const TrustedProgram& program, const Json& body, const TimeLimit& limit);

// The last line a finished program wrote on its error output (else its output), cut
// to 200 bytes, for the unchecked text of the line that reports its failure.
std::string last_output_line(const ProcessResult& result);

}  // namespace qvt
