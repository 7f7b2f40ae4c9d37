// The daemon's hands on the camera daemons and the microphones: finds a daemon's process through
// launchd (and pgrep for the built-in camera's own daemon), stops, ends, resumes and restarts it, and
// writes the input mute of every microphone. Every call blocks its caller for bounded waits.
//
// The processes it has stopped stay pinned, so the periodic re-stop check watches them through
// their pidfds and /proc state and asks launchd only for a daemon whose held process has exited:
// launchd starts a daemon again only after its process is gone, so while nothing changed no tool
// runs. Everything else looks at the system anew.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/helper_controlling.h"
#include "platform/audio_hardware.h"
#include "platform/monotonic_clock.h"
#include "platform/process_handle.h"
#include "platform/process_runner.h"
#include "shared/protocol_models.h"
#include "system/launchctl_inspector.h"

namespace velunor {

// "system:<label>" or "gui:<label>": one daemon, whatever its pid.
std::string groupKey(ServiceDomain domain, const std::string& label);

// A process that was found running, pinned so that every later signal reaches that process and no
// other, even when its pid is reused after it exits.
using platform::ProcessHandle;

// Signals to processes, so that tests can stand in for them. A pid below 1 or beyond the 32-bit
// range names no process: it is never passed to the kernel.
class ProcessSignaling {
public:
    enum class State { exited, stopped, running };

    virtual ~ProcessSignaling() = default;
    // The process when it is running (one that refuses our probe still counts; one that has exited
    // but is not yet reaped does not).
    virtual std::optional<ProcessHandle> open(int64_t pid) = 0;
    // Sends signal; 0 when delivered, else the errno.
    virtual int signal(const ProcessHandle& process, int signal) = 0;
    // True when the process has exited within timeout.
    virtual bool waitForExit(const ProcessHandle& process, platform::MonotonicClock::Duration timeout) = 0;
    // Whether the process is still there and stopped; one whose state can't be read counts as running.
    virtual State state(const ProcessHandle& process) = 0;
    // When the running process started and what program it runs; none when that cannot be read.
    virtual std::optional<ProcessIdentity> identity(const ProcessHandle&) { return std::nullopt; }
};
// The platform's process handles.
std::shared_ptr<ProcessSignaling> makeSystemProcessSignaling();

// What the controller asks of launchd. None of it throws: a failure reads as no answer.
class LaunchdControl {
public:
    virtual ~LaunchdControl() = default;
    virtual std::optional<int64_t> consoleUserUID() = 0;
    // "system/<label>", "gui/<uid>/<label>", none for the gui domain without a console user.
    virtual std::optional<std::string> launchdTarget(const std::string& label, ServiceDomain domain,
                                                     std::optional<int64_t> consoleUID) = 0;
    virtual std::optional<int64_t> pidForLaunchdTarget(const std::string& target, bool bypassCache) = 0;
    virtual std::optional<int64_t> pidViaPgrep(const std::string& label) = 0;
    virtual std::optional<int64_t> waitForPID(const std::string& label, ServiceDomain domain,
                                              std::optional<int64_t> consoleUID, double timeoutSeconds,
                                              bool allowPgrepFallback, const std::function<bool(int64_t)>& accept) = 0;
    virtual void invalidatePID(const std::string& target) = 0;
    // launchctl kickstart <target> within 2.0 s; true when it exited 0 in time.
    virtual bool kickstart(const std::string& target) = 0;
};
// launchd as the inspector sees it (its cache included); kickstart runs launchctl at launchctlPath
// through runner. The inspector and runner must outlive the result.
std::shared_ptr<LaunchdControl> makeLaunchdControl(const LaunchctlInspector& inspector, const ProcessRunner& runner,
                                                   std::string launchctlPath);
// The shared inspector, the system runner and this platform's launchctl.
std::shared_ptr<LaunchdControl> makeSystemLaunchdControl();

struct HelperServiceControllerSeams {
    std::shared_ptr<LaunchdControl> launchd;                // empty: makeSystemLaunchdControl()
    std::shared_ptr<ProcessSignaling> processes;            // empty: makeSystemProcessSignaling()
    std::shared_ptr<const platform::MonotonicClock> clock;  // empty: the system's monotonic clock
    std::shared_ptr<platform::AudioHardware> audio;         // empty: platform::makeSystemAudioHardware()
};

class HelperServiceController final : public HelperControlling, public MicrophoneControlling {
public:
    static constexpr double defaultRecoveryTimeout = 1.0;
    static constexpr double terminationWait = 0.25;
    static constexpr double lastResortWaitLimit = 0.35;
    static constexpr double recoveryPollInterval = 0.1;
    static constexpr double retryInterval = 0.03;
    static constexpr int retryAttempts = 4;

