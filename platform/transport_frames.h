// The frames of the local transport between the daemon and its clients. On the wire each frame is a
// 4-byte big-endian length followed by that many bytes of body; the body's first byte is its kind:
//   accepted  1                                        (server -> client, once, after authorization)
//   request   2, id (8 bytes BE), selector, argument kind, argument bytes
//   reply     3, id (8 bytes BE), reply data
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velunor::platform {

// The ten messages of the helper protocol, numbered in their declared order.
inline constexpr uint8_t firstSelector = 1;
inline constexpr uint8_t lastSelector = 10;

inline constexpr std::size_t defaultMaxFrameBytes = 1024 * 1024;
inline constexpr std::size_t frameHeaderBytes = 4;

struct RequestArgument {
    enum class Kind : uint8_t { none = 0, data = 1, string = 2, null = 3 };
    Kind kind = Kind::none;
    std::string bytes;  // the data or the UTF-8 string; empty for none and null

    static RequestArgument none() { return {}; }
    static RequestArgument null() { return {Kind::null, {}}; }
    static RequestArgument data(std::string bytes) { return {Kind::data, std::move(bytes)}; }
    static RequestArgument string(std::string text) { return {Kind::string, std::move(text)}; }
    bool operator==(const RequestArgument&) const = default;
};

struct AcceptedFrame {
    bool operator==(const AcceptedFrame&) const = default;
};
struct RequestFrame {
    uint64_t id = 0;
    uint8_t selector = 0;
    RequestArgument argument;
    bool operator==(const RequestFrame&) const = default;
};
struct ReplyFrame {
    uint64_t id = 0;
    std::string data;
    bool operator==(const ReplyFrame&) const = default;
};
using Frame = std::variant<AcceptedFrame, RequestFrame, ReplyFrame>;

// The whole frame, length prefix included.
std::string encodeFrame(const Frame& frame);

// The body length announced by a 4-byte prefix.
uint32_t decodeFrameLength(const char header[frameHeaderBytes]);

// A frame body (without the length prefix); nullopt when malformed: unknown kind, short fields,
// trailing bytes, a selector outside 1..10, an unknown argument kind, bytes after none or null, or a
// string argument that is not UTF-8.
std::optional<Frame> decodeFrameBody(std::string_view body);

bool isValidUtf8(std::string_view text);

}  // namespace velunor::platform
