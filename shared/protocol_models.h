// The values that travel between the daemon, the application and the tool, and that the daemon
// keeps on disk. One JSON coding for all of them; see protocol_coding.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velunor {

// Points in time on the wall clock. Equality is to the instant; the wire keeps whole seconds.
using Date = std::chrono::system_clock::time_point;

enum class CameraKind { builtIn, externalUSB, continuity, unknown };
enum class ServiceDomain { system, gui };
enum class ControlMode { sigstop, sigtermDebug };
// The daemon's modes; HoldState.mode spells them "idle", "holding" and "mic_muted", and takes any
// text from the wire.
enum class HoldMode { idle, holding, micMuted };

std::string toString(CameraKind value);
std::string toString(ServiceDomain value);
std::string toString(ControlMode value);
std::string toString(HoldMode value);
std::optional<CameraKind> cameraKindFromString(std::string_view text);
std::optional<ServiceDomain> serviceDomainFromString(std::string_view text);
std::optional<ControlMode> controlModeFromString(std::string_view text);

struct CameraInfo {
    std::string id;
    std::string localizedName;
    std::string modelID;
    std::string uniqueID;
    std::string transportType;
    bool isConnected = false;
    bool isSuspended = false;
    bool isInUseByAnotherApplication = false;
    CameraKind kind = CameraKind::unknown;
    bool isExperimental = false;

    bool operator==(const CameraInfo&) const = default;
};

struct TargetService {
    std::string label;
    ServiceDomain domain = ServiceDomain::system;
    int64_t priority = 0;
    std::optional<int64_t> pid;
    ControlMode controlMode = ControlMode::sigstop;

    // "domain:label"; the pid does not take part.
    std::string id() const;
    bool operator==(const TargetService&) const = default;
};

struct LaunchdServiceState {
    std::string label;
    ServiceDomain domain = ServiceDomain::system;
    std::optional<int64_t> pid;

    std::string id() const;  // "domain:label"
    bool operator==(const LaunchdServiceState&) const = default;
};

struct DetectionResult {
    std::vector<CameraInfo> cameras;
    std::optional<std::string> selectedCameraID;
    std::vector<TargetService> resolvedTargets;
    std::vector<LaunchdServiceState> serviceStates;
    std::vector<std::string> notes;

    bool operator==(const DetectionResult&) const = default;
};

// Deliberately without equality.
struct HoldRequest {
    std::string cameraID;
    CameraKind kind = CameraKind::builtIn;
    std::vector<TargetService> targets;
    bool captureWasActiveAtRequestTime = false;
    double durationHint = 30.0;
    std::map<std::string, int64_t> correlationSnapshot;
};

// What tells a process from a later one that took over its pid: when it started (clock ticks after
// boot) and the program it runs.
struct ProcessIdentity {
    int64_t startTime = 0;
    std::string program;
    bool operator==(const ProcessIdentity&) const = default;
};

struct HeldTarget {
    std::string label;
    ServiceDomain domain = ServiceDomain::system;
    std::optional<int64_t> pid;
    ControlMode controlMode = ControlMode::sigstop;
    // The stopped process as it was when stopped, so that a pid read back from the state file is
    // resumed only while it still names that process. None for a placeholder, and in records
    // written before it was kept.
    std::optional<ProcessIdentity> process = std::nullopt;

    // "domain:label:pid", with -1 for an absent pid.
    std::string id() const;
    // The same target held: the process identity is what checks the pid, not part of what is held.
    bool operator==(const HeldTarget& other) const {
        return label == other.label && domain == other.domain && pid == other.pid && controlMode == other.controlMode;
    }
};

struct HoldState {
    std::string mode = toString(HoldMode::idle);
    std::optional<std::string> leaseID;
    std::vector<HeldTarget> heldTargets;
    std::optional<Date> startedAt;
    std::optional<Date> lastHeartbeatAt;
    std::optional<std::string> sourceCameraID;
    std::optional<std::string> lastRestoreReason;
    bool micMuted = false;

    static const HoldState& idle();
    bool operator==(const HoldState&) const = default;
};

// Something is held or muted, whatever the mode says: what a restore gives back.
inline bool holdsOrMutes(const HoldState& state) { return !state.heldTargets.empty() || state.micMuted; }

struct HelperStatus {
    bool installed = false;
    bool reachable = false;
    std::optional<std::string> blessedVersion;
    std::string launchdLabel;
    std::optional<std::string> message;
    // The build identity of the program the daemon runs (platform/build_identity.h); absent from a
    // daemon that does not tell it, which no bundle can then claim as its own.
    std::optional<std::string> programBuildID = std::nullopt;

    bool operator==(const HelperStatus&) const = default;
};

struct OperationResult {
    bool success = false;
    std::string message;
    std::optional<HoldState> holdState;

    bool operator==(const OperationResult&) const = default;
};

}  // namespace velunor

// Hashing consistent with equality, for the types that are used as set members or map keys.
namespace std {
template <>
struct hash<velunor::CameraInfo> {
    size_t operator()(const velunor::CameraInfo&) const noexcept;
};
template <>
struct hash<velunor::TargetService> {
    size_t operator()(const velunor::TargetService&) const noexcept;
};
template <>
struct hash<velunor::LaunchdServiceState> {
    size_t operator()(const velunor::LaunchdServiceState&) const noexcept;
};
template <>
struct hash<velunor::HeldTarget> {
    size_t operator()(const velunor::HeldTarget&) const noexcept;
};
}  // namespace std
