/*
 * Checks the frame codec. encodeFrame output starts with a frameHeaderBytes length field that
 * decodeFrameLength reads, and decodeFrameBody must give back the same frame for each kind. The
 * malformed bodies and the UTF-8 cases fix what the decoder refuses, byte by byte.
 */
#include "platform/transport_frames.h"

#include <gtest/gtest.h>

namespace velunor::platform {
namespace {

// Builds a body from byte values followed by an optional raw tail. For example, body({2}, id +
// body({0, 0})) is kind 2, eight id bytes, then selector 0 and argument kind 0.
std::string body(std::initializer_list<int> bytes, std::string_view tail = {}) {
    std::string out;
    for (int b : bytes) out.push_back(static_cast<char>(b));
    return out + std::string(tail);
}

TEST(TransportFrames, RoundTripsEveryFrameKind) {
    // The id has eight distinct bytes, so a byte-order slip would show. The data payload has an
    // embedded NUL, which is why its length 7 is passed. The cases also cover empty data, a null
    // argument, and empty and 100000-byte replies.
    const Frame frames[] = {
        AcceptedFrame{},
        RequestFrame{1, 1, RequestArgument::none()},
        RequestFrame{0x0102030405060708ULL, 4, RequestArgument::data(std::string("{\"a\":\0}", 7))},
        RequestFrame{7, 5, RequestArgument::string("LEASE-ü")},
        RequestFrame{8, 6, RequestArgument::null()},
        RequestFrame{9, 10, RequestArgument::data("")},
        ReplyFrame{42, ""},
        ReplyFrame{43, std::string(100000, 'x')},
    };
    for (const auto& frame : frames) {
        const std::string wire = encodeFrame(frame);
        ASSERT_GE(wire.size(), frameHeaderBytes);
        // The length field counts the body only, not the header that carries it.
        EXPECT_EQ(decodeFrameLength(wire.data()), wire.size() - frameHeaderBytes);
        const auto decoded = decodeFrameBody(std::string_view(wire).substr(frameHeaderBytes));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, frame);
    }
}

TEST(TransportFrames, LengthIsBigEndian) {
    // A reply body is one kind byte, eight id bytes and the data: 1 + 8 + 247 = 256, so the four
    // header bytes must read 00 00 01 00.
    const std::string wire = encodeFrame(ReplyFrame{1, std::string(0x0100 - 9, 'a')});
    EXPECT_EQ(wire.substr(0, 4), std::string("\0\0\1\0", 4));
}

TEST(TransportFrames, RejectsMalformedBodies) {
    // The request bodies below are laid out as kind 2, the id, the selector, the argument kind (0
    // none, 2 string, 3 null), then the argument bytes. Selectors 0 and 11 both fall outside the
    // accepted range.
    const std::string id(8, '\0');
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"empty body", ""},
        {"unknown kind", body({9})},
        {"accepted with trailing bytes", body({1, 0})},
        {"request too short", body({2, 0, 0, 0})},
        {"selector 0", body({2}, id + body({0, 0}))},
        {"selector 11", body({2}, id + body({11, 0}))},
        {"unknown argument kind", body({2}, id + body({4, 7}))},
        {"bytes after none", body({2}, id + body({7, 0}, "x"))},
        {"bytes after null", body({2}, id + body({6, 3}, "x"))},
        {"string not UTF-8", body({2}, id + body({5, 2, 0xff, 0xfe}))},
        {"reply without id", body({3, 0, 0})},
    };
    // The accepted frame's body is the single kind byte 1, so even one extra byte makes it
    // malformed.
    for (const auto& c : cases) EXPECT_FALSE(decodeFrameBody(c.body)) << c.name;
}

TEST(TransportFrames, Utf8Validation) {
    EXPECT_TRUE(isValidUtf8(""));
    EXPECT_TRUE(isValidUtf8("plain"));
    // Valid two-, three- and four-byte sequences in a row.
    EXPECT_TRUE(isValidUtf8("\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80"));
    EXPECT_FALSE(isValidUtf8("\xc3"));              // cut short
    EXPECT_FALSE(isValidUtf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(isValidUtf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(isValidUtf8("\xf4\x90\x80\x80"));  // above U+10FFFF
    // A lone continuation byte cannot start a sequence.
    EXPECT_FALSE(isValidUtf8("\x80"));
}

}  // namespace
}  // namespace velunor::platform
