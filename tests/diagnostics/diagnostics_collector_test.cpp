// The collector: its texts, the log tail, each command's artifact, the journal extract's filter and
// one whole collection over fakes.
#include "app/diagnostics/diagnostics_collector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <system_error>

#include "tests/diagnostics/diagnostics_test_support.h"

namespace velunor {
namespace {

using testing::FakeProcessRunner;
using testing::ScratchDirectory;
using testing::writeFile;
namespace fs = std::filesystem;

const std::string kLabel = "app.velunor.helper";

std::string numberedLines(int from, int to, const std::string& prefix = "line") {
    std::string text;
    for (int i = from; i <= to; ++i) text += prefix + std::to_string(i) + "\n";
    return text;
}

// Each case trims its text with tailText(text, maxLines, maxBytes). Take "cut to bytes…": the text
// is 11 + 11 + 10 = 32 bytes, so the last 15 bytes are "ghij\nKLMNOPQRST". That window starts
// mid-line, so everything up to and including its first line feed is dropped, leaving
// "KLMNOPQRST". Five two-byte characters are 10 bytes, and the 5-byte window starts on the
// continuation byte of the third, so only two whole characters survive.
TEST(DiagnosticsCollectorTest, TailTextKeepsTheLastLinesAndBytesFromAWholeLine) {
    // A two-byte UTF-8 sequence, so a byte limit can fall between its bytes.
    const std::string e = "\xC3\xA9";
    const struct {
        const char* name;
        std::string text;
        size_t maxLines;
        size_t maxBytes;
        std::string tail;
    } cases[] = {
        {"fewer lines than the limit", numberedLines(1, 1000), 2000, 2097152, numberedLines(1, 1000)},
        {"a final line feed counts as a line", numberedLines(1, 5000), 2000, 2097152, numberedLines(3002, 5000)},
        {"no final line feed", "abc\ndef\nghi", 2, 100, "def\nghi"},
        {"cut to bytes starts after the first line feed", "0123456789\nabcdefghij\nKLMNOPQRST", 10, 15, "KLMNOPQRST"},
        {"a cut without a line feed keeps whole characters", e + e + e + e + e, 10, 5, e + e},
        {"a cut inside a character before a line feed", "x" + e + "\n" + e + "z", 10, 5, e + "z"},
        {"no lines wanted", "abc", 0, 10, ""},
    };
    // SCOPED_TRACE tags any failing expectation with the case name, so one loop can report each
    // case separately.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tailText(c.text, c.maxLines, c.maxBytes), c.tail);
    }
}

// readHelperLog reads only the end of the file, yet its output must trim to the same tail as
// trimming the whole content would.
TEST(DiagnosticsCollectorTest, TheHelperLogIsReadFromItsTailOnlyAndGivesTheSameText) {
    ScratchDirectory scratch;
    const std::string e = "\xC3\xA9";
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"a small log", numberedLines(1, 100)},
        {"many short lines", numberedLines(1, 300000)},
        // Lines of 5000 bytes, so 2000 of them are far more than 2 MiB.
        {"few long lines",
         [] {
             // 800 lines of 4999 letters plus a line feed is 4,000,000 bytes in only 800 lines, so
             // the byte limit, not the line limit, decides where the tail starts. Letters cycle
             // a..z, so neighbouring lines differ and a misplaced cut would show.
             std::string text;
             for (int i = 0; i < 800; ++i) text += std::string(4999, static_cast<char>('a' + i % 26)) + "\n";
             return text;
         }()},
        // Two-byte characters and a length that puts the tail's first byte inside one.
        {"a cut inside a character", "x" +
                                         [&] {
                                             // Each line is 499 * 2 + 1 = 999 bytes, 2,997,000 in
                                             // all. The leading "x" shifts every character by one
                                             // byte against the file's start.
                                             std::string text;
                                             for (int i = 0; i < 3000; ++i) {
                                                 for (int k = 0; k < 499; ++k) text += e;
                                                 text += "\n";
                                             }
                                             return text;
                                         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case overwrites the same file, so no content from an earlier case can leak into a
        // later read.
        const auto log = scratch.path() / "helper.log";
        writeFile(log, c.content);
        const std::string read = DiagnosticsCollector::readHelperLog(log);
        // At most the tail plus the U+FFFD of a character cut at its start.
        EXPECT_LE(read.size(), DiagnosticsCollector::helperLogMaxBytes + 1 + 6);
        // Both sides go through tailText, so extra bytes at the start of the read (such as a
        // replacement for a cut character) are allowed as long as the resulting tail matches.
        EXPECT_EQ(tailText(read, 2000, DiagnosticsCollector::helperLogMaxBytes),
                  tailText(c.content, 2000, DiagnosticsCollector::helperLogMaxBytes));
    }
    // A missing file and a directory both throw std::system_error rather than yielding empty text;
    // the collection test relies on this throw to mark the log unavailable.
    EXPECT_THROW(DiagnosticsCollector::readHelperLog(scratch.path() / "missing.log"), std::system_error);
    EXPECT_THROW(DiagnosticsCollector::readHelperLog(scratch.path()), std::system_error);
}

// Fields not set here keep their defaults; launchd disabled, microphone muted and source binary
// available therefore render as false in the expected texts.
DiagnosticsAppSnapshot sampleSnapshot() {
    DiagnosticsAppSnapshot s;
    s.protectionPresentationState = "activeProtection";
    s.protectionServiceDiagnostic = "ready";
    s.helperInstalled = true;
    s.helperCurrent = true;
    s.helperPlistInstalled = true;
    s.launchdLoaded = true;
    s.helperReachable = true;
    s.holdMode = "holding";
    s.heldTargets = {"system:com.apple.cameracaptured:1234", "system:com.apple.appleh13camerad:none"};
    s.setupState = "ready";
    s.transientMessage = "Camera privacy on.";
    return s;
}

TEST(DiagnosticsCollectorTest, TheSummaryAndHelperStatusSayWhatTheSnapshotHolds) {
    auto s = sampleSnapshot();
    // The summary is one "Name: value" line per field joined by line feeds, with no trailing line
    // feed; held targets are joined with ", ".
    EXPECT_EQ(DiagnosticsCollector::renderSummary(s),
              "Protection: activeProtection\n"
              "Service diagnostic: ready\n"
              "Helper installed/current/reachable: true/true/true\n"
              "launchd loaded/disabled: true/false\n"
              "Hold mode: holding\n"
              "Held targets: system:com.apple.cameracaptured:1234, system:com.apple.appleh13camerad:none\n"
              "Microphone muted: false\n"
              "Current message: Camera privacy on.");
    s.heldTargets.clear();
    // An empty target list still gives the line, with nothing after "Held targets: ".
    EXPECT_NE(DiagnosticsCollector::renderSummary(s).find("\nHeld targets: \n"), std::string::npos);

    // A fixed collection time makes the age line reproducible.
    const Date collectedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1738314902));
    const struct {
        const char* name;
        std::optional<Date> lastContact;
        std::optional<std::string> version;
        std::string ageLine;
        std::string versionLine;
    } cases[] = {
        {"one and a half seconds ago", collectedAt - std::chrono::milliseconds(1500), "1.0.9",
         "last successful contact age: 1.500 seconds", "reported version: 1.0.9"},
        {"after the collection", collectedAt + std::chrono::seconds(3), std::nullopt,
         "last successful contact age: 0.000 seconds", "reported version: unavailable"},
        {"never", std::nullopt, std::nullopt, "last successful contact age: unavailable",
         "reported version: unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The snapshot is reused across cases, so both optional fields are set every time to keep
        // one case from leaking into the next.
        s.lastSuccessfulHelperContactAt = c.lastContact;
        s.helperReportedVersion = c.version;
        // Only the version and age lines vary; the other lines come straight from the snapshot's
        // flags and hold mode.
        EXPECT_EQ(DiagnosticsCollector::renderHelperStatus(s, collectedAt),
                  "binary installed: true\nplist installed: true\nsource binary available: false\n"
                  "installed binary current: true\nlaunchd loaded: true\nlaunchd disabled: false\n"
                  "XPC reachable: true\n" +
                      c.versionLine + "\n" + c.ageLine + "\nhold mode: holding\nmicrophone muted: false");
    }
}