    explicit HelperServiceController(HelperServiceControllerSeams seams = {});

    // Camera daemons.
    HeldTarget holdTarget(const TargetService& target, std::optional<double> timeoutSeconds) override;
    std::optional<int64_t> terminateTarget(const TargetService& target, std::optional<double> timeoutSeconds) override;
    std::vector<HeldTarget> refreshHeldTargets(const std::vector<HeldTarget>& targets) override;
    void restoreHeldTargets(const std::vector<HeldTarget>& targets) override;
    bool kickstartTarget(const TargetService& target) override;

    // Microphones.
    MicrophoneMuteOutcome setInputMute(bool muted) override;
    void enforceMute() override;

    // The building blocks of the operations above.
    bool isProcessAlive(int64_t pid);
    bool waitForProcessExit(int64_t pid, double timeoutSeconds);
    std::optional<int64_t> resolveCurrentPID(const TargetService& target, bool allowRecovery, double timeoutSeconds);
    std::optional<int64_t> resolvePIDWithRetries(const std::string& label, ServiceDomain domain);
    static std::map<std::string, std::vector<HeldTarget>> groupHeldTargets(const std::vector<HeldTarget>& targets);
    // Ids of every audio device; throws MicrophoneControlError::hardwareQueryFailed.
    std::vector<platform::AudioObjectID> audioDeviceIDs();
    static std::vector<platform::AudioObjectID> audioDeviceIDs(platform::AudioHardware& audio);

    // The signal that holds a target of this control mode.
    static int holdSignal(ControlMode mode);

private:
    std::optional<ProcessHandle> resolveCurrentProcess(const TargetService& target, bool allowRecovery,
                                                       double timeoutSeconds);
    std::optional<ProcessHandle> resolveWithRetries(const std::string& label, ServiceDomain domain);
    // The held process `pid` as pinned when it was stopped (else opened now), with its state as read
    // once now; none once it has exited.
    struct WatchedProcess {
        const ProcessHandle* process;
        ProcessSignaling::State state;
    };
    std::optional<WatchedProcess> watchedProcess(int64_t pid);
    void watch(ProcessHandle process);
    // The held target's process, stopped and pinned as this controller stopped it; a pid that another
    // process left (read back from the state file) is taken only while it names the process it
    // recorded. Mismatches are logged.
    bool pinHeldProcess(const HeldTarget& entry);
    std::optional<ProcessHandle> openLaunchdPID(const std::string& label, ServiceDomain domain,
                                                std::optional<int64_t> consoleUID, bool bypassCache);
    void invalidateCachedPID(const std::string& label, ServiceDomain domain);
    static bool isInputCapable(platform::AudioHardware& audio, platform::AudioObjectID device);

    std::shared_ptr<LaunchdControl> launchd_;
    std::shared_ptr<ProcessSignaling> processes_;
    std::shared_ptr<const platform::MonotonicClock> clock_;
    std::shared_ptr<platform::AudioHardware> audio_;
    // The processes this controller stopped, by pid; only the coordinator's queue uses them.
    std::map<int64_t, ProcessHandle> watched_;
};

}  // namespace velunor
