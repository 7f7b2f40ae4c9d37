#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/monotonic_clock.h"
#include "platform/process_runner.h"
#include "platform/process_tools.h"
#include "shared/protocol_models.h"
#include "system/launchd_snapshot.h"

namespace velunor {

// The camera daemons' launchd labels that are looked at whether or not launchd lists them.
const std::vector<std::string>& knownSystemCameraLabels();  // system domain, six labels
const std::vector<std::string>& guiCameraLabels();          // gui domain, in inspection order

// "com.apple.appleh<digits>camerad", whole text, ASCII digits only.
bool isPrimaryCameraDaemonLabel(std::string_view label);

// "system/<label>", or "gui/<uid>/<label>"; nothing for the gui domain without a console user.
std::optional<std::string> launchdTarget(std::string_view label, ServiceDomain domain,
                                         std::optional<int64_t> consoleUID);

// Exact process names to look for when launchd does not report a pid, in order.
std::vector<std::string> processNameCandidates(std::string_view label);

// Readers of the tools' text.
std::set<int64_t> parsePgrepOutput(std::string_view text);            // one pid per line, pids >= 1
std::optional<int64_t> parseConsoleUIDOutput(std::string_view text);  // trimmed decimal integer
std::vector<std::string> parseDiscoveredCameraLabels(std::string_view printSystemOutput);  // sorted, distinct
std::optional<int64_t> parseLaunchctlPrintPID(std::string_view printOutput);               // first "pid = N" line
// The services block of a domain's listing ("launchctl print system", "print gui/<uid>"): each line
// "<pid> <last exit status> <label>" gives its label launchd's pid, none for 0 (a service that does
// not run). The first line of a label decides.
std::map<std::string, std::optional<int64_t>, std::less<>> parseLaunchctlServiceList(std::string_view printOutput);
// The "disabled services" block of a domain's listing or of "launchctl print-disabled": each line
// "\"<label>\" => disabled" (or "=> enabled") tells whether that label is disabled; the first line of
// a label decides. None when the text has no such block.
std::optional<std::map<std::string, bool, std::less<>>> parseLaunchctlDisabledServices(std::string_view printOutput);
// Both blocks of a domain's listing.
LaunchdDomainListing parseLaunchctlDomainListing(std::string_view printOutput);

// A loaded job as "launchctl print <service-target>" shows it: what of its job file launchd runs it by.
struct LaunchdJobDefinition {
    std::string program;
    std::vector<std::string> arguments;
    std::vector<std::string> machServices;  // sorted
    std::string standardOutPath;
    std::string standardErrorPath;
    bool runAtLoad = false;
    bool keepAlive = false;

    bool operator==(const LaunchdJobDefinition&) const = default;
};

// The service's own lines (one tab deep) of a print; none when they name no program.
std::optional<LaunchdJobDefinition> parseLaunchctlPrintJob(std::string_view printOutput);

// What "launchctl print system/<label>", run through `runner`, prints when it exits 0 within `timeout`
// seconds (infinity: whenever it answers); none when launchd has no such job loaded, or the tool
// cannot be started.
std::optional<std::string> printSystemJob(const ProcessRunner& runner, const std::string& launchctl,
                                          const std::string& label, double timeout);
// Whether printSystemJob answers.
bool isSystemJobLoaded(const ProcessRunner& runner, const std::string& launchctl, const std::string& label,
                       double timeout);

// Short-lived answers of the inspection tools, negative answers included, timed on a monotonic clock
// so that a wall-clock step changes nothing. Thread-safe; every read or write is one critical section
// and no tool runs while it is held.
class LaunchctlInspectorCache {
public:
    static constexpr double consoleUIDTTL = 5.0;
    static constexpr double discoveredLabelsTTL = 8.0;
    static constexpr double pidTTL = 0.6;
    static constexpr size_t pidPruneThreshold = 64;

    explicit LaunchctlInspectorCache(const platform::MonotonicClock& clock);
    LaunchctlInspectorCache(const LaunchctlInspectorCache&) = delete;
    LaunchctlInspectorCache& operator=(const LaunchctlInspectorCache&) = delete;

    // The process-wide cache on the system's monotonic clock.
    static LaunchctlInspectorCache& shared();

