/*
 * Formats and parses the line protocol the in-process client prints for the benches.
 * formatRequestLine and formatHeldLine write the client's lines, and parseClientTimings turns the
 * whole output into per-name lists of seconds plus the pids of the last hold. Parsing is strict:
 * any line that is not one of the two forms, or that holds a malformed number, throws.
 */
#include "bench/client_timings.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "bench/text_fields.h"

namespace velunor::bench {

std::string formatRequestLine(const std::string& name, double seconds) {
    char text[64];
    // Nine decimals keep nanosecond resolution, e.g. "request status 0.001234567".
    std::snprintf(text, sizeof text, " %.9f", seconds);
    return "request " + name + text;
}

std::string formatHeldLine(const std::vector<pid_t>& pids) {
    std::string line = "held";
    for (pid_t pid : pids) line += " " + std::to_string(pid);
    return line;
}

ClientTimings parseClientTimings(std::string_view output) {
    ClientTimings timings;
    // Lines that split into no fields are skipped. Every other line must match one of the two
    // forms.
    for (const auto line : splitFields(output, "\n")) {
        const auto fields = splitFields(line, " ");
        if (fields.empty()) continue;
        const auto bad = [&] {
            return std::invalid_argument("unexpected line from the client: '" + std::string(line) + "'");
        };
        if (fields[0] == "request" && fields.size() == 3) {
            const std::string number(fields[2]);
            char* stop = nullptr;
            const double seconds = std::strtod(number.c_str(), &stop);
            // The whole token must be a finite, non-negative number. Trailing text, inf, nan or a
            // negative value makes the line malformed.
            if (stop != number.c_str() + number.size() || !std::isfinite(seconds) || seconds < 0) throw bad();
            // Appends in report order under the request name, so repeated requests build up a list
            // of samples.
            timings.seconds[std::string(fields[1])].push_back(seconds);
        } else if (fields[0] == "held") {
            std::vector<pid_t> pids;
            for (std::size_t i = 1; i < fields.size(); ++i) {
                pid_t pid = 0;
                const std::string_view word = fields[i];
                const auto [stop, error] = std::from_chars(word.data(), word.data() + word.size(), pid);
                // Each pid must be a whole decimal number of at least 1. "held" with no pids
                // yields an empty list.
                if (error != std::errc() || stop != word.data() + word.size() || pid < 1) throw bad();
                pids.push_back(pid);
            }
            // A later "held" line replaces an earlier one rather than adding to it.
            timings.heldPids = std::move(pids);
        } else {
            throw bad();
        }
    }
    return timings;
}

}  // namespace velunor::bench
