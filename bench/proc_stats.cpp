/*
 * Turns /proc/<pid>/stat and /proc/<pid>/status into a ProcStat and a resident-memory figure, with
 * nullopt rather than an exception for a missing process or malformed text. readProcStat and
 * readVmRSSKiB read the whole file, then pass the text to parseProcStat and parseVmRSSKiB, which
 * can also be given text directly. Every number goes through parseNumber, which accepts only a
 * field that is entirely a decimal number. cpuPercentOfOneCore turns a tick count over an interval
 * into a share of one core.
 */
#include "bench/proc_stats.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/text_fields.h"

namespace velunor::bench {
namespace {

// std::from_chars must use up the whole view: "12kB", "" or a value that overflows T all give
// nullopt, and for uint64_t a leading '-' fails as well.
template <typename T>
std::optional<T> parseNumber(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A file that cannot be opened, as when the process has exited, gives nullopt; a read error
// partway through sets bad() and also gives nullopt.
std::optional<std::string> readSmallFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) return std::nullopt;
    return text;
}

}  // namespace

std::optional<ProcStat> parseProcStat(std::string_view line) {
    const auto close = line.rfind(')');
    if (close == std::string_view::npos || line.find('(') == std::string_view::npos) return std::nullopt;
    // Fields from the state (field 3 of proc(5)) on; field N is at index N - 3.
    const auto fields = splitFields(line.substr(close + 1));
    constexpr std::size_t utimeAt = 14 - 3, stimeAt = 15 - 3, cutimeAt = 16 - 3, cstimeAt = 17 - 3, startAt = 22 - 3;
    // The start time is field 22, at index 19, so at least 20 fields are needed; the state must be
    // exactly one character.
    if (fields.size() <= startAt || fields[0].size() != 1) return std::nullopt;
    ProcStat stat;
    stat.state = fields[0][0];
    const auto utime = parseNumber<int64_t>(fields[utimeAt]);
    const auto stime = parseNumber<int64_t>(fields[stimeAt]);
    const auto cutime = parseNumber<int64_t>(fields[cutimeAt]);
    const auto cstime = parseNumber<int64_t>(fields[cstimeAt]);
    const auto start = parseNumber<uint64_t>(fields[startAt]);
    if (!utime || !stime || !cutime || !cstime || !start) return std::nullopt;
    stat.utime = *utime;
    stat.stime = *stime;
    stat.cutime = *cutime;
    stat.cstime = *cstime;
    stat.starttime = *start;
    return stat;
}

std::optional<int64_t> parseVmRSSKiB(std::string_view status) {
    constexpr std::string_view key = "VmRSS:";
    // Only the first line beginning "VmRSS:" is looked at: if it is not "<number> kB", the result
    // is nullopt and no later line is tried.
    for (const auto line : splitFields(status, "\n")) {
        if (!line.starts_with(key)) continue;
        const auto fields = splitFields(line.substr(key.size()));
        if (fields.size() != 2 || fields[1] != "kB") return std::nullopt;
        return parseNumber<int64_t>(fields[0]);
    }
    return std::nullopt;
}

std::optional<ProcStat> readProcStat(pid_t pid) {
    // Zero and negative pids are rejected, so no path such as /proc/0/stat or /proc/-1/stat is
    // ever built.
    if (pid < 1) return std::nullopt;
    const auto text = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
    return text ? parseProcStat(*text) : std::nullopt;
}

std::optional<int64_t> readVmRSSKiB(pid_t pid) {
    if (pid < 1) return std::nullopt;
    const auto text = readSmallFile("/proc/" + std::to_string(pid) + "/status");
    return text ? parseVmRSSKiB(*text) : std::nullopt;
}

double cpuPercentOfOneCore(int64_t ticks, double seconds, long ticksPerSecond) {
    // NaN or non-positive seconds, or a non-positive tick rate, give 0. Example: 50 ticks at 100
    // per second over 2 s is 0.5 s / 2 * 100 = 25.
    if (!(seconds > 0.0) || ticksPerSecond <= 0) return 0.0;
    return static_cast<double>(ticks) / static_cast<double>(ticksPerSecond) / seconds * 100.0;
}

}  // namespace velunor::bench
