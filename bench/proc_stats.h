// What /proc tells about a process: its state letter, its CPU time including the children it has
// waited for, its start time and its resident memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace velunor::bench {

struct ProcStat {
    char state = '?';
    int64_t utime = 0;  // clock ticks
    int64_t stime = 0;
    int64_t cutime = 0;  // children waited for: the tools a daemon runs count here
    int64_t cstime = 0;
    uint64_t starttime = 0;  // ticks after boot; tells a restarted process from the old one

    int64_t cpuTicks() const { return utime + stime + cutime + cstime; }
};

// One line of /proc/<pid>/stat. The command name may hold spaces and parentheses, so the fields
// are counted from its last closing parenthesis. nullopt for anything malformed.
std::optional<ProcStat> parseProcStat(std::string_view line);

// The VmRSS line of /proc/<pid>/status in KiB; nullopt when absent or malformed (kernel threads
// and zombies have none).
std::optional<int64_t> parseVmRSSKiB(std::string_view status);

std::optional<ProcStat> readProcStat(pid_t pid);
std::optional<int64_t> readVmRSSKiB(pid_t pid);

// CPU ticks over a wall-clock interval as a percentage of one core.
double cpuPercentOfOneCore(int64_t ticks, double seconds, long ticksPerSecond);

}  // namespace velunor::bench
