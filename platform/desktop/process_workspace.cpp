#include "platform/desktop/process_workspace.h"

#include "platform/bundle_info.h"
#include "platform/process_handle.h"

namespace velunor::desktop {

const std::optional<std::string>& BundleIdentifierCache::identifier(const std::filesystem::path& bundle) {
    auto [entry, added] = entries_.try_emplace(bundle);
    if (added) {
        if (auto identity = platform::readApplicationBundleIdentity(bundle))
            entry->second.identifier = identity->bundleIdentifier;
    }
    entry->second.seen = true;
    return entry->second.identifier;
}

void BundleIdentifierCache::endScan() {
    std::erase_if(entries_, [](auto& entry) { return !entry.second.seen; });
    for (auto& entry : entries_) entry.second.seen = false;
}

std::map<int, RunningApplication> scanBundleProcesses(const std::filesystem::path& procRoot,
                                                      BundleIdentifierCache& cache) {
    std::map<int, RunningApplication> found;
    for (auto& [pid, executable] : platform::listProcessExecutables(procRoot)) {
        const auto bundle = platform::applicationBundleOfExecutable(executable);
        if (!bundle) continue;
        const auto& identifier = cache.identifier(*bundle);
        if (!identifier) continue;
        found.emplace(pid, RunningApplication{pid, *identifier, *bundle});
    }
    cache.endScan();
    return found;
}

ProcessWorkspace::ProcessWorkspace(std::chrono::milliseconds interval, std::filesystem::path procRoot)
    : procRoot_(std::move(procRoot)) {
    running_ = scanBundleProcesses(procRoot_, cache_);
    timer_.setInterval(interval);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { scan(); });
}

std::vector<RunningApplication> ProcessWorkspace::runningApplications() const {
    // Unobserved, nothing scans on its own, and no one misses an event from a scan here.
    if (observers_.empty()) running_ = scanBundleProcesses(procRoot_, cache_);
    std::vector<RunningApplication> applications;
    applications.reserve(running_.size());
    for (const auto& [pid, application] : running_) applications.push_back(application);
    return applications;
}

void ProcessWorkspace::addObserver(Observer observer) {
    // What ran before anyone watched is no launch: the first scan compares with the present.
    if (observers_.empty()) running_ = scanBundleProcesses(procRoot_, cache_);
    observers_.push_back(std::move(observer));
    if (!timer_.isActive()) timer_.start();
}

void ProcessWorkspace::scan() {
    auto current = scanBundleProcesses(procRoot_, cache_);
    std::vector<RunningApplication> quit, launched;
    for (const auto& [pid, application] : running_) {
        auto now = current.find(pid);
        if (now == current.end() || now->second != application) quit.push_back(application);
    }
    for (const auto& [pid, application] : current) {
        auto before = running_.find(pid);
        if (before == running_.end() || before->second != application) launched.push_back(application);
    }
    running_ = std::move(current);
    const auto observers = observers_;  // an observer may add another
    for (const auto& application : quit)
        for (const auto& observer : observers) observer(application, false);
    for (const auto& application : launched)
        for (const auto& observer : observers) observer(application, true);
}

}  // namespace velunor::desktop