TEST(DiagnosticsCollectorTest, CameraTargetsNeverNameTheSelectedCamera) {
    // Each target is {label, domain, priority, pid, mode}; a missing pid renders as "none". Every
    // section heading is printed even when it has no items.
    DetectionResult detection;
    detection.resolvedTargets = {{"com.apple.cameracaptured", ServiceDomain::system, 20, 1234, ControlMode::sigstop},
                                 {"com.apple.cmio.x", ServiceDomain::gui, 5, std::nullopt, ControlMode::sigtermDebug}};
    detection.serviceStates = {{"com.apple.cameracaptured", ServiceDomain::system, 1234}};
    detection.notes = {"picked the built-in camera"};
    EXPECT_EQ(DiagnosticsCollector::renderCameraTargets(detection),
              "selected camera: none\n"
              "resolved targets:\n"
              "- domain=system label=com.apple.cameracaptured pid=1234 priority=20 mode=sigstop\n"
              "- domain=gui label=com.apple.cmio.x pid=none priority=5 mode=sigtermDebug\n"
              "candidate service states:\n"
              "- domain=system label=com.apple.cameracaptured pid=1234\n"
              "decision notes:\n"
              "- picked the built-in camera");
    // Any selected camera ID renders only as "built-in" and the ID itself never appears; no
    // selection renders as "none".
    DetectionResult selected;
    selected.selectedCameraID = "0x8020000005ac8514";
    EXPECT_EQ(DiagnosticsCollector::renderCameraTargets(selected),
              "selected camera: built-in\nresolved targets:\ncandidate service states:\ndecision notes:");
}

