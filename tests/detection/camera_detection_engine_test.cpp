/*
 * Checks CameraDetectionEngine's pure steps on hand-built launchd service states. detect turns the
 * states into one synthesized built-in camera, a selected camera id, ordered targets to control
 * and notes. The sanitizers filter requested and persisted targets against an allowlist keyed by
 * domain and label. One case runs detect through a LaunchctlInspector over the fake runner, so its
 * states come from a scripted launchctl listing. Targets are compared whole, so label, domain,
 * priority, pid and control mode all have to match.
 */
#include "system/camera_detection_engine.h"

#include <gtest/gtest.h>

#include "tests/detection/inspection_fakes.h"

namespace velunor {
namespace {

using E = CameraDetectionEngine;
using D = ServiceDomain;
using OptPID = std::optional<int64_t>;
constexpr auto none = std::nullopt;

// What inspection reports with nobody at the console, with the given pids filled in.
std::vector<LaunchdServiceState> inspected(const std::map<std::string, int64_t>& pids = {}) {
    std::vector<LaunchdServiceState> states;
    for (const char* label : {"com.apple.appleh13camerad", "com.apple.appleh16camerad", "com.apple.cameracaptured",
                              "com.apple.cmio.VDCAssistant", "com.apple.cmio.uvcassistantextension",
                              "com.apple.cmio.videodriverkithostextension"}) {
        auto it = pids.find(label);
        // A label absent from pids gets no pid; the two gui-domain states always get none, as with
        // no console user.
        states.push_back({label, D::system, it == pids.end() ? OptPID{} : OptPID{it->second}});
    }
    states.push_back({"com.apple.cmio.ContinuityCaptureAgent", D::gui, none});
    states.push_back({"com.apple.ptpcamerad", D::gui, none});
    return states;
}

// Expected targets use sigstop unless a test builds one by hand, and the domain defaults to
// system.
TargetService target(std::string label, int64_t priority, OptPID pid, D domain = D::system) {
    return {std::move(label), domain, priority, pid, ControlMode::sigstop};
}

TEST(CameraDetection, BuiltInTargetsByRunningDaemons) {
    struct Case {
        const char* name;
        std::map<std::string, int64_t> pids;
        std::vector<TargetService> targets;
        bool inUse;
    };
    // Expected priorities are 0 for primary daemons, 1 for the capture service and 2 for the uvc
    // extension; the other system labels and the gui ones are never targets here. A primary
    // without a pid is kept only while no primary runs: once one has a pid, the idle one drops
    // out, and two running ones are ordered by pid, higher first (500 before 200).
    const std::vector<Case> cases = {
        {"nothing running",
         {},
         {target("com.apple.appleh13camerad", 0, none), target("com.apple.appleh16camerad", 0, none),
          target("com.apple.cameracaptured", 1, none), target("com.apple.cmio.uvcassistantextension", 2, none)},
         false},
        {"one primary running",
         {{"com.apple.appleh13camerad", 300}},
         {target("com.apple.appleh13camerad", 0, 300), target("com.apple.cameracaptured", 1, none),
          target("com.apple.cmio.uvcassistantextension", 2, none)},
         false},
        {"two primaries, higher pid first",
         {{"com.apple.appleh13camerad", 200}, {"com.apple.appleh16camerad", 500}},
         {target("com.apple.appleh16camerad", 0, 500), target("com.apple.appleh13camerad", 0, 200),
          target("com.apple.cameracaptured", 1, none), target("com.apple.cmio.uvcassistantextension", 2, none)},
         false},
        {"capture service running",
         {{"com.apple.cameracaptured", 410}, {"com.apple.cmio.uvcassistantextension", 420}},
         {target("com.apple.appleh13camerad", 0, none), target("com.apple.appleh16camerad", 0, none),
          target("com.apple.cameracaptured", 1, 410), target("com.apple.cmio.uvcassistantextension", 2, 420)},
         true},
    };
    for (const auto& c : cases) {
        // Both values of allowNonBuiltIn are tried, because with only the built-in camera present
        // the result must not depend on it.
        for (bool allowNonBuiltIn : {true, false}) {
            const auto states = inspected(c.pids);
            const auto result = E::detect(allowNonBuiltIn, states);
            // Of these cases, only the one that gives pids to the capture service and the uvc
            // extension expects the camera in use; a running primary alone leaves it false.
            EXPECT_EQ(result.cameras, std::vector<CameraInfo>{E::builtInCamera(c.inUse)}) << c.name;
            EXPECT_EQ(result.selectedCameraID, "builtin-fallback") << c.name;
            EXPECT_EQ(result.resolvedTargets, c.targets) << c.name;
            EXPECT_EQ(result.serviceStates, states) << c.name;
            EXPECT_TRUE(result.notes.empty()) << c.name;
        }
    }
}

TEST(CameraDetection, SynthesizedBuiltInCamera) {
    const auto camera = E::builtInCamera(true);
    EXPECT_EQ(camera.id, "builtin-fallback");
    EXPECT_EQ(camera.localizedName, "Built-in Camera");
    EXPECT_EQ(camera.modelID, "builtin");
    EXPECT_EQ(camera.uniqueID, "builtin-fallback");
    EXPECT_EQ(camera.transportType, "built-in");
    EXPECT_TRUE(camera.isConnected);
    EXPECT_FALSE(camera.isSuspended);
    EXPECT_TRUE(camera.isInUseByAnotherApplication);
    EXPECT_EQ(camera.kind, CameraKind::builtIn);
    EXPECT_FALSE(camera.isExperimental);
}

TEST(CameraDetection, WithoutPrimaryDaemonNoCamera) {
    // Only a system-domain primary label counts; the same label in the gui domain does not.
    for (const auto& states : std::vector<std::vector<LaunchdServiceState>>{
             {}, {{"com.apple.cameracaptured", D::system, 5}}, {{"com.apple.appleh13camerad", D::gui, 6}}}) {
        // With no primary label in the system domain there is no camera at all, so nothing is
        // selected and no target is resolved, even though cameracaptured has a pid in the second
        // case.
        const auto result = E::detect(false, states);
        EXPECT_TRUE(result.cameras.empty());
        EXPECT_EQ(result.selectedCameraID, std::nullopt);
        EXPECT_TRUE(result.resolvedTargets.empty());
        EXPECT_EQ(result.notes, std::vector<std::string>{"No camera detected."});
    }
}

TEST(CameraDetection, ThroughInspection) {
    // The console-user tool is unscripted, so it exits 1 and no gui domain is listed; the two gui
    // states still appear, without pids.
    testing::InspectorRig rig;
    rig.runner.answer(rig.launchctl(), {"print", "system"},
                      testing::domainListing("system", {{77, "com.apple.appleh21camerad"}}));
    const auto result = E::detect(true, rig.inspector);
    // Nine states: the eight fixed labels plus appleh21camerad, which discovery finds in the
    // system listing.
    ASSERT_EQ(result.serviceStates.size(), 9u);
    ASSERT_FALSE(result.resolvedTargets.empty());
    EXPECT_EQ(result.resolvedTargets.front(), target("com.apple.appleh21camerad", 0, 77));
    // Three targets: the running discovered primary, then the capture service and the uvc
    // extension; the idle appleh13 and appleh16 drop out because a primary runs.
    EXPECT_EQ(result.resolvedTargets.size(), 3u);
}

TEST(CameraDetection, PreferredCameraAndNotes) {
    auto camera = [](const char* id, CameraKind kind, bool inUse) {
        CameraInfo c;
        c.id = id;
        c.kind = kind;
        c.isInUseByAnotherApplication = inUse;
        return c;
    };
    const auto usb = camera("usb", CameraKind::externalUSB, false);
    const auto busy = camera("busy", CameraKind::continuity, true);
    const auto builtIn = camera("bi", CameraKind::builtIn, false);
    // The built-in camera wins over everything; without it, the continuity camera is chosen over
    // the USB one though it is in use, and an empty list selects nothing.
    EXPECT_EQ(E::selectPreferredCamera({usb, busy, builtIn})->id, "bi");
    EXPECT_EQ(E::selectPreferredCamera({usb, busy})->id, "busy");
    EXPECT_EQ(E::selectPreferredCamera({usb})->id, "usb");
    EXPECT_EQ(E::selectPreferredCamera({}), std::nullopt);

    // The note appears only when a non-built-in camera is selected and allowNonBuiltIn is false;
    // an empty list with no selection gets the no-camera note instead.
    EXPECT_EQ(E::detectionNotes({usb}, usb, false),
              std::vector<std::string>{"Only built-in Mac camera is supported in this version."});
    EXPECT_TRUE(E::detectionNotes({usb}, usb, true).empty());
    EXPECT_TRUE(E::detectionNotes({builtIn}, builtIn, false).empty());
    EXPECT_EQ(E::detectionNotes({}, std::nullopt, false), std::vector<std::string>{"No camera detected."});
}

TEST(CameraDetection, ExternalAndContinuityTargets) {
    std::vector<LaunchdServiceState> states = {
        {"com.apple.cameracaptured", D::system, 9},
        {"com.apple.cmio.VDCAssistant", D::system, none},
        {"com.apple.ptpcamerad", D::gui, 4},
        {"com.apple.cmio.VDCAssistant", D::gui, 8},  // repeated label: the first state wins
    };
    // Targets come back ordered by priority, not by input order: VDCAssistant at 1 before
    // cameracaptured at 2.
    EXPECT_EQ(E::externalCameraTargets(states),
              (std::vector<TargetService>{target("com.apple.cmio.VDCAssistant", 1, none),
                                          target("com.apple.cameracaptured", 2, 9)}));
    // The continuity set takes ptpcamerad from the gui domain with its pid 4, and shares
    // cameracaptured at priority 2 with the external set.
    EXPECT_EQ(E::continuityCameraTargets(states),
              (std::vector<TargetService>{target("com.apple.ptpcamerad", 1, 4, D::gui),
                                          target("com.apple.cameracaptured", 2, 9)}));
}

TEST(CameraAllowlist, KeysOfTemplatesAndPrimaryLabels) {
    // Keys are "domain:label" and come out sorted; of the passed labels, only the one matching the
    // primary pattern is added, as a system key.
    const auto allowed = E::allowedTargetTemplates({"com.apple.appleh99camerad", "com.apple.notacamera"});
    std::vector<std::string> keys;
    for (const auto& [key, t] : allowed) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"gui:com.apple.cmio.ContinuityCaptureAgent", "gui:com.apple.ptpcamerad",
                                              "system:com.apple.appleh13camerad", "system:com.apple.appleh16camerad",
                                              "system:com.apple.appleh99camerad", "system:com.apple.cameracaptured",
                                              "system:com.apple.cmio.VDCAssistant",
                                              "system:com.apple.cmio.uvcassistantextension",
                                              "system:com.apple.cmio.videodriverkithostextension"}));
    // Every template uses sigstop, so a requested or held mode is measured against it.
    for (const auto& [key, t] : allowed) EXPECT_EQ(t.controlMode, ControlMode::sigstop) << key;
}

