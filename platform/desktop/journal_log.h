// Reading the system journal: the desktop's counterpart of `log show --last <window> --style compact`.
// journalctl is run like any other tool (so its time limit and output cap apply); this says how, and
// turns its output into entries that a caller filters and prints.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velunor::platform {

struct JournalEntry {
    std::chrono::system_clock::time_point time;
    std::string process;  // the command name (at most 15 bytes), else the syslog identifier
    std::optional<int64_t> pid;
    std::string message;

    bool operator==(const JournalEntry&) const = default;
};

struct JournalQuery {
    std::string executable;
    std::vector<std::string> arguments;
};

// The entries of the last `window`, newest first, one JSON object a line, with only the fields an
// entry needs. Newest first, so that an output cap drops the oldest entries rather than the newest.
JournalQuery journalQuery(std::chrono::minutes window);

// The entries of that output in the order given. Lines that are not a journal entry (such as a last
// line cut by an output cap) are skipped; binary messages are decoded with U+FFFD for bad bytes.
std::vector<JournalEntry> parseJournalJSONLines(std::string_view output);

}  // namespace velunor::platform
