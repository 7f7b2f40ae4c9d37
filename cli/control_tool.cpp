/*
 * Turns one command word into a request to the daemon and prints the answer, encoded by the
 * protocol encoder, as one line. runCommand matches the first argument against a fixed table of
 * branches, and each branch calls one ControlToolClient method. The hold-built-in branch first
 * asks the client for detection results, then builds a hold request from them with
 * makeBuiltInHoldRequest. Every failure ends up on the error stream with a nonzero exit status.
 */
#include "cli/control_tool.h"

#include <functional>
#include <regex>

#include "system/camera_detection_engine.h"
#include "shared/protocol_coding.h"

namespace velunor {
namespace {

// Only labels of the form com.apple.appleh<digits>camerad match; a priority-0 target with any
// other label does not count as the primary daemon.
bool isPrimaryCameraDaemonLabel(const std::string& label) {
    // ASCII digits only, as the daemon's own primary pattern.
    static const std::regex primary(R"(^com\.apple\.appleh[0-9]+camerad$)");
    return std::regex_match(label, primary);
}

}  // namespace

// The camera is checked first, so a missing or non-built-in camera is reported even when targets
// were resolved.
HoldRequest makeBuiltInHoldRequest(const DetectionResult& detection) {
    const auto camera = CameraDetectionEngine::selectedCamera(detection);
    if (!camera) throw CLIError::unsupportedCamera("No camera detected.");
    if (camera->kind != CameraKind::builtIn) {
        throw CLIError::unsupportedCamera("Selected camera path is " + toString(camera->kind) +
                                          ". Velunor only automates built-in Mac camera hold from the CLI.");
    }
    if (detection.resolvedTargets.empty()) throw CLIError::noResolvedTargets();

    // Capture counts as active when the camera reports another user, or when some resolved target
    // has a pid and is either the primary daemon at priority 0 or any daemon at priority 1 or
    // higher; targets without a pid never count.
    bool captureActive = camera->isInUseByAnotherApplication;
    for (const auto& target : detection.resolvedTargets) {
        if (!target.pid) continue;
        if ((target.priority == 0 && isPrimaryCameraDaemonLabel(target.label)) || target.priority >= 1) {
            captureActive = true;
        }
    }

    HoldRequest request;
    request.cameraID = camera->id;
    request.kind = CameraKind::builtIn;
    request.targets = detection.resolvedTargets;
    request.captureWasActiveAtRequestTime = captureActive;
    // A fixed hint sent with every CLI hold; the daemon decides what it does with it.
    request.durationHint = 30.0;
    request.correlationSnapshot = CameraDetectionEngine::makeCorrelationSnapshot(detection.serviceStates);
    return request;
}

int runCommand(const std::vector<std::string>& arguments, ControlToolClient& client, const ToolOutput& out,
               const ToolOutput& err) {
    // With no arguments the tool reports status; arguments after the ones a command reads are
    // ignored.
    const std::string command = arguments.empty() ? "status" : arguments.front();
    using Branch = std::function<std::string()>;
    const auto encoder = makeProtocolEncoder();
    auto encode = [&](const auto& value) { return encoder.encode(value); };

    // Each branch encodes its own result, so every command yields a single encoded string.
    const std::pair<const char*, Branch> branches[] = {
        {"hold-built-in", [&] { return encode(client.hold(makeBuiltInHoldRequest(client.detectTargets()))); }},
        {"release", [&] { return encode(client.release(std::nullopt)); }},
        {"restore", [&] { return encode(client.restoreAll()); }},
        {"renew",
         [&] {
             if (arguments.size() < 2) throw CLIError::missingArgument("usage: velunorctl renew <lease-id>");
             return encode(client.renew(arguments[1]));
         }},
        {"mute", [&] { return encode(client.muteMic()); }},
        {"unmute", [&] { return encode(client.unmuteMic()); }},
        {"detect", [&] { return encode(client.detectTargets()); }},
        {"status", [&] { return encode(client.currentState()); }},
    };
    // Commands are compared exactly and the first matching word wins; a word not in the table
    // falls through to the usage line.
    for (const auto& [word, branch] : branches) {
        if (command != word) continue;
        std::string line;
        // Any std::exception from detection, request building, the client call or the encoder
        // becomes the error stream's text and exit status 1.
        try {
            line = branch();
        } catch (const std::exception& error) {
            err(std::string(error.what()) + '\n');
            return 1;
        }
        // Even after the daemon acted, a short or failed write to standard output makes the run
        // fail.
        if (!out(line + '\n')) {
            err("Could not write the answer to standard output.\n");
            return 1;
        }
        return 0;
    }
    // Unknown commands get the usage line and exitUsage (64), which is distinct from the status 1
    // used for failed requests.
    err(std::string(usageLine) + '\n');
    return exitUsage;
}

}  // namespace velunor
