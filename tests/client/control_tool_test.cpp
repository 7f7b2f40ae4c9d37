/*
 * Tests runCommand, the command-line front end, by driving it with a fake client that logs each
 * call as text and returns a canned answer or throws a set error. run() gathers standard output
 * and standard error into strings through writer callbacks and returns the exit status. The cases
 * pin down dispatch by the first argument, the exit codes (0 for any answer, 1 for client errors
 * and a bad renew, 64 for unknown commands), the one-line JSON form of an answer, and how
 * hold-built-in turns a detection result into a HoldRequest.
 */
#include <gtest/gtest.h>

#include "cli/control_tool.h"

namespace velunor {
namespace {

// The public fields are set by each test before a call and read after it: detection is what
// detectTargets returns, calls logs each call in order, lastHold keeps the last hold request,
// failure makes every call throw, and answer defaults to an unsuccessful result with an idle
// state.
class FakeToolClient : public ControlToolClient {
public:
    DetectionResult detection;
    std::vector<std::string> calls;
    std::optional<HoldRequest> lastHold;
    std::optional<HelperClientError> failure;
    OperationResult answer{false, "Camera daemon hold failed.", HoldState::idle()};

    DetectionResult detectTargets() override { return record("detect", detection); }
    HoldState currentState() override { return record("status", HoldState::idle()); }
    OperationResult hold(const HoldRequest& request) override {
        lastHold = request;
        return record("hold", answer);
    }
    OperationResult renew(const std::string& leaseID) override { return record("renew " + leaseID, answer); }
    OperationResult release(const std::optional<std::string>& leaseID) override {
        return record(leaseID ? "release " + *leaseID : "release null", answer);
    }
    OperationResult restoreAll() override { return record("restore", answer); }
    OperationResult muteMic() override { return record("mute", answer); }
    OperationResult unmuteMic() override { return record("unmute", answer); }

private:
    // The call is logged before the failure is thrown, so calls still shows what runCommand
    // attempted when the client fails.
    template <typename T>
    T record(const std::string& call, T value) {
        calls.push_back(call);
        if (failure) throw *failure;
        return value;
    }
};

struct Run {
    int status;
    std::string out, err;
};

// into returns a writer that appends to the given string by reference and returns true to report a
// good write; the strings belong to result, which outlives the runCommand call that uses the
// writers.
Run run(FakeToolClient& client, std::vector<std::string> arguments) {
    Run result{};
    auto into = [](std::string& text) {
        return [&text](std::string_view written) {
            text += written;
            return true;
        };
    };
    result.status = runCommand(arguments, client, into(result.out), into(result.err));
    return result;
}

// Only the in-use flag and the kind vary between cameras; the ID is always "cam-1", which the hold
// cases select.
CameraInfo camera(CameraKind kind, bool inUse = false) {
    return {"cam-1", "Camera", "model", "unique", "builtIn", true, false, inUse, kind, false};
}

// The table fixes that no arguments means status, that extra arguments are ignored, that release
// without an ID sends no lease, that renew without an ID prints its own usage line with exit 1,
// and that command names are case-sensitive: "Status", "help" and "" get the general usage line
// with exit 64 and no client call.
TEST(ControlTool, CommandDispatch) {
    const std::string usage = std::string(usageLine) + "\n";
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::vector<std::string> calls;
        std::string err;
    } cases[] = {
        {{}, 0, {"status"}, ""},
        {{"status", "extra"}, 0, {"status"}, ""},
        {{"release"}, 0, {"release null"}, ""},
        {{"restore"}, 0, {"restore"}, ""},
        {{"mute"}, 0, {"mute"}, ""},
        {{"unmute"}, 0, {"unmute"}, ""},
        {{"detect"}, 0, {"detect"}, ""},
        {{"renew", "abc", "more"}, 0, {"renew abc"}, ""},
        {{"renew"}, 1, {}, "usage: velunorctl renew <lease-id>\n"},
        {{"Status"}, 64, {}, usage},
        {{"help"}, 64, {}, usage},
        {{""}, 64, {}, usage},
    };
    for (const auto& c : cases) {
        FakeToolClient client;
        const auto result = run(client, c.arguments);
        const std::string name = c.arguments.empty() ? "(none)" : c.arguments[0];
        EXPECT_EQ(result.status, c.status) << name;
        EXPECT_EQ(client.calls, c.calls) << name;
        EXPECT_EQ(result.err, c.err) << name;
        if (c.status == 0) {
            // Each successful command prints its answer as a single JSON line.
            EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << name;
        } else {
            EXPECT_EQ(result.out, "") << name;
        }
    }
}

// An answer with success false still exits 0 and is printed in full, with keys in alphabetical
// order at each level; a thrown client error exits 1, prints nothing on standard output and puts
// the error's sentence on standard error.
TEST(ControlTool, AnswersWithSuccessFalseExitZeroAndErrorsExitOne) {
    FakeToolClient client;
    auto result = run(client, {"restore"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(
        result.out,
        R"({"holdState":{"heldTargets":[],"micMuted":false,"mode":"idle"},"message":"Camera daemon hold failed.","success":false})"
        "\n");
    client.failure = HelperClientError::helperUnreachable();
    result = run(client, {"status"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Protection service is unavailable.\n");
}

// The output writer reports failure, so runCommand must notice it and exit 1 with a sentence on
// the error writer.
TEST(ControlTool, AnAnswerThatCannotBeWrittenExitsOne) {
    FakeToolClient client;
    std::string err;
    const int status = runCommand(
        {"status"}, client, [](std::string_view) { return false; },
        [&err](std::string_view text) {
            err += text;
            return true;
        });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "Could not write the answer to standard output.\n");
}

// hold-built-in detects first and refuses, with exit 1 and no hold call, when the selected ID is
// missing or matches no camera, when the camera is not built-in, or when no targets were resolved.
// The expected captureActive values show that a camera in use counts, a running priority-1 target
// counts, and a running priority-0 target counts only under the camera daemon label.
TEST(ControlTool, HoldBuiltInBuildsTheRequestFromDetection) {
    const TargetService primaryRunning{"com.apple.appleh13camerad", ServiceDomain::system, 0, 41, ControlMode::sigstop};
    const TargetService primaryIdle{"com.apple.appleh13camerad", ServiceDomain::system, 0, std::nullopt,
                                    ControlMode::sigstop};
    const TargetService vdcRunning{"com.apple.cmio.VDCAssistant", ServiceDomain::system, 0, 7, ControlMode::sigstop};
    const TargetService capturedRunning{"com.apple.cameracaptured", ServiceDomain::system, 1, 9, ControlMode::sigstop};
    const TargetService capturedIdle{"com.apple.cameracaptured", ServiceDomain::system, 1, std::nullopt,
                                     ControlMode::sigstop};
    struct Case {
        const char* name;
        std::vector<CameraInfo> cameras;
        std::optional<std::string> selected;
        std::vector<TargetService> targets;
        std::string err;
        bool captureActive;
    } cases[] = {
        {"no selection", {camera(CameraKind::builtIn)}, std::nullopt, {primaryIdle}, "No camera detected.\n", false},
        {"selection not found", {camera(CameraKind::builtIn)}, "other", {primaryIdle}, "No camera detected.\n", false},
        {"continuity",
         {camera(CameraKind::continuity)},
         "cam-1",
         {primaryIdle},
         "Selected camera path is continuity. Velunor only automates built-in Mac camera hold from the CLI.\n",
         false},
        {"no targets",
         {camera(CameraKind::builtIn)},
         "cam-1",
         {},
         "No built-in camera targets were resolved.\n",
         false},
        {"nothing running", {camera(CameraKind::builtIn)}, "cam-1", {primaryIdle, capturedIdle}, "", false},
        {"primary running", {camera(CameraKind::builtIn)}, "cam-1", {primaryRunning, capturedIdle}, "", true},
        {"other service running", {camera(CameraKind::builtIn)}, "cam-1", {primaryIdle, capturedRunning}, "", true},
        {"priority 0 non-primary label", {camera(CameraKind::builtIn)}, "cam-1", {vdcRunning}, "", false},
        {"in use without pids", {camera(CameraKind::builtIn, true)}, "cam-1", {primaryIdle}, "", true},
    };
    for (const auto& c : cases) {
        FakeToolClient client;
        client.detection.cameras = c.cameras;
        client.detection.selectedCameraID = c.selected;
        client.detection.resolvedTargets = c.targets;
        // Every case shares these states: one label twice with pids 41 and 42 and a second label
        // with no pid.
        client.detection.serviceStates = {{"com.apple.appleh13camerad", ServiceDomain::system, 41},
                                          {"com.apple.appleh13camerad", ServiceDomain::system, 42},
                                          {"com.apple.cameracaptured", ServiceDomain::system, std::nullopt}};
        const auto result = run(client, {"hold-built-in"});
        EXPECT_EQ(result.err, c.err) << c.name;
        // Refused cases end here, so lastHold must still be empty.
        if (!c.err.empty()) {
            EXPECT_EQ(result.status, 1) << c.name;
            EXPECT_FALSE(client.lastHold) << c.name;
            continue;
        }
        EXPECT_EQ(result.status, 0) << c.name;
        ASSERT_TRUE(client.lastHold) << c.name;
        EXPECT_EQ(client.calls, (std::vector<std::string>{"detect", "hold"}));
        // Hold requests carry the selected camera, a duration hint of 30 seconds and the resolved
        // targets unchanged.
        EXPECT_EQ(client.lastHold->captureWasActiveAtRequestTime, c.captureActive) << c.name;
        EXPECT_EQ(client.lastHold->cameraID, "cam-1");
        EXPECT_EQ(client.lastHold->durationHint, 30.0);
        EXPECT_EQ(client.lastHold->targets, c.targets);
        EXPECT_EQ(client.lastHold->correlationSnapshot.size(), 1u);  // one entry for the repeated label
    }
}

}  // namespace
}  // namespace velunor
