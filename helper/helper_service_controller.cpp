/*
 * Finds camera daemon processes through launchd and the process table, stops them (SIGSTOP, or
 * SIGTERM in the debug mode), and later resumes or terminates them. Every lookup funnels into
 * resolveCurrentProcess, which turns a pid into a ProcessHandle. Held processes are kept in
 * watched_, a bounded map of handles keyed by pid, so later signals reach the process that was
 * held. refreshHeldTargets and restoreHeldTargets work on held targets grouped by domain and
 * label. setInputMute mutes or unmutes every controllable audio input. The constructor puts the
 * system launchd, process, clock and audio implementations in place of any seam left empty.
 */
#include "helper/helper_service_controller.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>

#include "helper/helper_log.h"

namespace velunor {

// The key joins toString(domain), a colon and the label, so the same label in two domains forms
// two groups.
std::string groupKey(ServiceDomain domain, const std::string& label) { return toString(domain) + ":" + label; }

namespace {

// Refuses 0 and negative values, which kill() reads as process groups, and anything that would not
// survive the cast to pid_t.
bool isValidPID(int64_t pid) { return pid >= 1 && pid <= INT32_MAX; }

// Turns seconds given as a double into a duration of the platform monotonic clock.
platform::MonotonicClock::Duration seconds(double value) { return platform::MonotonicClock::seconds(value); }

// The real ProcessSignaling, which passes every call through to a ProcessHandle.
class SystemProcessSignaling final : public ProcessSignaling {
public:
    // An out-of-range pid yields no handle, and nothing is opened for it.
    std::optional<ProcessHandle> open(int64_t pid) override {
        if (!isValidPID(pid)) return std::nullopt;
        return ProcessHandle::open(static_cast<pid_t>(pid));
    }
    // Returns 0 on success and an error number otherwise, which is how holdTarget and
    // terminateTarget read it.
    int signal(const ProcessHandle& process, int signal) override { return process.signal(signal); }
    bool waitForExit(const ProcessHandle& process, platform::MonotonicClock::Duration timeout) override {
        return process.waitForExit(timeout);
    }
    State state(const ProcessHandle& process) override {
        // One read; stat() itself makes sure it was this process's.
        const auto stat = process.stat();
        // When the stat cannot be read, only "running" or "exited" can be told apart, so a stopped
        // process reads as running here.
        if (!stat) return process.isRunning() ? State::running : State::exited;
        if (stat->isZombie()) return State::exited;
        // 'T' (stopped by a signal) and 't' (stopped while traced) both count as stopped. Every
        // other state counts as running.
        return stat->state == 'T' || stat->state == 't' ? State::stopped : State::running;
    }
    std::optional<ProcessIdentity> identity(const ProcessHandle& process) override {
        const auto program = platform::processExecutableLink("/proc", process.pid());
        // Read through the handle after the program: while it still reads, the pid named this process.
        const auto stat = process.stat();
        // The identity is the start time paired with the executable path. pinHeldProcess compares
        // it to tell a held process from a newcomer that reuses its pid.
        if (!program || !stat || stat->isZombie()) return std::nullopt;
        return ProcessIdentity{static_cast<int64_t>(stat->starttime), program->string()};
    }
};

// Far more than any hold records; only stopped processes that were never resumed pile up here.
constexpr std::size_t watchedLimit = 64;

// The real LaunchdControl. Lookups are passed through to the inspector, and kickstart runs
// launchctl itself.
class InspectorLaunchdControl final : public LaunchdControl {
public:
    InspectorLaunchdControl(const LaunchctlInspector& inspector, const ProcessRunner& runner, std::string launchctl)
        : inspector_(inspector), runner_(runner), launchctl_(std::move(launchctl)) {}

