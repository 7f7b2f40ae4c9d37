/*
 * Maps the protocol enums to and from their wire spellings, builds the text ids of services and
 * held targets, and gives the std::hash specialisations that let these structs be set members and
 * map keys. Each enum has one constexpr table that both toString and its FromString read, so the
 * two directions cannot drift apart. Each hash folds per-field hashes into one seed through
 * combine, in a fixed field order, and uses only the fields its type's equality compares.
 */
#include "shared/protocol_models.h"

#include <array>
#include <functional>

#include "shared/enum_names.h"

namespace velunor {
namespace {

// The text in each row is the spelling used on the wire.
constexpr auto cameraKinds = std::to_array<EnumNameRow<CameraKind>>({
    {CameraKind::builtIn, "builtIn"},
    {CameraKind::externalUSB, "externalUSB"},
    {CameraKind::continuity, "continuity"},
    {CameraKind::unknown, "unknown"},
});
static_assert(coversEveryEnumerator(cameraKinds), "cameraKinds needs one row per CameraKind, in case order");
constexpr auto serviceDomains = std::to_array<EnumNameRow<ServiceDomain>>({
    {ServiceDomain::system, "system"},
    {ServiceDomain::gui, "gui"},
});
static_assert(coversEveryEnumerator(serviceDomains), "serviceDomains needs one row per ServiceDomain, in case order");
constexpr auto controlModes = std::to_array<EnumNameRow<ControlMode>>({
    {ControlMode::sigstop, "sigstop"},
    {ControlMode::sigtermDebug, "sigtermDebug"},
});
static_assert(coversEveryEnumerator(controlModes), "controlModes needs one row per ControlMode, in case order");
// micMuted is written "mic_muted", unlike the other enums, which use their case names; no
// FromString reads this table here, because HoldState.mode is kept as text.
constexpr auto holdModes = std::to_array<EnumNameRow<HoldMode>>({
    {HoldMode::idle, "idle"},
    {HoldMode::holding, "holding"},
    {HoldMode::micMuted, "mic_muted"},
});
static_assert(coversEveryEnumerator(holdModes), "holdModes needs one row per HoldMode, in case order");

// Adds the constant and the shifted seed before the xor so that field order matters: the same two
// hashes folded in swapped order generally give different seeds.
void combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <typename T>
std::size_t hashOf(const T& value) {
    return std::hash<T>{}(value);
}

// An absent pid is folded in as a fixed constant rather than skipped, so present and absent pids
// take the same number of combine steps.
std::size_t hashOptional(const std::optional<int64_t>& value) { return value ? hashOf(*value) : 0x5bd1e995u; }

}  // namespace

std::string toString(CameraKind value) { return enumName(cameraKinds, value); }
std::string toString(ServiceDomain value) { return enumName(serviceDomains, value); }
std::string toString(ControlMode value) { return enumName(controlModes, value); }
std::string toString(HoldMode value) { return enumName(holdModes, value); }
std::optional<CameraKind> cameraKindFromString(std::string_view text) { return enumNamed(cameraKinds, text); }
std::optional<ServiceDomain> serviceDomainFromString(std::string_view text) { return enumNamed(serviceDomains, text); }
std::optional<ControlMode> controlModeFromString(std::string_view text) { return enumNamed(controlModes, text); }

// For example, domain gui and label "cam.agent" give "gui:cam.agent".
std::string TargetService::id() const { return toString(domain) + ":" + label; }
std::string LaunchdServiceState::id() const { return toString(domain) + ":" + label; }
// Pid 42 gives "system:cam.agent:42"; an absent pid gives "system:cam.agent:-1", the same id as a
// pid of -1.
std::string HeldTarget::id() const { return toString(domain) + ":" + label + ":" + std::to_string(pid.value_or(-1)); }

// A function-local static, built once on first call under the language's initialisation rules;
// every caller shares the one default value, whose mode is "idle" and which holds nothing.
const HoldState& HoldState::idle() {
    static const HoldState value{};
    return value;
}

}  // namespace velunor

namespace std {
using namespace velunor;

// Covers all ten fields, as the defaulted equality does; enums are hashed through their int value.
size_t hash<CameraInfo>::operator()(const CameraInfo& v) const noexcept {
    size_t seed = 0;
    for (const auto* text : {&v.id, &v.localizedName, &v.modelID, &v.uniqueID, &v.transportType})
        combine(seed, hashOf(*text));
    for (bool flag : {v.isConnected, v.isSuspended, v.isInUseByAnotherApplication, v.isExperimental})
        combine(seed, hashOf(flag));
    combine(seed, hashOf(static_cast<int>(v.kind)));
    return seed;
}
size_t hash<TargetService>::operator()(const TargetService& v) const noexcept {
    size_t seed = 0;
    combine(seed, hashOf(v.label));
    combine(seed, hashOf(static_cast<int>(v.domain)));
    combine(seed, hashOf(v.priority));
    combine(seed, hashOptional(v.pid));
    combine(seed, hashOf(static_cast<int>(v.controlMode)));
    return seed;
}
size_t hash<LaunchdServiceState>::operator()(const LaunchdServiceState& v) const noexcept {
    size_t seed = 0;
    combine(seed, hashOf(v.label));
    combine(seed, hashOf(static_cast<int>(v.domain)));
    combine(seed, hashOptional(v.pid));
    return seed;
}
// Leaves out process, as operator== does, so targets that differ only in process identity hash
// alike and compare equal.
size_t hash<HeldTarget>::operator()(const HeldTarget& v) const noexcept {
    size_t seed = 0;
    combine(seed, hashOf(v.label));
    combine(seed, hashOf(static_cast<int>(v.domain)));
    combine(seed, hashOptional(v.pid));
    combine(seed, hashOf(static_cast<int>(v.controlMode)));
    return seed;
}
}  // namespace std
