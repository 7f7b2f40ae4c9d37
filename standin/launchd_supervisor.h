#pragma once

// The stand-in launchd: loads jobs into the domains "system" and "gui/<uid>", starts them, restarts
// KeepAlive jobs that exit, keeps enabled/disabled overrides and answers launchctl on a local socket.

#include "platform/unique_fd.h"
#include "standin/host_layout.h"
#include "standin/job_plist.h"
#include "standin/job_processes.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velunor::standin {

struct SupervisorOptions {
    HostLayout layout;
    std::chrono::milliseconds throttle{300};  // a KeepAlive job restarts no sooner after its last start
};

struct LaunchctlReply {
    int status = 0;
    std::string out;
    std::string err;
};

class Supervisor {
public:
    explicit Supervisor(SupervisorOptions options);
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Serves until SIGTERM, SIGINT or a shutdown request; every job is stopped before it returns. It
    // goes on serving while jobs stop, as their own stopping may need launchd.
    int run();

private:
    using Clock = std::chrono::steady_clock;

    struct Job {
        JobSpec spec;
        std::string domain;  // "system" or "gui/<uid>"
        std::string source;  // the property list it came from
        uid_t uid = 0;
        pid_t pid = 0;
        int runs = 0;
        int spawnFailures = 0;
        std::optional<int> lastWaitStatus;
        std::string lastSpawnError;
        Clock::time_point lastStart{};
        std::optional<Clock::time_point> restartAt;
        bool stopping = false;
        bool bootingOut = false;
        std::optional<JobStop> stop;  // while a stop waits for the process to exit
    };

    // A request that is answered once none of its jobs runs any more; `finish` makes the answer.
    struct PendingStop {
        std::vector<std::string> keys;
        std::function<LaunchctlReply()> finish;
        platform::UniqueFd client;  // invalid when nobody waits for the answer
    };

    struct Target {
        std::string domain;
        std::string label;  // empty: the domain itself
    };

    bool setUp();
    void loadLaunchDaemons();
    void serveClient(platform::UniqueFd client);
    // None: the answer comes later, to the client taken from currentClient_.
    std::optional<nlohmann::json> handleRequest(const nlohmann::json& request, uid_t peer, pid_t peerPid);
    // One line in the log for each run of a host tool that the product runs, naming the process
    // that ran it: what a test counts.
    void logToolRun(const std::string& run, uid_t peer, pid_t peerPid) const;
    std::optional<LaunchctlReply> handleLaunchctl(const std::vector<std::string>& args, uid_t peer,
                                                  const std::optional<std::string>& plistData,
                                                  const std::string& plistPath);

    LaunchctlReply print(const Target& target) const;
    LaunchctlReply printDisabled(const Target& target) const;
    // The domain's overrides, one "<indent>"label" => disabled|enabled" line each.
    std::string disabledServiceLines(const std::string& domain, const std::string& indent) const;
    LaunchctlReply bootstrap(const Target& target, const std::optional<std::string>& plistData,
                             const std::string& plistPath);
    std::optional<LaunchctlReply> bootout(const Target& target, const std::optional<std::string>& plistData);
    LaunchctlReply setDisabled(const Target& target, bool disabled);
    std::optional<LaunchctlReply> kickstart(const Target& target, bool kill, bool printPid);
    LaunchctlReply startNow(const std::string& key, bool printPid);

    std::optional<Target> parseTarget(const std::string& text) const;
    bool mayModify(const std::string& domain, uid_t peer) const;
    bool isDisabled(const std::string& domain, const std::string& label) const;
    std::string addJob(JobSpec spec, const std::string& domain, const std::string& source);
    void startJob(Job& job, const std::string& key);
    void beginStop(const std::vector<std::string>& keys);
    std::optional<LaunchctlReply> beginShutdown();
    void advanceStops();
    void finishStops();
    bool stopped(const std::string& key) const;
    std::optional<LaunchctlReply> whenStopped(std::vector<std::string> keys, std::function<LaunchctlReply()> finish);
    void reapChildren();
    void recordExit(const std::string& key, pid_t pid, int waitStatus);
    void startDueJobs();
    int nextTimeoutMs() const;
    void loadOverrides();
    bool saveOverrides(std::string& error);
    std::string describeService(const std::string& key, const Job& job) const;
    void log(const std::string& line) const;

    SupervisorOptions options_;
    std::map<std::string, Job> jobs_;  // key: "<domain>/<label>"
    std::map<pid_t, std::string> jobByPid_;
    std::map<std::string, std::map<std::string, bool>> overrides_;  // domain -> label -> disabled
    platform::UniqueFd listenFd_;
    platform::UniqueFd signalFd_;
    platform::UniqueFd lockFd_;
    std::vector<PendingStop> pendingStops_;
    platform::UniqueFd currentClient_;  // the client whose request is being handled
    bool shuttingDown_ = false;
    bool running_ = true;
};

}  // namespace velunor::standin