TEST(CameraAllowlist, RequestedTargetsAreRewrittenFromTemplates) {
    const std::vector<LaunchdServiceState> live = {
        {"com.apple.cmio.VDCAssistant", D::system, 321},
        {"com.apple.appleh13camerad", D::system, 111},
    };
    auto wild = [](std::string label, D domain, int64_t priority, OptPID pid, ControlMode mode) {
        return TargetService{std::move(label), domain, priority, pid, mode};
    };
    const std::vector<TargetService> requested = {
        wild("com.apple.cmio.VDCAssistant", D::gui, 0, 1, ControlMode::sigstop),             // key not allowed
        wild("com.apple.cmio.VDCAssistant", D::system, 9, 4444, ControlMode::sigtermDebug),  // rewritten
        wild("com.apple.appleh13camerad", D::system, 5, 1, ControlMode::sigtermDebug),       // live pid
        wild("com.apple.appleh77camerad", D::system, 3, 2, ControlMode::sigstop),            // unlisted primary
        wild("com.apple.cmio.VDCAssistant", D::system, 0, none, ControlMode::sigstop),       // repeat
        wild("com.apple.appleh13camerad", D::gui, 0, none, ControlMode::sigstop),            // wrong domain
        wild("com.apple.appleh\xd9\xa1"
             "camerad",
             D::system, 0, none, ControlMode::sigstop),                     // not ASCII digits
        wild("com.apple.Terminal", D::system, 0, 1, ControlMode::sigstop),  // not a camera
        wild("com.apple.ptpcamerad", D::gui, 7, 3, ControlMode::sigstop),   // no live state
    };
    // Kept targets stay in request order, and each takes its priority and mode from its allowed
    // template. Each takes its pid from the live state of its label, never from the request, so
    // 4444 becomes 321 and 1 becomes 111. A primary that matches the pattern is accepted though
    // not live, with priority 0 and no pid; a second request for a key already kept is dropped.
    EXPECT_EQ(E::sanitizeRequestedTargets(requested, live),
              (std::vector<TargetService>{
                  target("com.apple.cmio.VDCAssistant", 1, 321), target("com.apple.appleh13camerad", 0, 111),
                  target("com.apple.appleh77camerad", 0, none), target("com.apple.ptpcamerad", 1, none, D::gui)}));
    // An empty request gives an empty result, whatever is live.
    EXPECT_TRUE(E::sanitizeRequestedTargets({}, live).empty());
}

