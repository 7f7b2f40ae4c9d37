#include "bench/client_timings.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace velunor::bench {
namespace {

std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> result;
    std::size_t at = 0;
    while (at < line.size()) {
        const auto start = line.find_first_not_of(' ', at);
        if (start == std::string_view::npos) break;
        auto end = line.find(' ', start);
        if (end == std::string_view::npos) end = line.size();
        result.emplace_back(line.substr(start, end - start));
        at = end;
    }
    return result;
}

}  // namespace

std::string formatRequestLine(const std::string& name, double seconds) {
    char text[64];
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
    std::size_t at = 0;
    while (at < output.size()) {
        auto end = output.find('\n', at);
        if (end == std::string_view::npos) end = output.size();
        const auto line = output.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        const auto fields = words(line);
        const auto bad = [&] { return std::invalid_argument("unexpected line from the client: '" + std::string(line) + "'"); };
        if (fields[0] == "request" && fields.size() == 3) {
            char* stop = nullptr;
            const double seconds = std::strtod(fields[2].c_str(), &stop);
            if (stop != fields[2].c_str() + fields[2].size() || !std::isfinite(seconds) || seconds < 0) throw bad();
            timings.seconds[fields[1]].push_back(seconds);
        } else if (fields[0] == "held") {
            std::vector<pid_t> pids;
            for (std::size_t i = 1; i < fields.size(); ++i) {
                pid_t pid = 0;
                const auto& word = fields[i];
                const auto [stop, error] = std::from_chars(word.data(), word.data() + word.size(), pid);
                if (error != std::errc() || stop != word.data() + word.size() || pid < 1) throw bad();
                pids.push_back(pid);
            }
            timings.heldPids = std::move(pids);
        } else {
            throw bad();
        }
    }
    return timings;
}

}  // namespace velunor::bench
