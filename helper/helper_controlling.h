// What the hold coordinator drives: the camera daemons (signals, launchd), the microphones, and
// the state file. The daemon's controller implements the first two on one object; the coordinator
// finds the microphone side by asking that object for it, so a controller without microphones is
// a valid controller.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "shared/protocol_models.h"

namespace velunor {

// Failures to find or signal a camera daemon. Signal numbers are this platform's (SIGSTOP, SIGTERM,
// SIGKILL as the system defines them), so the texts show the numbers that were really sent.
class SignalControllerError : public std::runtime_error {
public:
    enum class Kind { noPID, signalFailed };

    static SignalControllerError noPID(std::string label) {
        return SignalControllerError(Kind::noPID, std::move(label), 0, 0);
    }
    static SignalControllerError signalFailed(std::string label, int32_t signal, int32_t errnoValue) {
        return SignalControllerError(Kind::signalFailed, std::move(label), signal, errnoValue);
    }

    Kind kind() const { return kind_; }
    const std::string& label() const { return label_; }
    int32_t signal() const { return signal_; }     // signalFailed only
    int32_t errnoValue() const { return errno_; }  // signalFailed only

private:
    SignalControllerError(Kind kind, std::string label, int32_t signal, int32_t errnoValue)
        : std::runtime_error(describe(kind, label, signal, errnoValue)),
          kind_(kind),
          label_(std::move(label)),
          signal_(signal),
          errno_(errnoValue) {}

    static std::string describe(Kind kind, const std::string& label, int32_t signal, int32_t errnoValue) {
        if (kind == Kind::noPID) return "No PID found for " + label + ".";
        return "Failed to send signal " + std::to_string(signal) + " to " + label + " (errno " +
               std::to_string(errnoValue) + ").";
    }

    Kind kind_;
    std::string label_;
    int32_t signal_ = 0;
    int32_t errno_ = 0;
};

// Failures of a whole mute or unmute pass; the descriptions reach clients as request answers.
class MicrophoneControlError : public std::runtime_error {
public:
    enum class Kind { hardwareQueryFailed, noInputDevices, noControllableInputs, muteWriteFailed };

    static MicrophoneControlError hardwareQueryFailed(std::string detail) {
        return MicrophoneControlError(Kind::hardwareQueryFailed, std::move(detail));
    }
    static MicrophoneControlError noInputDevices() { return MicrophoneControlError(Kind::noInputDevices, {}); }
    static MicrophoneControlError noControllableInputs() {
        return MicrophoneControlError(Kind::noControllableInputs, {});
    }
    static MicrophoneControlError muteWriteFailed() { return MicrophoneControlError(Kind::muteWriteFailed, {}); }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }  // hardwareQueryFailed only

private:
    MicrophoneControlError(Kind kind, std::string detail)
        : std::runtime_error(describe(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

    static std::string describe(Kind kind, const std::string& detail) {
        switch (kind) {
            case Kind::hardwareQueryFailed: return "Microphone setup failed: " + detail;
            case Kind::noInputDevices: return "No input microphones detected.";
            case Kind::noControllableInputs: return "Microphone mute control is unavailable on this Mac.";
            case Kind::muteWriteFailed: break;
        }
        return "Microphone mute could not be applied.";
    }

    Kind kind_;
    std::string detail_;
};

// One pass that wrote at least one device. failedDevices > 0 is a partial result, which the
// coordinator treats as a failure and takes back.
struct MicrophoneMuteOutcome {
    int64_t totalInputDevices = 0;
    int64_t updatedDevices = 0;
    int64_t failedDevices = 0;

    bool operator==(const MicrophoneMuteOutcome&) const = default;
};

// The camera daemons. Every call blocks its caller (the coordinator's queue) for bounded waits.
class HelperControlling {
public:
    virtual ~HelperControlling() = default;

    // Stops the target's running process (SIGSTOP, or SIGTERM for sigtermDebug). The timeout bounds
    // the pid recovery; none means the default of 1.0 s. Throws SignalControllerError.
    virtual HeldTarget holdTarget(const TargetService& target, std::optional<double> timeoutSeconds) = 0;

    // Ends the target's running process (SIGTERM, then SIGKILL). The timeout bounds the pid recovery
    // as for holdTarget. Returns the pid that was ended, or none when nothing was running. Throws
    // SignalControllerError.
    virtual std::optional<int64_t> terminateTarget(const TargetService& target,
                                                   std::optional<double> timeoutSeconds) = 0;

    // The held targets as they are now: dead pids dropped, respawned or resumed processes stopped again,
    // placeholders (no pid) for daemons that are not running. Never throws.
    virtual std::vector<HeldTarget> refreshHeldTargets(const std::vector<HeldTarget>& targets) = 0;

    // Resumes (SIGCONT) every recorded pid and each daemon's current process. Never throws.
    virtual void restoreHeldTargets(const std::vector<HeldTarget>& targets) = 0;

    // Asks launchd to start the daemon (label and domain are used). Never throws.
    virtual bool kickstartTarget(const TargetService& target) = 0;
};

// Every input-capable audio device.
class MicrophoneControlling {
public:
    virtual ~MicrophoneControlling() = default;

    // Writes the mute of every controllable input. Throws MicrophoneControlError when nothing
    // could be applied; a partial pass returns with failedDevices > 0.
    virtual MicrophoneMuteOutcome setInputMute(bool muted) = 0;

    // setInputMute(true) with every outcome and error dropped. Never throws.
    virtual void enforceMute() = 0;
};

// The coordinator's state file. Errors are thrown as exceptions whose what() is the description
// that goes into log lines.
class HoldStatePersisting {
public:
    virtual ~HoldStatePersisting() = default;

    // The stored state, or none when there is no state file.
    virtual std::optional<HoldState> load() = 0;
    virtual void save(const HoldState& state) = 0;
    // Removes the state file; a missing file is an error too (callers ignore it).
    virtual void clear() = 0;
    // Whether load() would find no state file; one that is there but cannot be read or trusted
    // counts as there. Implementations may know a cheaper way than a load.
    virtual bool missing() {
        try {
            return !load().has_value();
        } catch (const std::exception&) {
            return false;
        }
    }
};

}  // namespace velunor