TEST(CameraAllowlist, PersistedTargetsAreFiltered) {
    // The recorded identity is attached below to three entries: the one with pid 0, the one kept
    // with pid 45, and the one whose pid is too large.
    const ProcessIdentity recorded{4242, "/usr/libexec/appleh45camerad"};
    std::vector<HeldTarget> held = {
        {"com.apple.appleh13camerad", D::system, 0, ControlMode::sigstop},                    // pid 0: none
        {"com.apple.cameracaptured", D::system, -5, ControlMode::sigstop},                    // negative: none
        {"com.apple.cmio.uvcassistantextension", D::system, 812, ControlMode::sigtermDebug},  // dropped
        {"com.apple.appleh13camerad", D::system, 77, ControlMode::sigstop},                   // repeat key
        {"com.apple.appleh45camerad", D::system, 45, ControlMode::sigstop},                   // primary seed
        {"com.apple.ptpcamerad", D::gui, 66, ControlMode::sigstop},
        {"com.apple.ptpcamerad", D::system, 67, ControlMode::sigstop},                 // wrong domain
        {"com.apple.cmio.VDCAssistant", D::system, 4294967297, ControlMode::sigstop},  // beyond pid_t: none
        {"/usr/sbin/sshd", D::system, 1, ControlMode::sigstop},
    };
    // The identity that checks a recorded pid goes with the pid, and only with it.
    held[0].process = held[4].process = held[7].process = recorded;
    // A held target whose mode is not its template's sigstop is dropped rather than rewritten, as
    // the uvc extension entry shows. Pids of 0, below 0 or beyond pid_t become none, but the entry
    // stays. Unlisted keys, wrong domains and a second entry for a key are removed.
    const auto sanitized = E::sanitizePersistedHeldTargets(held);
    EXPECT_EQ(sanitized, (std::vector<HeldTarget>{
                             {"com.apple.appleh13camerad", D::system, none, ControlMode::sigstop},
                             {"com.apple.cameracaptured", D::system, none, ControlMode::sigstop},
                             {"com.apple.appleh45camerad", D::system, 45, ControlMode::sigstop},
                             {"com.apple.ptpcamerad", D::gui, 66, ControlMode::sigstop},
                             {"com.apple.cmio.VDCAssistant", D::system, none, ControlMode::sigstop},
                         }));
    std::vector<std::optional<ProcessIdentity>> identities;
    for (const auto& target : sanitized) identities.push_back(target.process);
    // Only the appleh45 entry keeps its identity, because it is the only one of the three whose
    // pid survives.
    EXPECT_EQ(identities, (std::vector<std::optional<ProcessIdentity>>{std::nullopt, std::nullopt, recorded,
                                                                       std::nullopt, std::nullopt}));
}

