// What the in-process client reports to the bench, one line each:
//   "request <name> <seconds>"   one timed request
//   "held <pid> <pid> ..."       the processes a hold stopped
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velunor::bench {

std::string formatRequestLine(const std::string& name, double seconds);
std::string formatHeldLine(const std::vector<pid_t>& pids);

struct ClientTimings {
    std::map<std::string, std::vector<double>> seconds;  // per request name, in report order
    std::vector<pid_t> heldPids;                         // of the last "held" line
};

// Throws std::invalid_argument naming the first line that is not one of the two forms.
ClientTimings parseClientTimings(std::string_view output);

}  // namespace velunor::bench