TEST(DiagnosticsCollectorTest, AnAppStateThatCannotBeEncodedIsAFailedSource) {
    // No encoded text gives "Encoding failed." with a failed outcome, while any text, even "{}",
    // succeeds.
    const auto failed = DiagnosticsCollector::appStateArtifact(std::nullopt);
    EXPECT_EQ(failed.content, "Encoding failed.");
    EXPECT_EQ(failed.outcome, DiagnosticsCollectionOutcome::failed);
    const auto written = DiagnosticsCollector::appStateArtifact("{}");
    EXPECT_EQ(written.outcome, DiagnosticsCollectionOutcome::succeeded);
}

// Builds a process result in field order: exit status, stdout, stderr, timed-out flag, duration in
// ms (default 7).
DiagnosticsProcessResult ran(int32_t status, std::string out, std::string err = "", bool timedOut = false,
                             int64_t ms = 7) {
    return {status, std::move(out), std::move(err), timedOut, ms};
}

// One JSON object per line with the timestamp in microseconds as a string and _PID fixed at 7.
// Identifier and message are pasted in unescaped, so they must not contain quotes or backslashes.
std::string journalLine(int64_t microseconds, const std::string& identifier, const std::string& message) {
    return R"({"__REALTIME_TIMESTAMP":")" + std::to_string(microseconds) + R"(","SYSLOG_IDENTIFIER":")" + identifier +
           R"(","_PID":"7","MESSAGE":")" + message + "\"}\n";
}