    std::optional<int64_t> consoleUserUID() override { return inspector_.consoleUserUID(); }
    std::optional<std::string> launchdTarget(const std::string& label, ServiceDomain domain,
                                             std::optional<int64_t> consoleUID) override {
        return velunor::launchdTarget(label, domain, consoleUID);
    }
    std::optional<int64_t> pidForLaunchdTarget(const std::string& target, bool bypassCache) override {
        return inspector_.pidForLaunchdTarget(target, bypassCache);
    }
    std::optional<int64_t> pidViaPgrep(const std::string& label) override { return inspector_.pidViaPgrep(label); }
    std::optional<int64_t> waitForPID(const std::string& label, ServiceDomain domain, std::optional<int64_t> consoleUID,
                                      double timeoutSeconds, bool allowPgrepFallback,
                                      const std::function<bool(int64_t)>& accept) override {
        return inspector_.waitForPID(label, domain, consoleUID, timeoutSeconds, allowPgrepFallback, accept);
    }
    void invalidatePID(const std::string& target) override { inspector_.cache().invalidatePID(target); }
    bool kickstart(const std::string& target) override {
        // A kickstart counts as done only when launchctl finished within kickstartTimeout seconds
        // and exited with status 0.
        const ProcessRunResult run = runner_.run(launchctl_, {"kickstart", target}, kickstartTimeout);
        return !run.timedOut && run.terminationStatus == 0;
    }

private:
    static constexpr double kickstartTimeout = 2.0;
    // Held by reference: the inspector and the runner must outlive this object.
    const LaunchctlInspector& inspector_;
    const ProcessRunner& runner_;
    std::string launchctl_;
};

}  // namespace

std::shared_ptr<LaunchdControl> makeLaunchdControl(const LaunchctlInspector& inspector, const ProcessRunner& runner,
                                                   std::string launchctlPath) {
    return std::make_shared<InspectorLaunchdControl>(inspector, runner, std::move(launchctlPath));
}

std::shared_ptr<LaunchdControl> makeSystemLaunchdControl() {
    return makeLaunchdControl(LaunchctlInspector::shared(), systemProcessRunner(),
                              platform::processToolPaths().launchctl);
}

std::shared_ptr<ProcessSignaling> makeSystemProcessSignaling() { return std::make_shared<SystemProcessSignaling>(); }

// Each seam left empty is replaced by its system implementation.
HelperServiceController::HelperServiceController(HelperServiceControllerSeams seams)
    : launchd_(seams.launchd ? std::move(seams.launchd) : makeSystemLaunchdControl()),
      processes_(seams.processes ? std::move(seams.processes) : makeSystemProcessSignaling()),
      clock_(seams.clock ? std::move(seams.clock) : platform::sharedSystemMonotonicClock()),
      audio_(seams.audio ? std::move(seams.audio) : platform::makeSystemAudioHardware()) {}

// Every mode other than sigtermDebug holds with SIGSTOP.
int HelperServiceController::holdSignal(ControlMode mode) {
    return mode == ControlMode::sigtermDebug ? SIGTERM : SIGSTOP;
}

// ---------------------------------------------------------------------------------------------
// Finding processes

bool HelperServiceController::isProcessAlive(int64_t pid) { return processes_->open(pid).has_value(); }

// A pid that cannot be opened counts as already gone, so the call returns true at once without
// waiting.
bool HelperServiceController::waitForProcessExit(int64_t pid, double timeoutSeconds) {
    auto process = processes_->open(pid);
    if (!process) return true;
    return processes_->waitForExit(*process, seconds(timeoutSeconds));
}

// Label and domain go to a launchd target, the target to a pid, and the pid to a handle. If any
// step fails, the result is no handle.
std::optional<ProcessHandle> HelperServiceController::openLaunchdPID(const std::string& label, ServiceDomain domain,
                                                                     std::optional<int64_t> consoleUID,
                                                                     bool bypassCache) {
    auto target = launchd_->launchdTarget(label, domain, consoleUID);
    if (!target) return std::nullopt;
    auto pid = launchd_->pidForLaunchdTarget(*target, bypassCache);
    if (!pid) return std::nullopt;
    return processes_->open(*pid);
}

std::optional<int64_t> HelperServiceController::resolveCurrentPID(const TargetService& target, bool allowRecovery,
                                                                  double timeoutSeconds) {
    auto process = resolveCurrentProcess(target, allowRecovery, timeoutSeconds);
    if (!process) return std::nullopt;
    return process->pid();
}

// Tries sources from cheapest to costliest: the recorded pid, then launchd's answer, then pgrep
// for the primary daemon. With recovery allowed it goes on to cache-bypassing retries, then
// polling until the deadline, then a last wait for the primary daemon.
std::optional<ProcessHandle> HelperServiceController::resolveCurrentProcess(const TargetService& target,
                                                                            bool allowRecovery, double timeoutSeconds) {
    // A recorded pid that still opens wins, even if launchd now names another process.
    if (target.pid) {
        if (auto process = processes_->open(*target.pid)) return process;
    }
    if (auto process = openLaunchdPID(target.label, target.domain, launchd_->consoleUserUID(), false)) return process;

    // For the primary system camera daemon, pgrep is asked only when launchd gives no pid. If
    // launchd gives a pid that cannot be opened, pgrep is not tried.
    const bool primary = target.domain == ServiceDomain::system && isPrimaryCameraDaemonLabel(target.label);
    if (primary) {
        auto launchdTarget = launchd_->launchdTarget(target.label, target.domain, launchd_->consoleUserUID());
        std::optional<int64_t> pid;
        if (launchdTarget) pid = launchd_->pidForLaunchdTarget(*launchdTarget, false);
        if (!pid) pid = launchd_->pidViaPgrep(target.label);
        if (pid) {
            if (auto process = processes_->open(*pid)) return process;
        }
    }
    // Without recovery the lookup never sleeps, which is why refresh and restore pass false.
    if (!allowRecovery) return std::nullopt;

    if (auto process = resolveWithRetries(target.label, target.domain)) return process;

    const auto consoleUID = launchd_->consoleUserUID();
    // A timeout of zero or less puts the deadline in the past, so the polling loop below never
    // runs.
    const auto deadline = clock_->now() + seconds(timeoutSeconds);
    bool bypassCache = false;
    // The cache is bypassed only on the round right after launchd named a dead pid. A round in
    // which launchd had no pid goes back to the cached path.
    while (clock_->now() < deadline) {
        if (auto launchdTarget = launchd_->launchdTarget(target.label, target.domain, consoleUID)) {
            if (auto pid = launchd_->pidForLaunchdTarget(*launchdTarget, bypassCache)) {
                if (auto process = processes_->open(*pid)) return process;
                // launchd still names a process that is gone: ask it afresh next time.
                launchd_->invalidatePID(*launchdTarget);
                bypassCache = true;
            } else {
                bypassCache = false;
            }
        }
        clock_->sleepFor(seconds(recoveryPollInterval));
    }

    if (primary) {
        // The wait is capped at lastResortWaitLimit seconds, and pgrep may be used. The pid is
        // opened again afterwards, so a process that exits in between still yields nothing.
        auto pid = launchd_->waitForPID(target.label, target.domain, launchd_->consoleUserUID(),
                                        std::min(timeoutSeconds, lastResortWaitLimit), true,
                                        [this](int64_t candidate) { return isProcessAlive(candidate); });
        if (pid) return processes_->open(*pid);
    }
    return std::nullopt;
}

std::optional<int64_t> HelperServiceController::resolvePIDWithRetries(const std::string& label, ServiceDomain domain) {
    auto process = resolveWithRetries(label, domain);
    if (!process) return std::nullopt;
    return process->pid();
}

// Makes retryAttempts cache-bypassing attempts. It sleeps retryInterval after every failed
// attempt, including the last, so a full miss costs retryAttempts times retryInterval.
std::optional<ProcessHandle> HelperServiceController::resolveWithRetries(const std::string& label,
                                                                         ServiceDomain domain) {
    for (int attempt = 0; attempt < retryAttempts; ++attempt) {
        if (auto process = openLaunchdPID(label, domain, launchd_->consoleUserUID(), true)) return process;
        clock_->sleepFor(seconds(retryInterval));
    }
    return std::nullopt;
}

// Nothing happens when launchd has no target for this label and domain.
void HelperServiceController::invalidateCachedPID(const std::string& label, ServiceDomain domain) {
    if (auto target = launchd_->launchdTarget(label, domain, launchd_->consoleUserUID())) {
        launchd_->invalidatePID(*target);
    }
}

std::map<std::string, std::vector<HeldTarget>> HelperServiceController::groupHeldTargets(
    const std::vector<HeldTarget>& targets) {
    // A std::map orders the groups by key, and each group keeps its entries in input order.
    std::map<std::string, std::vector<HeldTarget>> groups;
    for (const auto& target : targets) groups[groupKey(target.domain, target.label)].push_back(target);
    return groups;
}

// ---------------------------------------------------------------------------------------------
// Camera daemons

HeldTarget HelperServiceController::holdTarget(const TargetService& target, std::optional<double> timeoutSeconds) {
    // Full recovery is allowed, so a hold may block up to the given timeout
    // (defaultRecoveryTimeout when none is given) plus the retry delays.
    auto process = resolveCurrentProcess(target, true, timeoutSeconds.value_or(defaultRecoveryTimeout));
    if (!process) throw SignalControllerError::noPID(target.label);
    const int signal = holdSignal(target.controlMode);
    if (int error = processes_->signal(*process, signal)) {
        throw SignalControllerError::signalFailed(target.label, signal, error);
    }
    HeldTarget held{target.label, target.domain, process->pid(), target.controlMode};
    // The identity is taken right after the signal, while the handle still pins the process.
    // restoreHeldTargets later checks against it.
    held.process = processes_->identity(*process);
    // Keeping the handle means refresh and restore later signal this same process and not whoever
    // reuses its pid.
    watch(std::move(*process));
    return held;
}

// Opens and caches a handle for a pid that is not yet watched. It drops the entry once the process
// has exited. The returned pointer stays valid only until that entry is erased or watched_ is
// cleared by a later watch or lookup.
std::optional<HelperServiceController::WatchedProcess> HelperServiceController::watchedProcess(int64_t pid) {
    auto found = watched_.find(pid);
    if (found == watched_.end()) {
        auto opened = processes_->open(pid);
        if (!opened) return std::nullopt;
        // At the limit the whole map is dropped rather than one entry, so every handle held so far
        // is released.
        if (watched_.size() >= watchedLimit) watched_.clear();
        found = watched_.emplace(pid, std::move(*opened)).first;
    }
    const ProcessSignaling::State state = processes_->state(found->second);
    if (state == ProcessSignaling::State::exited) {
        watched_.erase(found);
        return std::nullopt;
    }
    return WatchedProcess{&found->second, state};
}

bool HelperServiceController::pinHeldProcess(const HeldTarget& entry) {
    // A pid already in watched_ counts as pinned with no identity comparison.
    if (watched_.contains(*entry.pid)) return true;
    auto process = processes_->open(*entry.pid);
    if (!process) return false;
    const std::string which = entry.label + " pid=" + std::to_string(*entry.pid);
    if (!entry.process) {
        // A record of an earlier version: the pid alone may name anyone by now. The daemon's current
        // process is resumed all the same, as launchd knows it.
        helperLog("recorded process not resumed: " + which + " was recorded without its identity");
        return false;
    }
    // A process whose identity can no longer be read also differs from the recorded one, so it is
    // not resumed.
    if (processes_->identity(*process) != entry.process) {
        helperLog("recorded process not resumed: " + which + " is no longer the process that was held");
        return false;
    }
    watch(std::move(*process));
    return true;
}

// insert_or_assign replaces any handle already kept for the same pid.
void HelperServiceController::watch(ProcessHandle process) {
    if (watched_.size() >= watchedLimit) watched_.clear();
    const int64_t pid = process.pid();
    watched_.insert_or_assign(pid, std::move(process));
}

// Sends SIGTERM, waits terminationWait seconds, then sends SIGKILL and waits again. A process
// still there after that is reported as a SIGKILL failure with ETIMEDOUT. Finding no process
// returns none rather than throwing.
std::optional<int64_t> HelperServiceController::terminateTarget(const TargetService& target,
                                                                std::optional<double> timeoutSeconds) {
    auto process = resolveCurrentProcess(target, true, timeoutSeconds.value_or(defaultRecoveryTimeout));
    if (!process) return std::nullopt;
    if (int error = processes_->signal(*process, SIGTERM)) {
        throw SignalControllerError::signalFailed(target.label, SIGTERM, error);
    }
    if (!processes_->waitForExit(*process, seconds(terminationWait))) {
        // The handle pins the process, so SIGKILL cannot reach a newcomer that took over its pid.
        if (int error = processes_->signal(*process, SIGKILL)) {
            throw SignalControllerError::signalFailed(target.label, SIGKILL, error);
        }
        if (!processes_->waitForExit(*process, seconds(terminationWait))) {
            throw SignalControllerError::signalFailed(target.label, SIGKILL, ETIMEDOUT);
        }
    }
    // The cached pid names the process that just exited, so the next lookup asks launchd afresh.
    invalidateCachedPID(target.label, target.domain);
    return process->pid();
}

bool HelperServiceController::kickstartTarget(const TargetService& target) {
    auto launchdTarget = launchd_->launchdTarget(target.label, target.domain, launchd_->consoleUserUID());
    if (!launchdTarget) return false;
    // Dropping the cached pid first keeps the next lookup from returning the process that was
    // there before the kickstart.
    launchd_->invalidatePID(*launchdTarget);
    return launchd_->kickstart(*launchdTarget);
}

// For each group, keeps the entries whose process still lives and stops again any sigstop entry
// found running. When none lives, it stops the daemon's current process. If that fails, a pid-less
// placeholder keeps the group recorded for the next pass.
std::vector<HeldTarget> HelperServiceController::refreshHeldTargets(const std::vector<HeldTarget>& targets) {
    std::vector<HeldTarget> result;
    for (const auto& [key, group] : groupHeldTargets(targets)) {
        const HeldTarget& first = group.front();
        bool anyLive = false;
        for (const auto& entry : group) {
            // Entries without a pid are skipped. Exited ones are dropped from watched_ here and
            // left out of the result.
            const auto watched = entry.pid ? watchedProcess(*entry.pid) : std::nullopt;
            if (!watched) continue;
            anyLive = true;
            result.push_back(entry);
            // Someone may have resumed it (SIGCONT).
            if (entry.controlMode == ControlMode::sigstop && watched->state == ProcessSignaling::State::running) {
                // The result of the renewed SIGSTOP is ignored, and the entry is kept either way.
                processes_->signal(*watched->process, SIGSTOP);
            }
        }
        // launchd starts a daemon again only once its process has exited: while a held process
        // lives there is no new one to stop, and launchd need not be asked.
        if (anyLive) continue;

        const HeldTarget placeholder{first.label, first.domain, std::nullopt, first.controlMode};
        auto current =
            resolveCurrentProcess(TargetService{first.label, first.domain, 0, std::nullopt, first.controlMode}, false,
                                  defaultRecoveryTimeout);
        if (current && processes_->signal(*current, holdSignal(first.controlMode)) == 0) {
            HeldTarget stopped{first.label, first.domain, current->pid(), first.controlMode};
            stopped.process = processes_->identity(*current);
            result.push_back(std::move(stopped));
            watch(std::move(*current));
        } else {
            // The group stays in the result with no pid, so a later refresh tries to stop it
            // again.
            result.push_back(placeholder);
        }
    }
    // Sorts by label, then by pid, with a missing pid placed as -1 so placeholders come first. The
    // stable sort keeps the group order when labels and pids tie, for example across domains.
    std::stable_sort(result.begin(), result.end(), [](const HeldTarget& lhs, const HeldTarget& rhs) {
        if (lhs.label != rhs.label) return lhs.label < rhs.label;
        return lhs.pid.value_or(-1) < rhs.pid.value_or(-1);
    });
    return result;
}

void HelperServiceController::restoreHeldTargets(const std::vector<HeldTarget>& targets) {
    for (const auto& [key, group] : groupHeldTargets(targets)) {
        std::set<int64_t> resumed;
        for (const auto& entry : group) {
            // A pid is marked as tried before it is pinned, so a duplicate entry is skipped even
            // when the first pin failed.
            if (!entry.pid || !resumed.insert(*entry.pid).second || !pinHeldProcess(entry)) continue;
            if (const auto watched = watchedProcess(*entry.pid)) processes_->signal(*watched->process, SIGCONT);
            // The handle is released after the resume, whether or not the process was still found.
            watched_.erase(*entry.pid);
        }
        const HeldTarget& first = group.front();
        auto current =
            resolveCurrentProcess(TargetService{first.label, first.domain, 0, std::nullopt, first.controlMode}, false,
                                  defaultRecoveryTimeout);
        // The current process launchd reports also gets SIGCONT, even when it is one just resumed,
        // so a daemon that was restarted is not left stopped. Signal errors are ignored
        // throughout.
        if (current) processes_->signal(*current, SIGCONT);
    }
}

// ---------------------------------------------------------------------------------------------
// Microphones

std::vector<platform::AudioObjectID> HelperServiceController::audioDeviceIDs() { return audioDeviceIDs(*audio_); }

// First asks for the list's size in bytes, then reads size / audioObjectIDSize IDs. For example,
// 12 bytes with 4-byte IDs reads 3 devices. A size smaller than one ID means no devices. Any
// failing status throws.
std::vector<platform::AudioObjectID> HelperServiceController::audioDeviceIDs(platform::AudioHardware& audio) {
    uint32_t size = 0;
    if (auto status = audio.deviceListDataSize(size); status != platform::audioNoErr) {
        throw MicrophoneControlError::hardwareQueryFailed("device enumeration failed (" + std::to_string(status) + ")");
    }
    if (size < platform::audioObjectIDSize) return {};
    std::vector<platform::AudioObjectID> ids;
    if (auto status = audio.deviceList(size / platform::audioObjectIDSize, ids); status != platform::audioNoErr) {
        throw MicrophoneControlError::hardwareQueryFailed("device read failed (" + std::to_string(status) + ")");
    }
    return ids;
}

// Every failed query reads as "not an input" rather than throwing. Channels are summed in 64 bits
// over all stream buffers, and a device counts as an input only when the sum is above zero.
bool HelperServiceController::isInputCapable(platform::AudioHardware& audio, platform::AudioObjectID device) {
    using platform::AudioDeviceProperty;
    if (!audio.hasProperty(device, AudioDeviceProperty::inputStreamConfiguration)) return false;
    uint32_t size = 0;
    if (audio.propertyDataSize(device, AudioDeviceProperty::inputStreamConfiguration, size) != platform::audioNoErr ||
        size == 0) {
        return false;
    }
    std::vector<platform::AudioStreamBuffer> buffers;
    if (audio.inputStreamConfiguration(device, size, buffers) != platform::audioNoErr) return false;
    uint64_t channels = 0;
    for (const auto& buffer : buffers) channels += buffer.numberChannels;
    return channels > 0;
}

MicrophoneMuteOutcome HelperServiceController::setInputMute(bool muted) {
    using platform::AudioDeviceProperty;
    // A pinned view, when the hardware gives one, serves the whole pass. Otherwise each call goes
    // straight to audio_.
    const auto pinned = audio_->pinnedForPass();
    platform::AudioHardware& audio = pinned ? *pinned : *audio_;
    std::vector<platform::AudioObjectID> inputs;
    for (auto device : audioDeviceIDs(audio)) {
        if (isInputCapable(audio, device)) inputs.push_back(device);
    }
    if (inputs.empty()) throw MicrophoneControlError::noInputDevices();

    const uint32_t value = muted ? 1 : 0;
    MicrophoneMuteOutcome outcome;
    outcome.totalInputDevices = static_cast<int64_t>(inputs.size());
    int64_t controllable = 0;
    // Devices without a settable mute property are skipped without counting as failed. For
    // example, with 3 inputs of which 2 can be set, 1 already muted and 1 write failing, updated
    // is 1 and failed is 1, and the call returns normally.
    for (auto device : inputs) {
        if (!audio.hasProperty(device, AudioDeviceProperty::inputMute)) continue;
        bool settable = false;
        if (audio.isPropertySettable(device, AudioDeviceProperty::inputMute, settable) != platform::audioNoErr ||
            !settable) {
            continue;
        }
        ++controllable;
        // A device that already holds the value is in the state asked for: the enforcement pass
        // finds every input muted nearly always, and a write it does not need costs the hardware.
        uint32_t current = 0;
        if ((audio.inputMute(device, current) == platform::audioNoErr && current == value) ||
            audio.setInputMute(device, value) == platform::audioNoErr) {
            ++outcome.updatedDevices;
        } else {
            ++outcome.failedDevices;
        }
    }
    // A throw happens only when no device could be set at all, or when every settable device
    // failed. Partial failures are reported in the outcome.
    if (controllable == 0) throw MicrophoneControlError::noControllableInputs();
    if (outcome.updatedDevices == 0) throw MicrophoneControlError::muteWriteFailed();
    return outcome;
}

// Only ever mutes: this path never unmutes.
void HelperServiceController::enforceMute() {
    // The next tick tries again; a device that stays unmutable is already in the mute's own answer.
    runIgnoringErrors("microphone mute enforcement", [this] { setInputMute(true); });
}

}  // namespace velunor
