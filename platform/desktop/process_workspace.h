// The workspace on Linux: processes found by scanning /proc at an interval. Only the exe link of each
// process is read; a bundle's Info.plist is read once while any process of that bundle runs.
#pragma once

#include <QTimer>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/workspace.h"

namespace velunor::desktop {

// The bundle identifiers of the bundles whose processes were seen in the latest scan.
class BundleIdentifierCache {
public:
    // Reads the bundle's Info.plist the first time the bundle is asked for.
    const std::optional<std::string>& identifier(const std::filesystem::path& bundle);
    // Forgets the bundles not asked for since the last call, so a relaunched application is read anew.
    void endScan();
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::optional<std::string> identifier;
        bool seen = false;
    };
    std::map<std::filesystem::path, Entry> entries_;
};

// Processes under procRoot (normally /proc) whose executable sits in an application bundle with an
// identifier, keyed by pid. Processes that vanish or cannot be inspected are left out.
std::map<int, RunningApplication> scanBundleProcesses(const std::filesystem::path& procRoot,
                                                      BundleIdentifierCache& cache);

class ProcessWorkspace final : public Workspace {
public:
    // Scans once at once. Must be built on the GUI thread; its timer runs there once someone
    // observes. Until then the list is read afresh on every call.
    explicit ProcessWorkspace(std::chrono::milliseconds interval = std::chrono::milliseconds(1000),
                              std::filesystem::path procRoot = "/proc");

    std::vector<RunningApplication> runningApplications() const override;
    void addObserver(Observer observer) override;

    // Scans now and reports quits, then launches, each in pid order.
    void scan();

private:
    std::filesystem::path procRoot_;
    QTimer timer_;
    mutable BundleIdentifierCache cache_;
    mutable std::map<int, RunningApplication> running_;
    std::vector<Observer> observers_;
};

}  // namespace velunor::desktop
