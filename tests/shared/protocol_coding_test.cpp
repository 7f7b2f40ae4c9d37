/*
 * Pins the JSON wire form of the protocol models and how strict the decoder is. Encoding is
 * checked against exact strings and by round trips through decodeProtocolJSON. Decoding cases list
 * which inputs must throw DecodingError and which must succeed: required and nullable fields,
 * number and enum spellings, trailing bytes, and the accepted date forms. The last tests cover the
 * id strings and equality of the models, using the populated state from holdingState.
 */
#include <gtest/gtest.h>

#include "shared/protocol_coding.h"

namespace velunor {
namespace {

using namespace std::chrono;

// Builds a UTC instant from calendar fields through sys_days, so no local time zone enters the
// expected values.
Date at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// Every optional field is set so that a round trip exercises all of them. The two targets differ
// in whether a pid is present and in their control mode. Both times are whole seconds because
// encoding drops fractions.
HoldState holdingState() {
    HoldState state;
    state.mode = "holding";
    state.leaseID = "6B1F0C4E-0000-4000-8000-000000000001";
    state.heldTargets = {{"com.apple.appleh13camerad", ServiceDomain::system, 412, ControlMode::sigstop},
                         {"com.apple.cameracaptured", ServiceDomain::system, std::nullopt, ControlMode::sigtermDebug}};
    state.startedAt = at(2026, 3, 1, 9, 15, 0);
    state.lastHeartbeatAt = at(2026, 3, 1, 9, 16, 30);
    state.sourceCameraID = "built-in";
    state.micMuted = true;
    return state;
}

// The expected output has sorted keys at every level, including the snapshot map. It writes '/' as
// \/ and leaves absent optionals out rather than writing null. durationHint keeps its .0, and a
// start 750 ms past a second is written as that whole second with a Z suffix.
TEST(ProtocolEncoding, GoldenStrings) {
    const auto encoder = makeProtocolEncoder();
    HoldRequest request{"cam/1",
                        CameraKind::builtIn,
                        {{"com.apple.cameracaptured", ServiceDomain::system, 5, std::nullopt, ControlMode::sigstop}},
                        false,
                        30.0,
                        {{"com.apple.cmio.VDCAssistant", 7}, {"com.apple.cameracaptured", 99}}};
    struct Case {
        const char* name;
        std::string encoded;
        const char* expected;
    } cases[] = {
        {"idle state", encoder.encode(HoldState::idle()), R"({"heldTargets":[],"micMuted":false,"mode":"idle"})"},
        {"result without state", encoder.encode(OperationResult{true, "Restore issued.", std::nullopt}),
         R"({"message":"Restore issued.","success":true})"},
        {"slash escaped", encoder.encode(OperationResult{false, "a/b failed.", std::nullopt}),
         R"({"message":"a\/b failed.","success":false})"},
        {"target without pid", encoder.encode(request.targets[0]),
         R"({"controlMode":"sigstop","domain":"system","label":"com.apple.cameracaptured","priority":5})"},
        {"request with sorted snapshot", encoder.encode(request),
         R"({"cameraID":"cam\/1","captureWasActiveAtRequestTime":false,"correlationSnapshot":{"com.apple.cameracaptured":99,"com.apple.cmio.VDCAssistant":7},"durationHint":30.0,"kind":"builtIn","targets":[{"controlMode":"sigstop","domain":"system","label":"com.apple.cameracaptured","priority":5}]})"},
        {"dates whole seconds in Z",
         encoder.encode(HoldState{"holding",
                                  std::nullopt,
                                  {},
                                  at(2026, 3, 1, 9, 15, 0) + milliseconds(750),
                                  std::nullopt,
                                  std::nullopt,
                                  std::nullopt,
                                  false}),
         R"({"heldTargets":[],"micMuted":false,"mode":"holding","startedAt":"2026-03-01T09:15:00Z"})"},
        {"status optionals", encoder.encode(HelperStatus{true, false, "10", "app.velunor.helper", std::nullopt}),
         R"({"blessedVersion":"10","installed":true,"launchdLabel":"app.velunor.helper","reachable":false})"},
        {"status with its program",
         encoder.encode(HelperStatus{true, true, std::nullopt, "app.velunor.helper", "Helper reachable.", "01abff"}),
         R"({"installed":true,"launchdLabel":"app.velunor.helper","message":"Helper reachable.","programBuildID":"01abff","reachable":true})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.encoded, c.expected) << c.name;
}

TEST(ProtocolEncoding, InvalidUtf8IsReplacedNotThrown) {
    // An invalid byte in a message is swapped for a replacement sequence in the output instead of
    // making encode throw.
    const auto text = makeProtocolEncoder().encode(OperationResult{false, std::string("bad \xff byte."), std::nullopt});
    EXPECT_EQ(text, "{\"message\":\"bad \xEF\xBF\xBD byte.\",\"success\":false}");
}

// JSON has no form for infinity, so a non-finite duration makes encode throw EncodingError rather
// than write a number no reader accepts.
TEST(ProtocolEncoding, NonFiniteDurationFailsToEncode) {
    HoldRequest request;
    request.durationHint = std::numeric_limits<double>::infinity();
    EXPECT_THROW(makeProtocolEncoder().encode(request), EncodingError);
}

// A daemon of an earlier release does not say which program it runs; its answer still decodes.
TEST(ProtocolDecoding, AStatusWithoutItsProgramIsAnAnswerWithoutOne) {
    // A missing programBuildID is tolerated and gives nullopt, but a present value of the wrong
    // type still fails the whole decode.
    const auto status = decodeProtocolJSON<HelperStatus>(
        R"({"installed":true,"reachable":true,"launchdLabel":"app.velunor.helper","message":"Helper reachable."})");
    EXPECT_EQ(status.programBuildID, std::nullopt);
    EXPECT_THROW(decodeProtocolJSON<HelperStatus>(
                     R"({"installed":true,"reachable":true,"launchdLabel":"app.velunor.helper","programBuildID":1})"),
                 DecodingError);
}

// Decoding the encoded form must give back an equal value for each model. This holds here only
// because holdingState uses whole-second times, which survive the encoder's truncation.
TEST(ProtocolEncoding, RoundTripKeepsEveryField) {
    const auto state = holdingState();
    EXPECT_EQ(decodeProtocolJSON<HoldState>(makeProtocolEncoder().encode(state)), state);
    const OperationResult result{true, "Camera daemon hold engaged.", state};
    EXPECT_EQ(decodeProtocolJSON<OperationResult>(makeProtocolEncoder().encode(result)), result);
    const DetectionResult detection{
        {{"id1", "FaceTime HD Camera", "m", "u", "builtIn", true, false, true, CameraKind::builtIn, false}},
        "id1",
        {{"com.apple.appleh13camerad", ServiceDomain::system, 0, 12, ControlMode::sigstop}},
        {{"com.apple.appleh13camerad", ServiceDomain::system, 12}},
        {"note/1"}};
    EXPECT_EQ(decodeProtocolJSON<DetectionResult>(makeProtocolEncoder().encode(detection)), detection);
}

// For a hold state, mode is required and may not be null, while heldTargets and micMuted may be
// missing or null. Unknown keys are ignored.
TEST(ProtocolDecoding, TolerantFieldsAndStrictness) {
    struct Case {
        std::string json;
        bool decodes;
    };
    // Numbers must fit their field exactly. micMuted 0 is not a bool, a pid of 12.0 is accepted
    // but 1.5 is not, and 9223372036854775808, one past the largest signed 64-bit value, is
    // refused. Enum strings are case-sensitive. A date needs the T, a zone, no fraction and a real
    // calendar day. At each end of the range the last instant inside decodes and the next second
    // fails, and an offset can bring a time back inside.
    const Case holdStates[] = {
        {R"({"mode":"holding"})", true},
        {R"({"mode":"holding","heldTargets":null,"micMuted":null})", true},
        {R"({})", false},
        {R"({"mode":null})", false},
        {R"({"mode":"idle","micMuted":0})", false},
        {R"({"mode":"idle","heldTargets":[{"label":"x","domain":"system","controlMode":"sigstop","pid":1.5}]})", false},
        {R"({"mode":"idle","heldTargets":[{"label":"x","domain":"System","controlMode":"sigstop"}]})", false},
        {R"({"mode":"idle","heldTargets":[{"label":"x","domain":"gui","controlMode":"sigstop","pid":12.0}]})", true},
        {R"({"mode":"idle","heldTargets":[{"label":"x","domain":"gui","controlMode":"sigstop","pid":9223372036854775808}]})",
         false},
        {R"({"mode":"idle","leaseID":null,"futureField":{"a":1}})", true},
        {R"({"mode":"idle","startedAt":"2026-03-01T09:15:00.250Z"})", false},
        {R"({"mode":"idle","startedAt":"2026-03-01 09:15:00"})", false},
        {R"({"mode":"idle","startedAt":"2026-03-01T09:15:00"})", false},
        {R"({"mode":"idle","startedAt":"2026-02-30T09:15:00Z"})", false},
        // Only the instants a Date holds (about 1678 to 2262) decode; the rest is an error, not an overflow.
        {R"({"mode":"idle","startedAt":"1000-01-01T00:00:00Z"})", false},
        {R"({"mode":"idle","lastHeartbeatAt":"2999-12-31T23:59:59Z"})", false},
        {R"({"mode":"idle","startedAt":"9999-12-31T23:59:59-23:59"})", false},
        {R"({"mode":"idle","startedAt":"0000-01-01T00:00:00+23:59"})", false},
        {R"({"mode":"idle","startedAt":"2262-04-11T23:47:16Z"})", true},
        {R"({"mode":"idle","startedAt":"2262-04-12T00:47:16+01:00"})", true},
        {R"({"mode":"idle","startedAt":"2262-04-11T23:47:17Z"})", false},
        {R"({"mode":"idle","startedAt":"1677-09-21T00:12:44Z"})", true},
        {R"({"mode":"idle","startedAt":"1677-09-21T00:12:43Z"})", false},
        {R"(["mode"])", false},
        {R"({"mode":"idle")", false},
    };
    // Each case must either decode without throwing or throw DecodingError specifically; any other
    // exception type fails the case.
    for (const auto& c : holdStates) {
        if (c.decodes) {
            EXPECT_NO_THROW(decodeProtocolJSON<HoldState>(c.json)) << c.json;
        } else {
            EXPECT_THROW(decodeProtocolJSON<HoldState>(c.json), DecodingError) << c.json;
        }
    }

    const std::string requestBase = R"("cameraID":"c","kind":"externalUSB","targets":[])";
    // durationHint and correlationSnapshot are both required, even when empty. kind must be an
    // exact enum spelling, and snapshot values must be numbers, not numeric strings.
    const Case requests[] = {
        {R"({)" + std::string(requestBase) + R"(,"durationHint":30,"correlationSnapshot":{}})", true},
        {R"({)" + std::string(requestBase) + R"(,"correlationSnapshot":{}})", false},
        {R"({)" + std::string(requestBase) + R"(,"durationHint":30})", false},
        {R"({"cameraID":"c","kind":"usb","targets":[],"durationHint":30,"correlationSnapshot":{}})", false},
        {R"({"cameraID":"c","kind":"BuiltIn","targets":[],"durationHint":30,"correlationSnapshot":{}})", false},
        {R"({)" + std::string(requestBase) + R"(,"durationHint":30,"correlationSnapshot":{"a":"1"}})", false},
    };
    for (const auto& c : requests) {
        if (c.decodes) {
            EXPECT_NO_THROW(decodeProtocolJSON<HoldRequest>(c.json)) << c.json;
        } else {
            EXPECT_THROW(decodeProtocolJSON<HoldRequest>(c.json), DecodingError) << c.json;
        }
    }
    // captureWasActiveAtRequestTime may be missing, and then it reads as false.
    const auto request =
        decodeProtocolJSON<HoldRequest>(R"({)" + requestBase + R"(,"durationHint":30,"correlationSnapshot":{}})");
    EXPECT_FALSE(request.captureWasActiveAtRequestTime);
    EXPECT_EQ(request.kind, CameraKind::externalUSB);
}

TEST(ProtocolDecoding, NothingButWhiteSpaceMayFollowTheValue) {
    const std::string value = R"({"mode":"idle"})";
    const std::string nul(1, '\0');
    struct Case {
        const char* name;
        std::string text;
        bool decodes;
    } cases[] = {
        {"white space", value + " \n\t\r", true},
        {"NUL and garbage", value + nul + "garbage", false},
        {"trailing NUL", value + nul, false},
        {"NUL before the value", nul + value, false},
        {"second value", value + value, false},
        {"garbage", value + " x", false},
        {"escaped NUL inside a string", R"({"mode":"idle\u0000"})", true},
    };
    for (const auto& c : cases) {
        if (c.decodes) {
            EXPECT_NO_THROW(decodeProtocolJSON<HoldState>(c.text)) << c.name;
        } else {
            EXPECT_THROW(decodeProtocolJSON<HoldState>(c.text), DecodingError) << c.name;
        }
    }
}

// The offset is subtracted to reach UTC: 10:15+01:00 gives 10:15 − 1:00 = 09:15, and 04:45-04:30
// gives 04:45 + 4:30 = 09:15. So all three instants compare equal.
TEST(ProtocolDecoding, DatesWithOffsetsAreTheSameInstant) {
    const auto z = decodeProtocolJSON<HoldState>(R"({"mode":"idle","startedAt":"2026-03-01T09:15:00Z"})");
    const auto plus = decodeProtocolJSON<HoldState>(R"({"mode":"idle","startedAt":"2026-03-01T10:15:00+01:00"})");
    const auto minus = decodeProtocolJSON<HoldState>(R"({"mode":"idle","startedAt":"2026-03-01T04:45:00-04:30"})");
    ASSERT_TRUE(z.startedAt);
    EXPECT_EQ(*z.startedAt, at(2026, 3, 1, 9, 15, 0));
    EXPECT_EQ(plus.startedAt, z.startedAt);
    EXPECT_EQ(minus.startedAt, z.startedAt);
}

// TargetService ids are domain:label and ignore the pid, so setting the pid leaves the id
// unchanged. HeldTarget ids append the pid, or -1 when it is absent. LaunchdServiceState ids are
// domain:label without its number.
TEST(ProtocolModels, Identities) {
    TargetService target{"com.apple.cameracaptured", ServiceDomain::system, 1, std::nullopt, ControlMode::sigstop};
    EXPECT_EQ(target.id(), "system:com.apple.cameracaptured");
    target.pid = 412;
    EXPECT_EQ(target.id(), "system:com.apple.cameracaptured");
    EXPECT_EQ((HeldTarget{"com.apple.cameracaptured", ServiceDomain::system, 412, ControlMode::sigstop}.id()),
              "system:com.apple.cameracaptured:412");
    EXPECT_EQ(
        (HeldTarget{"com.apple.cmio.ContinuityCaptureAgent", ServiceDomain::gui, std::nullopt, ControlMode::sigstop}
             .id()),
        "gui:com.apple.cmio.ContinuityCaptureAgent:-1");
    EXPECT_EQ((LaunchdServiceState{"x", ServiceDomain::gui, 3}.id()), "gui:x");
}

// Equality compares dates to the full instant, so a 1 ms shift makes the states unequal even
// though both would encode as the same whole second. Held targets that differ in pid and mode must
// also hash differently.
TEST(ProtocolModels, EqualityComparesDatesToTheInstant) {
    auto a = holdingState();
    auto b = a;
    EXPECT_EQ(a, b);
    *b.startedAt += milliseconds(1);
    EXPECT_NE(a, b);
    EXPECT_NE(std::hash<HeldTarget>{}(a.heldTargets[0]), std::hash<HeldTarget>{}(a.heldTargets[1]));
}

}  // namespace
}  // namespace velunor