TEST(DetectionResultHelpers, SelectedCameraAndCorrelationSnapshot) {
    // With no pids the built-in camera is not in use, so selectedCamera returns the camera
    // synthesized with false; an id that matches no camera, or no id at all, gives nothing.
    DetectionResult result = E::detect(true, inspected());
    EXPECT_EQ(E::selectedCamera(result), E::builtInCamera(false));
    result.selectedCameraID = "usb-1";
    EXPECT_EQ(E::selectedCamera(result), std::nullopt);
    result.selectedCameraID.reset();
    EXPECT_EQ(E::selectedCamera(result), std::nullopt);

    // The snapshot maps each label that has a pid to that pid and leaves out labels without one.
    EXPECT_EQ(E::makeCorrelationSnapshot(inspected({{"com.apple.cameracaptured", 410}})),
              (std::map<std::string, int64_t>{{"com.apple.cameracaptured", 410}}));
    // Of two states with the same label, only the first listed, the gui state's 5, goes into the
    // map.
    EXPECT_EQ(E::makeCorrelationSnapshot({{"com.apple.ptpcamerad", D::gui, 5}, {"com.apple.ptpcamerad", D::system, 6}}),
              (std::map<std::string, int64_t>{{"com.apple.ptpcamerad", 5}}));
    EXPECT_TRUE(E::makeCorrelationSnapshot(inspected()).empty());
}

}  // namespace
}  // namespace velunor
