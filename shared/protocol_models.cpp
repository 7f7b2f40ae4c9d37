#include "shared/protocol_models.h"

#include <array>
#include <functional>

namespace velunor {
namespace {

template <typename Enum, std::size_t N>
std::optional<Enum> enumFromString(std::string_view text,
                                   const std::array<std::pair<Enum, std::string_view>, N>& table) {
    for (const auto& [value, name] : table) {
        if (name == text) return value;
    }
    return std::nullopt;
}

constexpr std::array<std::pair<CameraKind, std::string_view>, 4> cameraKinds{{
    {CameraKind::builtIn, "builtIn"},
    {CameraKind::externalUSB, "externalUSB"},
    {CameraKind::continuity, "continuity"},
    {CameraKind::unknown, "unknown"},
}};
constexpr std::array<std::pair<ServiceDomain, std::string_view>, 2> serviceDomains{{
    {ServiceDomain::system, "system"},
    {ServiceDomain::gui, "gui"},
}};
constexpr std::array<std::pair<ControlMode, std::string_view>, 2> controlModes{{
    {ControlMode::sigstop, "sigstop"},
    {ControlMode::sigtermDebug, "sigtermDebug"},
}};

template <typename Enum, std::size_t N>
std::string enumToString(Enum value, const std::array<std::pair<Enum, std::string_view>, N>& table) {
    for (const auto& [candidate, name] : table) {
        if (candidate == value) return std::string(name);
    }
    return {};
}

void combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <typename T>
std::size_t hashOf(const T& value) {
    return std::hash<T>{}(value);
}

std::size_t hashOptional(const std::optional<int64_t>& value) { return value ? hashOf(*value) : 0x5bd1e995u; }

}  // namespace

std::string toString(CameraKind value) { return enumToString(value, cameraKinds); }
std::string toString(ServiceDomain value) { return enumToString(value, serviceDomains); }
std::string toString(ControlMode value) { return enumToString(value, controlModes); }
std::optional<CameraKind> cameraKindFromString(std::string_view text) { return enumFromString(text, cameraKinds); }
std::optional<ServiceDomain> serviceDomainFromString(std::string_view text) {
    return enumFromString(text, serviceDomains);
}
std::optional<ControlMode> controlModeFromString(std::string_view text) { return enumFromString(text, controlModes); }

std::string TargetService::id() const { return toString(domain) + ":" + label; }
std::string LaunchdServiceState::id() const { return toString(domain) + ":" + label; }
std::string HeldTarget::id() const { return toString(domain) + ":" + label + ":" + std::to_string(pid.value_or(-1)); }

const HoldState& HoldState::idle() {
    static const HoldState value{};
    return value;
}

}  // namespace velunor

namespace std {
using namespace velunor;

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
size_t hash<HeldTarget>::operator()(const HeldTarget& v) const noexcept {
    size_t seed = 0;
    combine(seed, hashOf(v.label));
    combine(seed, hashOf(static_cast<int>(v.domain)));
    combine(seed, hashOptional(v.pid));
    combine(seed, hashOf(static_cast<int>(v.controlMode)));
    return seed;
}
}  // namespace std
