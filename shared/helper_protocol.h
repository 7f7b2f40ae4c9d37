// The ten messages between the clients and the daemon, in their declared order. Both ends take
// selector numbers, argument kinds, reply types and client time limits from this one table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velunor {

// Each case's value is its selector number and also its row's position plus one in helperProtocol,
// so the cases must stay numbered 1 to 10 without gaps.
enum class HelperMessage : uint8_t {
    beginPresence = 1,
    installStatus = 2,
    detectTargets = 3,
    hold = 4,
    renew = 5,
    release = 6,
    restoreAll = 7,
    muteMic = 8,
    unmuteMic = 9,
    currentState = 10,
};

// MessageArgument is the kind of the single value a message carries, if it carries any, and
// MessageReply is the type its reply decodes as.
enum class MessageArgument { none, data, string, optionalString };
enum class MessageReply { empty, helperStatus, detectionResult, operationResult, holdState };

// Both limits are in seconds: queries that only report get the shorter limit, and messages that
// change holds or the microphone get the longer one.
inline constexpr double statusRequestTimeout = 5.0;
inline constexpr double controlRequestTimeout = 12.0;

struct HelperMessageSpec {
    HelperMessage message;
    std::string_view selector;
    MessageArgument argument;
    MessageReply reply;
    std::optional<double> clientTimeout;  // seconds; none for presence, whose reply is ignored
};

// Row i describes the message numbered i + 1, and both lookups below index by that number, so
// inserting or reordering a row silently changes which spec a number gets.
inline constexpr std::array<HelperMessageSpec, 10> helperProtocol{{
    {HelperMessage::beginPresence, "beginPresence:", MessageArgument::none, MessageReply::empty, std::nullopt},
    {HelperMessage::installStatus, "installStatus:", MessageArgument::none, MessageReply::helperStatus,
     statusRequestTimeout},
    {HelperMessage::detectTargets, "detectTargets:", MessageArgument::none, MessageReply::detectionResult,
     statusRequestTimeout},
    {HelperMessage::hold, "hold:withReply:", MessageArgument::data, MessageReply::operationResult,
     controlRequestTimeout},
    {HelperMessage::renew, "renew:withReply:", MessageArgument::string, MessageReply::operationResult,
     controlRequestTimeout},
    {HelperMessage::release, "release:withReply:", MessageArgument::optionalString, MessageReply::operationResult,
     controlRequestTimeout},
    {HelperMessage::restoreAll, "restoreAll:", MessageArgument::none, MessageReply::operationResult,
     controlRequestTimeout},
    {HelperMessage::muteMic, "muteMic:", MessageArgument::none, MessageReply::operationResult, controlRequestTimeout},
    {HelperMessage::unmuteMic, "unmuteMic:", MessageArgument::none, MessageReply::operationResult,
     controlRequestTimeout},
    {HelperMessage::currentState, "currentState:", MessageArgument::none, MessageReply::holdState,
     statusRequestTimeout},
}};

// The entry for a selector number, or nullptr outside 1..10.
constexpr const HelperMessageSpec* helperMessageSpec(uint8_t number) {
    // The bound comes from the table size, so 0 or anything above 10 gives nullptr instead of
    // reading past the array; for example, 4 gives row index 3, the hold entry.
    if (number < 1 || number > helperProtocol.size()) return nullptr;
    return &helperProtocol[number - 1];
}
// No bounds check is made here; this relies on the message being one of the declared cases, which
// all fall in 1 to 10.
constexpr const HelperMessageSpec& helperMessageSpec(HelperMessage message) {
    return helperProtocol[static_cast<uint8_t>(message) - 1];
}

}  // namespace velunor
