// The running applications of the user's desktop and their launches and quits. An application is a
// process whose executable sits inside an application bundle; other processes are not applications.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace velunor::desktop {

struct RunningApplication {
    int pid = 0;
    std::string bundleIdentifier;
    std::filesystem::path bundlePath;
    bool operator==(const RunningApplication&) const = default;
};

class Workspace {
public:
    // launched: true for a launch, false for a quit.
    using Observer = std::function<void(const RunningApplication& application, bool launched)>;

    virtual ~Workspace() = default;
    // One entry per process, as of the last look that reached the GUI thread: empty before the
    // first. Never looks itself. A quit is reported after the process has left this list.
    virtual std::vector<RunningApplication> runningApplications() const = 0;
    // Asks for a look, made away from the GUI thread: other programs' files may take long to read.
    // `looked` runs on the GUI thread once runningApplications() holds a look that ended after this
    // call; at once when observed and the first look since has arrived: the list is kept current.
    virtual void lookAtRunningApplications(std::function<void()> looked) = 0;
    // Observers are called on the GUI thread and stay for the workspace's life. What runs when the
    // first observer is added is not reported as launched.
    virtual void addObserver(Observer observer) = 0;
};

}  // namespace velunor::desktop
