// The nesting limit of the JSON the daemon and the application decode. This program counts the bytes
// held through operator new, so a test can see that a refused document never became a tree.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "app/hotkeys/core/hotkey_settings.h"
#include "platform/audio_device_table.h"
#include "platform/bounded_json.h"
#include "shared/protocol_coding.h"

namespace {

std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

}  // namespace

void* operator new(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (!block) throw std::bad_alloc();
    const std::size_t live = liveBytes += malloc_usable_size(block);
    for (std::size_t peak = peakBytes; live > peak && !peakBytes.compare_exchange_weak(peak, live);) {}
    return block;
}
void operator delete(void* block) noexcept {
    if (!block) return;
    liveBytes -= malloc_usable_size(block);
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace velunor {
namespace {

using platform::BoundedJSON;

// The most bytes held at once while `work` ran, beyond what was held when it started.
std::size_t peakAllocatedDuring(const std::function<void()>& work) {
    const std::size_t before = liveBytes;
    peakBytes = before;
    work();
    return peakBytes - before;
}

std::string nested(int depth, const std::string& inner = "") {
    return std::string(static_cast<std::size_t>(depth), '[') + inner +
           std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JSONNesting, DepthIsCountedOutsideStringsUpToTheLimit) {
    const std::string nul(1, '\0');
    struct Case {
        const char* name;
        std::string text;
        BoundedJSON::Failure failure;
    } cases[] = {
        {"at the limit", nested(platform::maxJSONNestingDepth), BoundedJSON::Failure::none},
        {"one beyond", nested(platform::maxJSONNestingDepth + 1), BoundedJSON::Failure::tooDeep},
        {"objects and arrays mixed", "{\"a\":" + nested(platform::maxJSONNestingDepth) + "}",
         BoundedJSON::Failure::tooDeep},
        {"brackets inside a string", "[\"" + std::string(1000, '[') + "\"]", BoundedJSON::Failure::none},
        {"escaped quote does not end the string", "[\"\\\"" + std::string(1000, '{') + "\"]",
         BoundedJSON::Failure::none},
        {"escaped backslash ends before the quote", "[\"\\\\\"," + nested(platform::maxJSONNestingDepth) + "]",
         BoundedJSON::Failure::tooDeep},
        {"closed levels are given back", "[" + nested(63) + "," + nested(63) + "]", BoundedJSON::Failure::none},
        {"raw NUL", "[1]" + nul + "garbage", BoundedJSON::Failure::malformed},
        {"not JSON", "[1,", BoundedJSON::Failure::malformed},
        {"a megabyte of [", std::string(1 << 20, '['), BoundedJSON::Failure::tooDeep},
    };
    for (const auto& c : cases) {
        const BoundedJSON parsed = platform::parseBoundedJSON(c.text);
        EXPECT_EQ(parsed.failure, c.failure) << c.name;
        EXPECT_EQ(parsed.value.has_value(), c.failure == BoundedJSON::Failure::none) << c.name;
    }
}

// Every decoder of the product refuses a megabyte of "[" (a whole request frame) with its own clear
// error, without building anything of it.
TEST(JSONNesting, EveryDecoderRefusesADeepDocumentWithoutBuildingIt) {
    const std::string attack(1 << 20, '[');
    const std::string tooDeep = "arrays and objects nested more than 64 levels deep";
    struct Decoder {
        const char* name;
        std::function<std::string(const std::string&)> decode;  // the error text
        std::string error;
    };
    auto thrown = [](auto decode) {
        return [decode](const std::string& text) -> std::string {
            try {
                decode(text);
            } catch (const std::exception& error) {
                return error.what();
            }
            return "decoded";
        };
    };
    const Decoder decoders[] = {
        {"hold request", thrown([](const std::string& t) { decodeProtocolJSON<HoldRequest>(t); }),
         "The data couldn't be read because it has " + tooDeep + "."},
        {"state file", thrown([](const std::string& t) { decodeProtocolJSON<HoldState>(t); }),
         "The data couldn't be read because it has " + tooDeep + "."},
        {"reply", thrown([](const std::string& t) { decodeProtocolJSON<OperationResult>(t); }),
         "The data couldn't be read because it has " + tooDeep + "."},
        {"hotkey settings", thrown([](const std::string& t) { decodeHotkeySettings(t); }),
         "hotkey settings have " + tooDeep},
        {"device table",
         [](const std::string& t) {
             std::string error;
             return platform::decodeAudioDeviceTable(t, error) ? "decoded" : error;
         },
         "the device table has " + tooDeep},
    };
    for (const auto& decoder : decoders) {
        std::string error;
        const std::size_t peak = peakAllocatedDuring([&] { error = decoder.decode(attack); });
        EXPECT_EQ(error, decoder.error) << decoder.name;
        // A tree of it would take tens of megabytes; the error text is all that is left.
        EXPECT_LT(peak, 4096u) << decoder.name;
    }
}

// The deepest message there is: a reply whose state holds targets.
TEST(JSONNesting, TheDeepestMessageStillDecodes) {
    const std::string reply =
        R"({"holdState":{"heldTargets":[{"controlMode":"sigstop","domain":"system","label":"com.apple.cameracaptured","pid":412}],"micMuted":false,"mode":"holding"},"message":"Camera daemon hold engaged.","success":true})";
    const auto result = decodeProtocolJSON<OperationResult>(reply);
    ASSERT_TRUE(result.holdState);
    ASSERT_EQ(result.holdState->heldTargets.size(), 1u);
    EXPECT_EQ(result.holdState->heldTargets[0].pid, 412);
}

}  // namespace
}  // namespace velunor
