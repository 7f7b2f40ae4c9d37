#include "platform/desktop/process_workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <string_view>

#include "platform/bundle_info.h"
#include "platform/unique_fd.h"

namespace velunor::desktop {
namespace {

std::optional<int> pidOf(std::string_view name) {
    if (name.empty() || name.size() > 9) return std::nullopt;
    int pid = 0;
    for (char c : name) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid > 0 ? std::optional<int>(pid) : std::nullopt;
}

// The exe link of one process; a binary replaced while it runs still names its old place.
std::optional<std::filesystem::path> executableOf(int procFD, std::string_view pid) {
    const std::string link = std::string(pid) + "/exe";
    char buffer[PATH_MAX];
    const ssize_t length = ::readlinkat(procFD, link.c_str(), buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
    std::string_view target(buffer, static_cast<std::size_t>(length));
    constexpr std::string_view deleted = " (deleted)";
    if (target.ends_with(deleted)) target.remove_suffix(deleted.size());
    return std::filesystem::path(target);
}

}  // namespace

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
    platform::UniqueFd procFD(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!procFD.valid()) return found;
    const int listFD = ::dup(procFD.get());
    DIR* directory = listFD >= 0 ? ::fdopendir(listFD) : nullptr;
    if (!directory) {
        if (listFD >= 0) ::close(listFD);
        return found;
    }
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name(entry->d_name);
        const auto pid = pidOf(name);
        if (!pid) continue;
        const auto executable = executableOf(procFD.get(), name);
        if (!executable) continue;  // gone, a kernel thread, or another user's
        const auto bundle = platform::applicationBundleOfExecutable(*executable);
        if (!bundle) continue;
        const auto& identifier = cache.identifier(*bundle);
        if (!identifier) continue;
        found.emplace(*pid, RunningApplication{*pid, *identifier, *bundle});
    }
    ::closedir(directory);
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
