/*
 * Encodes and decodes the transport's frames: a big-endian length of frameHeaderBytes bytes, then
 * a body whose first byte gives its kind. An accepted frame is that byte alone, a request adds an
 * 8-byte id, a selector, an argument kind and the argument's bytes, and a reply adds an 8-byte id
 * and the data. Decoding checks each field and returns none for any body that breaks these rules,
 * including string arguments that are not valid UTF-8.
 */
#include "platform/transport_frames.h"

namespace velunor::platform {
namespace {

enum FrameKind : uint8_t { acceptedKind = 1, requestKind = 2, replyKind = 3 };
constexpr std::size_t idBytes = 8;

// Writes the low `bytes` bytes of value with the most significant first; 0x0102 in 4 bytes gives
// 00 00 01 02.
void appendBigEndian(std::string& out, uint64_t value, std::size_t bytes) {
    for (std::size_t i = bytes; i-- > 0;) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The caller ensures `in` holds at least `bytes` bytes, which decodeFrameBody checks before each
// call.
uint64_t readBigEndian(std::string_view in, std::size_t bytes) {
    uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | static_cast<unsigned char>(in[i]);
    return value;
}

}  // namespace

// Strict UTF-8. Continuation bytes (0x80–0xBF) and 0xF8 or higher are rejected as lead bytes, and
// a sequence cut short by the end of the text is rejected too.
bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length;
        uint32_t point;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xe0) == 0xc0) {
            length = 2;
            point = lead & 0x1f;
        } else if ((lead & 0xf0) == 0xe0) {
            length = 3;
            point = lead & 0x0f;
        } else if ((lead & 0xf8) == 0xf0) {
            length = 4;
            point = lead & 0x07;
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            point = (point << 6) | (next & 0x3f);
        }
        // Overlong forms are refused: C0 80 decodes to 0, which is below 0x80, so it is rejected.
        const uint32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        // ED A0 80 decodes to 0xD800, a surrogate, and F4 90 80 80 decodes to 0x110000, which is
        // above the Unicode range; both are rejected.
        if (point < smallest || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return false;
        i += length;
    }
    return true;
}

std::string encodeFrame(const Frame& frame) {
    std::string body;
    if (std::holds_alternative<AcceptedFrame>(frame)) {
        body.push_back(static_cast<char>(acceptedKind));
    } else if (const auto* request = std::get_if<RequestFrame>(&frame)) {
        body.push_back(static_cast<char>(requestKind));
        appendBigEndian(body, request->id, idBytes);
        body.push_back(static_cast<char>(request->selector));
        body.push_back(static_cast<char>(request->argument.kind));
        body += request->argument.bytes;
    } else {
        const auto& reply = std::get<ReplyFrame>(frame);
        body.push_back(static_cast<char>(replyKind));
        appendBigEndian(body, reply.id, idBytes);
        body += reply.data;
    }
    std::string out;
    out.reserve(frameHeaderBytes + body.size());
    // The length covers the body only, not the header itself.
    appendBigEndian(out, body.size(), frameHeaderBytes);
    return out + body;
}

uint32_t decodeFrameLength(const char header[frameHeaderBytes]) {
    return static_cast<uint32_t>(readBigEndian(std::string_view(header, frameHeaderBytes), frameHeaderBytes));
}

std::optional<Frame> decodeFrameBody(std::string_view body) {
    if (body.empty()) return std::nullopt;
    const auto kind = static_cast<uint8_t>(body[0]);
    body.remove_prefix(1);
    switch (kind) {
        case acceptedKind:
            if (!body.empty()) return std::nullopt;
            return AcceptedFrame{};
        case requestKind: {
            // A request needs its 8-byte id, the selector and the argument-kind byte; the
            // argument's bytes may be empty.
            if (body.size() < idBytes + 2) return std::nullopt;
            RequestFrame request;
            request.id = readBigEndian(body, idBytes);
            request.selector = static_cast<uint8_t>(body[idBytes]);
            const auto argumentKind = static_cast<uint8_t>(body[idBytes + 1]);
            const std::string_view bytes = body.substr(idBytes + 2);
            // Selectors outside firstSelector..lastSelector are rejected at decode time, before
            // any handler lookup.
            if (request.selector < firstSelector || request.selector > lastSelector) return std::nullopt;
            // An argument kind byte with no matching enumerator reaches the default case and makes
            // the frame invalid.
            switch (static_cast<RequestArgument::Kind>(argumentKind)) {
                case RequestArgument::Kind::none:
                case RequestArgument::Kind::null:
                    if (!bytes.empty()) return std::nullopt;
                    break;
                case RequestArgument::Kind::string:
                    if (!isValidUtf8(bytes)) return std::nullopt;
                    break;
                case RequestArgument::Kind::data: break;
                default: return std::nullopt;
            }
            request.argument = {static_cast<RequestArgument::Kind>(argumentKind), std::string(bytes)};
            return request;
        }
        case replyKind: {
            if (body.size() < idBytes) return std::nullopt;
            // A reply may carry empty data, so exactly 8 bytes after the kind byte is enough.
            return ReplyFrame{readBigEndian(body, idBytes), std::string(body.substr(idBytes))};
        }
        default: return std::nullopt;
    }
}

}  // namespace velunor::platform
