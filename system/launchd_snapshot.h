// What one look at launchd found: the listings of the system domain and of the console user's gui
// domain, and the definitions of jobs it was asked about. A refresh or an action takes one and
// hands it to everything in it that asks launchd something (camera detection, the install status),
// so launchd is listed once for all of them.
// A plain value below the inspector and the installer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velunor {

// One domain as "launchctl print <domain-target>" lists it.
struct LaunchdDomainListing {
    // Every service launchd has loaded in the domain, with its pid; none for one that does not run.
    std::map<std::string, std::optional<int64_t>, std::less<>> services{};
    // The listing's "disabled services" block: label -> disabled (false for one listed as enabled).
    // None when the listing has no such block, so that it tells nothing of what is disabled.
    std::optional<std::map<std::string, bool, std::less<>>> disabledServices{};

    bool operator==(const LaunchdDomainListing&) const = default;
};

struct LaunchdSnapshot {
    std::optional<int64_t> consoleUID{};
    // None: no answer (the listing failed, timed out or was not taken), which says nothing of what
    // launchd has loaded.
    std::optional<LaunchdDomainListing> system{};
    // None without a console user, or when its listing gave no answer.
    std::optional<LaunchdDomainListing> gui{};
    // The appleh<N>camerad labels that the system listing names anywhere, sorted; empty without it.
    std::vector<std::string> discoveredSystemCameraLabels{};
    // What "launchctl print system/<label>" printed of each job the look was to print that the
    // system listing lists; none for a print that failed. Other jobs have no entry.
    std::map<std::string, std::optional<std::string>, std::less<>> systemJobPrints{};

    bool operator==(const LaunchdSnapshot&) const = default;
};

}  // namespace velunor