TEST(DiagnosticsCollectorTest, EachCommandBecomesAnArtifactWithItsOutcome) {
    using A = DiagnosticsArtifactName;
    using O = DiagnosticsCollectionOutcome;
    // The entries are given newest first and expected oldest first. Only the Velunor entry, the
    // appleH13CameraD entry and the systemd line that mentions the label survive; cron and sshd
    // are dropped. 1738314901123456 µs renders as ".123Z", so digits below the millisecond are cut
    // off.
    const std::string journal = journalLine(1738314905000000, "systemd", "Started app.velunor.helper.") +
                                journalLine(1738314904000000, "systemd", "Started cron.") +
                                journalLine(1738314903000000, "appleH13CameraD", "streaming") +
                                journalLine(1738314902000000, "sshd", "Accepted key") +
                                journalLine(1738314901123456, "Velunor", "bootstrap-complete");
    // The launchdDisabled cases match the label case-insensitively and return only the matching
    // line, trimmed of its leading tab. The cameraProcesses case keeps the VelunorHelper and
    // appleh13camerad rows and trims the text only at its ends: the first row loses its leading
    // space, the second keeps it. A time-out keeps partial output and appends the duration; a
    // failure with empty stdout shows its stderr.
    const struct {
        const char* name;
        A artifact;
        DiagnosticsProcessResult result;
        std::string content;
        O outcome;
    } cases[] = {
        {"no disabled entry", A::launchdDisabled, ran(0, "\t\"com.other\" => enabled\n"),
         "No disabled entry for app.velunor.helper.", O::succeeded},
        {"a disabled entry in another letter case", A::launchdDisabled,
         ran(0, "disabled services = {\n\t\"APP.Velunor.Helper\" => disabled\n}\n"),
         "\"APP.Velunor.Helper\" => disabled", O::succeeded},
        {"an empty list from a failed command", A::launchdDisabled, ran(1, "", "boom"), "stderr: boom", O::failed},
        {"camera processes only", A::cameraProcesses,
         ran(0, "  1 init\n 40 VelunorHelper\n 41 bash\n\n 42 appleh13camerad\n"),
         "40 VelunorHelper\n 42 appleh13camerad", O::succeeded},
        {"a time-out keeps the output and says so", A::launchdHelper, ran(-1, "partial", "", true, 2003),
         "partial\nCommand timed out after 2003 ms.", O::timedOut},
        {"empty output of a success", A::launchdHelper, ran(0, ""), "", O::succeeded},
        {"a failed launch", A::launchdHelper, ran(-1, "", "Failed to launch /bin/launchctl: No such file"),
         "stderr: Failed to launch /bin/launchctl: No such file", O::failed},
        {"the journal's own and mentioned entries, oldest first", A::systemLog, ran(0, journal),
         "2025-01-31T09:15:01.123Z Velunor[7]: bootstrap-complete\n"
         "2025-01-31T09:15:03.000Z appleH13CameraD[7]: streaming\n"
         "2025-01-31T09:15:05.000Z systemd[7]: Started app.velunor.helper.",
         O::succeeded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh runner, so no answer or recorded run carries over; answer() makes
        // the fake reply to "/tool" with the case's result.
        auto runner = std::make_shared<FakeProcessRunner>();
        runner->answer("/tool", c.result);
        async::ManualExecutor work;
        // The arguments are the runner, a log reader, no system-info provider, the work executor
        // and a configuration of label, log path and an empty command table.
        // collectCommandArtifact returns its artifact without any executor being run.
        DiagnosticsCollector collector(runner, DiagnosticsCollector::readHelperLog, {}, work, {kLabel, "/log", {}});
        // The definition is {artifact, executable, arguments, timeout in seconds, output limit in
        // bytes}.
        const auto artifact = collector.collectCommandArtifact({c.artifact, "/tool", {"x"}, 2.0, 100});
        EXPECT_EQ(artifact.name, c.artifact);
        EXPECT_EQ(artifact.content, c.content);
        EXPECT_EQ(artifact.outcome, c.outcome);
        // The artifact's duration is copied from the process result, not measured again.
        EXPECT_EQ(artifact.durationMilliseconds, c.result.durationMilliseconds);
    }
}

TEST(DiagnosticsCollectorTest, TheCommandTableNamesTheLinuxToolsWithTheirLimits) {
    // The label goes into the "system/<label>" print target and the given launchctl path is used
    // for both launchctl commands; ps and journalctl keep fixed paths.
    const auto commands = DiagnosticsCollector::makeDiagnosticsCommands("app.velunor.custom", "/host/bin/launchctl");
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands[0], (DiagnosticsCommandDefinition{DiagnosticsArtifactName::launchdHelper,
                                                         "/host/bin/launchctl",
                                                         {"print", "system/app.velunor.custom"},
                                                         2.0,
                                                         1048576}));
    EXPECT_EQ(commands[1], (DiagnosticsCommandDefinition{DiagnosticsArtifactName::launchdDisabled,
                                                         "/host/bin/launchctl",
                                                         {"print-disabled", "system"},
                                                         2.0,
                                                         1048576}));
    EXPECT_EQ(commands[2],
              (DiagnosticsCommandDefinition{
                  DiagnosticsArtifactName::cameraProcesses, "/bin/ps", {"-eo", "pid=,comm="}, 2.0, 2097152}));
    EXPECT_EQ(commands[3].artifact, DiagnosticsArtifactName::systemLog);
    EXPECT_EQ(commands[3].executableURL, "/usr/bin/journalctl");
    // The journal gets a longer timeout, 12 s against 2 s, and a 5 MiB limit (5 * 1048576),
    // against 1 MiB for launchctl and 2 MiB for ps.
    EXPECT_EQ(commands[3].timeout, 12.0);
    EXPECT_EQ(commands[3].outputLimit, 5242880);
}