    // Outer optional: is there a valid answer; inner: the answer itself (may be "none").
    std::optional<std::optional<int64_t>> cachedConsoleUID() const;
    void storeConsoleUID(std::optional<int64_t> uid);
    std::optional<std::vector<std::string>> cachedDiscoveredLabels() const;
    void storeDiscoveredLabels(std::vector<std::string> labels);
    std::optional<std::optional<int64_t>> cachedPID(const std::string& target) const;
    void storePID(const std::string& target, std::optional<int64_t> pid);
    void invalidatePID(const std::string& target);

    size_t storedPIDEntryCount() const;  // valid or not

private:
    template <typename T>
    struct TimedEntry {
        T value;
        platform::MonotonicClock::Instant expiresAt;
    };

    platform::MonotonicClock::Instant expiry(double lifetime) const;

    const platform::MonotonicClock& clock_;
    mutable std::mutex mutex_;
    std::optional<TimedEntry<std::optional<int64_t>>> consoleUIDEntry_;
    std::optional<TimedEntry<std::vector<std::string>>> discoveredSystemLabelsEntry_;
    std::map<std::string, TimedEntry<std::optional<int64_t>>> pidEntriesByTarget_;
};

// Which camera daemons launchd knows and which pids they run under, asked of launchctl (and
// pgrep as a last resort) through the given runner. Never throws; a failed, timed-out or
// unstartable tool run reads as no answer. The runner, clock and cache must outlive it.
class LaunchctlInspector {
public:
    using AcceptPID = std::function<bool(int64_t pid)>;

    LaunchctlInspector(const ProcessRunner& runner, const platform::MonotonicClock& clock,
                       platform::ProcessToolPaths tools, LaunchctlInspectorCache& cache);

    // The system runner, the system's monotonic clock, this platform's tools and the shared cache.
    static LaunchctlInspector& shared();

    std::optional<int64_t> consoleUserUID() const;
    // From the system domain's listing, which also answers the pid of every camera label.
    std::vector<std::string> discoverSystemCameraLabels() const;
    std::optional<int64_t> pidForLaunchdTarget(const std::string& target, bool bypassCache) const;
    // Root processes whose name is exactly a candidate; one match wins, several mean no pid.
    std::optional<int64_t> pidViaPgrep(std::string_view label) const;
    std::optional<int64_t> waitForPID(std::string_view label, ServiceDomain domain, std::optional<int64_t> consoleUID,
                                      double timeout, bool allowPgrepFallback, const AcceptPID& accept) const;
    // The known and discovered system labels (sorted), then the gui labels. One listing of each
    // domain answers all of its camera labels, unless every one of them is still cached.
    std::vector<LaunchdServiceState> inspectServiceStates() const;
    // A fresh look at launchd: one listing of the system domain, a print of each of `systemJobs`
    // that it lists, and when `withConsoleUserDomain` the console user (cached answers count) and
    // one listing of its gui domain. Each run keeps its time limit (a job's print waits for its
    // answer, as printSystemJob). What they say of the camera labels is cached as by
    // inspectServiceStates().
    LaunchdSnapshot snapshot(const std::vector<std::string>& systemJobs, bool withConsoleUserDomain) const;
    // What inspectServiceStates() gives, read from a snapshot without running anything.
    static std::vector<LaunchdServiceState> serviceStates(const LaunchdSnapshot& snapshot);

    LaunchctlInspectorCache& cache() const { return cache_; }

private:
    using PIDsByLabel = std::map<std::string, std::optional<int64_t>, std::less<>>;
    struct SystemListing {
        std::optional<LaunchdDomainListing> listing;  // none: no answer
        std::vector<std::string> discoveredLabels;
    };
    // Runs one listing of the system domain and caches what it says of the camera labels.
    SystemListing listSystemDomain() const;
    // Runs one listing of the console user's gui domain and caches the gui camera labels' pids.
    std::optional<LaunchdDomainListing> listGuiDomain(int64_t uid) const;
    // The cached pids of these labels' targets in a domain; none unless every one is cached.
    std::optional<PIDsByLabel> cachedPIDs(const std::vector<std::string>& labels, ServiceDomain domain,
                                          std::optional<int64_t> uid) const;
    std::optional<std::string> consoleUserText() const;
    std::optional<std::string> successfulStdout(const std::string& tool, const std::vector<std::string>& arguments,
                                                double timeout) const;

    const ProcessRunner& runner_;
    const platform::MonotonicClock& clock_;
    platform::ProcessToolPaths tools_;
    LaunchctlInspectorCache& cache_;
};

}  // namespace velunor