TEST(DiagnosticsCollectorTest, ACollectionHasNineArtifactsInOrderAndNeverFails) {
    auto runner = std::make_shared<FakeProcessRunner>();
    // Only launchctl and ps are answered; journalctl gets no answer.
    runner->answer("/bin/launchctl", ran(0, "state = running"));
    runner->answer("/bin/ps", ran(0, "1 Velunor"));
    // The journal is missing: its launch fails.
    std::vector<fs::path> logReads;
    // The reader records each path it is asked for, then throws the same kind of error a denied
    // read would.
    auto unreadableLog = [&](const fs::path& path) -> std::string {
        logReads.push_back(path);
        throw std::system_error(EACCES, std::generic_category(), "cannot read " + path.string());
    };
    const DiagnosticsSystemInfo info{"1.0.9", "109", "Debian GNU/Linux 12", "6.1.0", "Model", "x86_64"};
    // runToEnd drives both the main and the work executor until the collection's task completes.
    async::ManualExecutor main, work;
    const DiagnosticsCollector collector(runner, unreadableLog, [&] { return info; }, work,
                                         {kLabel, "/var/log/velunor-helper.log",
                                          DiagnosticsCollector::makeDiagnosticsCommands(kLabel, "/bin/launchctl")});
    const Date collectedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1738314902));

    const auto collection = testing::runToEnd(collector.collect(sampleSnapshot(), collectedAt), main, work);

    EXPECT_EQ(collection.collectedAt, collectedAt);
    EXPECT_EQ(collection.systemInfo, info);
    std::vector<std::pair<DiagnosticsArtifactName, DiagnosticsCollectionOutcome>> outcomes;
    for (const auto& artifact : collection.artifacts) outcomes.emplace_back(artifact.name, artifact.outcome);
    using A = DiagnosticsArtifactName;
    using O = DiagnosticsCollectionOutcome;
    // The five rendered artifacts come first, then the four commands in table order. An unreadable
    // log counts as unavailable rather than failed, and a failed command still leaves the
    // collection complete.
    EXPECT_EQ(outcomes, (decltype(outcomes){{A::summary, O::succeeded},
                                            {A::appState, O::succeeded},
                                            {A::cameraTargets, O::succeeded},
                                            {A::helperStatus, O::succeeded},
                                            {A::helperLog, O::unavailable},
                                            {A::launchdHelper, O::succeeded},
                                            {A::launchdDisabled, O::succeeded},
                                            {A::cameraProcesses, O::succeeded},
                                            {A::systemLog, O::failed}}));
    // The log is read exactly once, from the configured path.
    EXPECT_EQ(logReads, std::vector<fs::path>{"/var/log/velunor-helper.log"});
    // The content is "Helper log unavailable: " followed by the exception's text.
    EXPECT_EQ(collection.artifacts[4].content,
              "Helper log unavailable: cannot read /var/log/velunor-helper.log: Permission denied");
    // The app state is rendered as JSON with a space after each colon.
    EXPECT_NE(collection.artifacts[1].content.find("\"transientMessage\": \"Camera privacy on.\""), std::string::npos);
    const auto runs = runner->runs();
    // The failed journalctl launch is still recorded as a run, with the table's timeout and limit.
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[3].executable, "/usr/bin/journalctl");
    EXPECT_EQ(runs[3].timeout, 12.0);
    EXPECT_EQ(runs[3].outputLimit, 5242880);
}

}  // namespace
}  // namespace velunor
