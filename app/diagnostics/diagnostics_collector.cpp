/*
 * Gathers the diagnostics export: artifacts rendered from an application snapshot, the tail of the
 * helper log, the filtered output of a few system commands, and facts about the host and bundle.
 * collect copies the collector into a job run on an executor, where collectNow builds the
 * artifacts in a fixed order. Each artifact carries its outcome, and the log and command artifacts
 * also carry how long they took. Command output passes through a filter chosen by artifact kind,
 * which keeps only lines about the helper, camera processes or their supervisors, and is trimmed
 * before it is stored. Failures of encoding, of reading the log and of the commands become
 * artifact text and an outcome.
 */
#include "app/diagnostics/diagnostics_collector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/regex.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "app/async/background.h"
#include "platform/bundle_info.h"
#include "platform/desktop/host_system_facts.h"
#include "platform/desktop/utf8_text.h"
#include "platform/process_tools.h"
#include "platform/unique_fd.h"
#include "shared/helper_configuration.h"
#include "shared/protocol_coding.h"

namespace velunor {
namespace {

// How far back the journal query built in makeDiagnosticsCommands reaches.
constexpr std::chrono::minutes kSystemLogWindow{15};
// A process-list line is kept if it contains any of these anywhere, ignoring ASCII case, so each
// word also keeps lines for any longer name that contains it.
const std::vector<std::string> kCameraProcessWords = {
    "Velunor", "cameracaptured", "camerad", "CoreMediaIO", "uvcassistant", "VDCAssistant", "videodriverkithost"};

// Spelled true/false, as in JSON, in every rendered report.
std::string yesNo(bool value) { return value ? "true" : "false"; }

// Folds only A to Z. Bytes of multi-byte UTF-8 characters pass unchanged, so every
// case-insensitive match in this file is ASCII-only.
char lowered(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// An empty fragment is found in any text, even an empty one. Otherwise this is a byte-wise search
// with ASCII case folding.
bool containsIgnoringCase(std::string_view text, std::string_view fragment) {
    if (fragment.empty()) return true;
    auto found = std::search(text.begin(), text.end(), fragment.begin(), fragment.end(),
                             [](char a, char b) { return lowered(a) == lowered(b); });
    return found != text.end();
}

// Strips these six whitespace characters from both ends, so "  ok\n" gives "ok", and text made
// only of them gives an empty view. The result views the input and must not outlive it.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The non-empty lines of text that keep(line) accepts, joined with line feeds.
template <typename Keep>
std::string keptLines(std::string_view text, Keep keep) {
    std::string result;
    // Text after the last line feed counts as a line, and a carriage return before a line feed
    // stays part of its line.
    while (!text.empty()) {
        const auto newline = text.find('\n');
        const std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
        // Empty lines are dropped before keep is asked, so "a\n\nb" with a keep that accepts
        // everything yields "a\nb".
        if (line.empty() || !keep(line)) continue;
        if (!result.empty()) result += '\n';
        result.append(line);
    }
    return result;
}

// The separator is added only once something has been written, so leading empty parts leave none:
// {"", "a", "b"} with ", " gives "a, b". A later empty part still adds one, so {"a", "", "b"}
// gives "a, , b".
template <typename Strings>
std::string joined(const Strings& parts, std::string_view separator) {
    std::string result;
    for (const auto& part : parts) {
        if (!result.empty()) result.append(separator);
        result.append(part);
    }
    return result;
}

// Elapsed time on the steady clock, clamped at zero so a duration is never negative.
int64_t millisecondsSince(std::chrono::steady_clock::time_point start) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return elapsed < 0 ? 0 : elapsed;
}

// "2025-01-31T09:15:02.123Z Velunor[42]: message", like the compact style of a log viewer.
std::string compactJournalLine(const platform::JournalEntry& entry) {
    // The millisecond fraction is inserted before the stamp's last character, so the stamp must
    // end in exactly one character after the seconds, as the Z in the example above does.
    std::string stamp = formatISO8601(entry.time);
    // % keeps the sign for a time before the epoch. For example, -250 ms gives -250, which the
    // next line turns into 750.
    const auto milliseconds =
        std::chrono::floor<std::chrono::milliseconds>(entry.time).time_since_epoch().count() % 1000;
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d",
                  static_cast<int>(milliseconds < 0 ? milliseconds + 1000 : milliseconds));
    stamp.insert(stamp.size() - 1, fraction);
    // An entry with no process name shows "-", and the pid appears in brackets only when the
    // journal gave one.
    std::string line = stamp + " " + (entry.process.empty() ? "-" : entry.process);
    if (entry.pid) line += "[" + std::to_string(*entry.pid) + "]";
    return line + ": " + entry.message;
}

std::string pidText(const std::optional<int64_t>& pid) { return pid ? std::to_string(*pid) : "none"; }

// Names are compared with each pattern case-insensitively and over the whole name. So
// "appleh.*camerad" accepts "AppleH13CameraD" but not "xAppleh-camerad".
class ProcessPatterns {
public:
    explicit ProcessPatterns(const std::vector<std::string>& patterns) {
        for (const auto& text : patterns) {
            UErrorCode status = U_ZERO_ERROR;
            UParseError where;
            std::unique_ptr<icu::RegexPattern> pattern(
                icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(text), UREGEX_CASE_INSENSITIVE, where, status));
            // A pattern that fails to compile is left out, so it matches nothing rather than
            // failing the filter.
            if (U_SUCCESS(status)) patterns_.push_back(std::move(pattern));
        }
    }
    bool anyMatchesWhole(const std::string& name) const {
        const auto text = icu::UnicodeString::fromUTF8(name);
        for (const auto& pattern : patterns_) {
            UErrorCode status = U_ZERO_ERROR;
            std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
            // matches() needs the whole name to match, and an ICU error counts as no match for
            // that pattern.
            if (U_SUCCESS(status) && matcher->matches(status) && U_SUCCESS(status)) return true;
        }
        return false;
    }

private:
    std::vector<std::unique_ptr<icu::RegexPattern>> patterns_;
};

// True as soon as any fragment is found. An empty fragment in the list makes every text match.
bool containsAny(std::string_view text, const std::vector<std::string>& fragments) {
    return std::any_of(fragments.begin(), fragments.end(),
                       [&](const std::string& fragment) { return containsIgnoringCase(text, fragment); });
}

// Exact, case-sensitive comparison, unlike the fragment checks.
bool isAny(const std::string& name, const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Built once on the first call, as a function-local static, and returned by reference to every
// caller.
const DiagnosticsLogPredicate& DiagnosticsLogPredicate::standard() {
    // The service manager is launchd under the stand-in host and systemd on a Linux desktop.
    static const DiagnosticsLogPredicate predicate{
        {"Velunor", "VelunorHelper", "cameracaptured"},
        {"appleh.*camerad"},
        {"CoreMediaIO", "uvcassistant"},
        {"launchd", "systemd"},
        {"app.velunor.helper", "cameracaptured", "camerad", "CoreMediaIO"},
    };
    return predicate;
}

// Keeps the last maxLines lines, then at most the last maxBytes bytes. The start is found by
// counting line feeds from the end. For "a\nb\nc" and 2 lines, the second feed from the end is at
// index 1, so "b\nc" is kept. A trailing feed counts too, so "a\nb\n" with 2 lines keeps "b\n".
// Fewer feeds than maxLines keep the whole text.
std::string tailText(std::string_view text, size_t maxLines, size_t maxBytes) {
    if (maxLines == 0) return {};
    size_t start = 0;
    size_t lineFeeds = 0;
    for (size_t i = text.size(); i > 0; --i) {
        if (text[i - 1] == '\n' && ++lineFeeds == maxLines) {
            start = i;
            break;
        }
    }
    std::string_view kept = text.substr(start);
    // Within the byte limit, the lines are returned as they are, without decoding.
    if (kept.size() <= maxBytes) return std::string(kept);
    kept = kept.substr(kept.size() - maxBytes);
    // A cut inside a character leaves its continuation bytes in front.
    while (!kept.empty() && (static_cast<unsigned char>(kept.front()) & 0xC0) == 0x80) kept.remove_prefix(1);
    std::string result = platform::decodeUtf8Lossy(kept);
    // After a byte cut the first line is likely partial, so everything up to and including the
    // first line feed is dropped. A cut text with no line feed is kept whole.
    if (const auto newline = result.find('\n'); newline != std::string::npos) result.erase(0, newline + 1);
    return result;
}

// The label, log path and command list for this process, the commands being built once by
// diagnosticsCommands.
DiagnosticsCollector::Sources DiagnosticsCollector::Sources::current() {
    return {HelperConfiguration::launchdLabel(), HelperConfiguration::logPath(), diagnosticsCommands()};
}

// The executor is kept by address, so it must outlive this collector and every copy that collect
// makes of it.
DiagnosticsCollector::DiagnosticsCollector(std::shared_ptr<const DiagnosticsProcessRunning> processRunner,
                                           HelperLogReader helperLogReader, SystemInfoProvider systemInfoProvider,
                                           async::Executor& work, Sources sources)
    : processRunner_(std::move(processRunner)),
      helperLogReader_(std::move(helperLogReader)),
      systemInfoProvider_(std::move(systemInfoProvider)),
      work_(&work),
      sources_(std::move(sources)) {}

async::Task<DiagnosticsCollection> DiagnosticsCollector::collect(DiagnosticsAppSnapshot snapshot,
                                                                 Date collectedAt) const {
    // The job holds its own copy, so the collection does not depend on this object's lifetime.
    auto job = [collector = *this, snapshot = std::move(snapshot), collectedAt] {
        return collector.collectNow(snapshot, collectedAt);
    };
    // The whole collection, commands included, runs on the given executor while the caller awaits
    // the result.
    co_return co_await async::runOffMain(std::move(job), *work_);
}

// Artifacts appear in a fixed order: summary, app state, camera targets, helper status, helper
// log, then one per command in the order of sources_.commands. The four rendered from the snapshot
// record a duration of 0, and all of them except app state always succeed. The commands run one
// after another.
DiagnosticsCollection DiagnosticsCollector::collectNow(const DiagnosticsAppSnapshot& snapshot, Date collectedAt) const {
    DiagnosticsCollection collection;
    collection.collectedAt = collectedAt;
    auto& artifacts = collection.artifacts;
    artifacts.push_back(
        {DiagnosticsArtifactName::summary, renderSummary(snapshot), 0, DiagnosticsCollectionOutcome::succeeded});
    artifacts.push_back(appStateArtifact(encodeAppState(snapshot)));
    artifacts.push_back({DiagnosticsArtifactName::cameraTargets, renderCameraTargets(snapshot.detection), 0,
                         DiagnosticsCollectionOutcome::succeeded});
    artifacts.push_back({DiagnosticsArtifactName::helperStatus, renderHelperStatus(snapshot, collectedAt), 0,
                         DiagnosticsCollectionOutcome::succeeded});
    artifacts.push_back(collectHelperLog());
    for (const auto& definition : sources_.commands) artifacts.push_back(collectCommandArtifact(definition));
    // System facts are read last, after every command has run.
    collection.systemInfo = systemInfoProvider_();
    return collection;
}

// Protection state, the main helper flags, hold state, held targets and the current message. Held
// targets are joined with ", ", and an empty list leaves nothing after the colon.
std::string DiagnosticsCollector::renderSummary(const DiagnosticsAppSnapshot& s) {
    const std::vector<std::string> lines = {
        "Protection: " + s.protectionPresentationState,
        "Service diagnostic: " + s.protectionServiceDiagnostic,
        "Helper installed/current/reachable: " + yesNo(s.helperInstalled) + "/" + yesNo(s.helperCurrent) + "/" +
            yesNo(s.helperReachable),
        "launchd loaded/disabled: " + yesNo(s.launchdLoaded) + "/" + yesNo(s.launchdDisabled),
        "Hold mode: " + s.holdMode,
        "Held targets: " + joined(s.heldTargets, ", "),
        "Microphone muted: " + yesNo(s.microphoneMuted),
        "Current message: " + s.transientMessage,
    };
    return joined(lines, "\n");
}

// Any std::exception from building or writing the JSON becomes none, which appStateArtifact
// reports.
std::optional<std::string> DiagnosticsCollector::encodeAppState(const DiagnosticsAppSnapshot& snapshot) {
    try {
        return diagnosticsJSONText(toJSON(snapshot));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Without an encoding, the artifact holds "Encoding failed." and is marked failed, so the export
// still has an app-state entry.
DiagnosticsArtifact DiagnosticsCollector::appStateArtifact(const std::optional<std::string>& encoded) {
    return {DiagnosticsArtifactName::appState, encoded.value_or("Encoding failed."), 0,
            encoded ? DiagnosticsCollectionOutcome::succeeded : DiagnosticsCollectionOutcome::failed};
}

// One line per target with every field named; a target without a pid shows "pid=none".
std::string DiagnosticsCollector::describeTarget(const TargetService& target) {
    return "- domain=" + toString(target.domain) + " label=" + target.label + " pid=" + pidText(target.pid) +
           " priority=" + std::to_string(target.priority) + " mode=" + toString(target.controlMode);
}

// Each section header is written even when its list is empty, so the section shows up empty rather
// than missing.
std::string DiagnosticsCollector::renderCameraTargets(const DetectionResult& detection) {
    std::vector<std::string> lines;
    // Only whether a camera was chosen; its identifier stays out of the report.
    lines.push_back(std::string("selected camera: ") + (detection.selectedCameraID ? "built-in" : "none"));
    lines.push_back("resolved targets:");
    for (const auto& target : detection.resolvedTargets) lines.push_back(describeTarget(target));
    lines.push_back("candidate service states:");
    for (const auto& state : detection.serviceStates)
        lines.push_back("- domain=" + toString(state.domain) + " label=" + state.label + " pid=" + pidText(state.pid));
    lines.push_back("decision notes:");
    for (const auto& note : detection.notes) lines.push_back("- " + note);
    return joined(lines, "\n");
}

std::string DiagnosticsCollector::renderHelperStatus(const DiagnosticsAppSnapshot& s, Date collectedAt) {
    // Stays "unavailable" when there is no recorded successful contact.
    std::string age = "unavailable";
    if (s.lastSuccessfulHelperContactAt) {
        double seconds = std::chrono::duration<double>(collectedAt - *s.lastSuccessfulHelperContactAt).count();
        // Written as !(seconds > 0) so that a NaN, as well as a contact time later than
        // collectedAt, becomes zero.
        if (!(seconds > 0)) seconds = 0;
        // Independent of the process's locale: always a point before the decimals.
        char buffer[64];
        // Fixed notation with three decimals, so 2.5 seconds gives "2.500 seconds".
        const auto written = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 3);
        age = std::string(buffer, written.ptr) + " seconds";
    }
    const std::vector<std::string> lines = {
        "binary installed: " + yesNo(s.helperInstalled),
        "plist installed: " + yesNo(s.helperPlistInstalled),
        "source binary available: " + yesNo(s.helperSourceBinaryAvailable),
        "installed binary current: " + yesNo(s.helperCurrent),
        "launchd loaded: " + yesNo(s.launchdLoaded),
        "launchd disabled: " + yesNo(s.launchdDisabled),
        "XPC reachable: " + yesNo(s.helperReachable),
        "reported version: " + s.helperReportedVersion.value_or("unavailable"),
        "last successful contact age: " + age,
        "hold mode: " + s.holdMode,
        "microphone muted: " + yesNo(s.microphoneMuted),
    };
    return joined(lines, "\n");
}

// Reads the log through helperLogReader_, then keeps its tail. An exception from the reader
// becomes the artifact text with an unavailable outcome. The duration covers both reading and
// trimming.
DiagnosticsArtifact DiagnosticsCollector::collectHelperLog() const {
    const auto start = std::chrono::steady_clock::now();
    DiagnosticsArtifact artifact{DiagnosticsArtifactName::helperLog, {}, 0, DiagnosticsCollectionOutcome::succeeded};
    try {
        artifact.content = tailText(helperLogReader_(sources_.helperLogPath), helperLogMaxLines, helperLogMaxBytes);
    } catch (const std::exception& error) {
        artifact.content = std::string("Helper log unavailable: ") + error.what();
        artifact.outcome = DiagnosticsCollectionOutcome::unavailable;
    }
    artifact.durationMilliseconds = millisecondsSince(start);
    return artifact;
}

// Lines are kept by the words in kCameraProcessWords.
std::string DiagnosticsCollector::filterCameraProcesses(std::string_view processList) {
    return keptLines(processList, [](std::string_view line) { return containsAny(line, kCameraProcessWords); });
}

// Keeps the lines that name the label in any ASCII case. An empty label keeps every non-empty
// line.
std::string DiagnosticsCollector::filterLaunchdDisabled(std::string_view output, const std::string& launchdLabel) {
    return keptLines(output, [&](std::string_view line) { return containsIgnoringCase(line, launchdLabel); });
}

// Patterns are compiled on each call. An entry is kept when its process equals a listed name,
// matches a pattern as a whole, or contains a listed fragment. A supervisor process is kept only
// when its message also holds one of the supervisor fragments, so its other messages stay out.
std::string DiagnosticsCollector::filterSystemLog(std::string_view journalOutput,
                                                  const DiagnosticsLogPredicate& predicate) {
    const ProcessPatterns patterns(predicate.processPatterns);
    auto entries = platform::parseJournalJSONLines(journalOutput);
    std::vector<std::string> lines;
    // The query lists the newest first; the report reads oldest first.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const auto& entry = *it;
        const bool kept = isAny(entry.process, predicate.processNames) || patterns.anyMatchesWhole(entry.process) ||
                          containsAny(entry.process, predicate.processFragments) ||
                          (isAny(entry.process, predicate.supervisorNames) &&
                           containsAny(entry.message, predicate.supervisorMessageFragments));
        if (kept) lines.push_back(compactJournalLine(entry));
    }
    return joined(lines, "\n");
}

// Runs the command synchronously through the runner, then shapes its stdout by artifact kind.
// Commands of other kinds keep stdout unchanged.
DiagnosticsArtifact DiagnosticsCollector::collectCommandArtifact(const DiagnosticsCommandDefinition& definition) const {
    const DiagnosticsProcessResult result =
        processRunner_->run(definition.executableURL, definition.arguments, definition.timeout, definition.outputLimit);
    std::string content;
    switch (definition.artifact) {
        case DiagnosticsArtifactName::launchdDisabled:
            content = filterLaunchdDisabled(result.stdout, sources_.launchdLabel);
            // Only a command that exited with 0 turns an empty result into the explicit line. A
            // failed one stays empty apart from the notes added below.
            if (content.empty() && result.terminationStatus == 0)
                content = "No disabled entry for " + sources_.launchdLabel + ".";
            break;
        case DiagnosticsArtifactName::cameraProcesses: content = filterCameraProcesses(result.stdout); break;
        case DiagnosticsArtifactName::systemLog: content = filterSystemLog(result.stdout); break;
        default: content = result.stdout; break;
    }
    // The notes start with a line feed. When content was empty, the trim below removes that
    // leading feed.
    if (result.timedOut) content += "\nCommand timed out after " + std::to_string(result.durationMilliseconds) + " ms.";
    if (!result.stderr.empty()) content += "\nstderr: " + result.stderr;

    DiagnosticsArtifact artifact;
    artifact.name = definition.artifact;
    artifact.content = std::string(trimmed(content));
    artifact.durationMilliseconds = result.durationMilliseconds;
    // A timeout outranks the exit status: a command that timed out and also exited non-zero is
    // reported as timed out.
    artifact.outcome = result.timedOut                 ? DiagnosticsCollectionOutcome::timedOut
                       : result.terminationStatus != 0 ? DiagnosticsCollectionOutcome::failed
                                                       : DiagnosticsCollectionOutcome::succeeded;
    return artifact;
}

// One definition each for the helper's launchd service, the disabled-services list, the process
// list (where "pid=,comm=" prints pid and command with no header line) and the journal over the
// last kSystemLogWindow. The journal gets 12.0 where the others get 2.0, and 5 MiB where they get
// 1 or 2 MiB.
std::vector<DiagnosticsCommandDefinition> DiagnosticsCollector::makeDiagnosticsCommands(
    const std::string& launchdLabel, const std::string& launchctlPath) {
    const platform::JournalQuery journal = platform::journalQuery(kSystemLogWindow);
    return {
        {DiagnosticsArtifactName::launchdHelper, launchctlPath, {"print", "system/" + launchdLabel}, 2.0, 1048576},
        {DiagnosticsArtifactName::launchdDisabled, launchctlPath, {"print-disabled", "system"}, 2.0, 1048576},
        {DiagnosticsArtifactName::cameraProcesses, "/bin/ps", {"-eo", "pid=,comm="}, 2.0, 2097152},
        {DiagnosticsArtifactName::systemLog, journal.executable, journal.arguments, 12.0, 5242880},
    };
}

// Built once from the label and launchctl path read on the first call; later calls return that
// same list.
const std::vector<DiagnosticsCommandDefinition>& DiagnosticsCollector::diagnosticsCommands() {
    static const auto commands =
        makeDiagnosticsCommands(HelperConfiguration::launchdLabel(), platform::processToolPaths().launchctl);
    return commands;
}

// Reads at most the last helperLogMaxBytes + 1 bytes of a regular file, throwing std::system_error
// that names the path on any failure.
std::string DiagnosticsCollector::readHelperLog(const std::filesystem::path& file) {
    const auto fail = [&](int error) {
        throw std::system_error(error, std::generic_category(), "cannot read " + file.string());
    };
    // Not waiting on a FIFO or device someone put at the path.
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) fail(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) fail(errno);
    // A directory, FIFO or device is refused with EINVAL rather than read.
    if (!S_ISREG(info.st_mode)) fail(EINVAL);
    // The extra byte lets a file longer than the limit reach tailText still longer than
    // helperLogMaxBytes when tailText is given that limit, as collectHelperLog does. tailText then
    // cuts the text and drops its first, likely partial, line.
    constexpr off_t kTail = static_cast<off_t>(helperLogMaxBytes) + 1;
    // A file of at most kTail bytes is read from the start; a larger one from kTail bytes before
    // its end.
    if (info.st_size > kTail && ::lseek(fd.get(), info.st_size - kTail, SEEK_SET) < 0) fail(errno);
    std::string bytes;
    char chunk[64 * 1024];
    while (bytes.size() < static_cast<size_t>(kTail)) {
        const ssize_t count = ::read(fd.get(), chunk, sizeof chunk);
        // A read interrupted by a signal is retried.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) fail(errno);
        // End of file ends the loop, even short of kTail.
        if (count == 0) break;
        bytes.append(chunk, static_cast<size_t>(count));
    }
    // A log that grew while it was read keeps the bytes that were its tail when reading began.
    if (bytes.size() > static_cast<size_t>(kTail)) bytes.resize(static_cast<size_t>(kTail));
    return platform::decodeUtf8Lossy(bytes);
}

// Missing bundle keys read "unknown", and the host facts are copied as they are.
DiagnosticsSystemInfo DiagnosticsCollector::currentSystemInfo() {
    const auto facts = platform::readHostSystemFacts();
    const auto& bundle = platform::mainBundleInfo();
    DiagnosticsSystemInfo info;
    info.appVersion = bundle.string("CFBundleShortVersionString").value_or("unknown");
    info.appBuild = bundle.string("CFBundleVersion").value_or("unknown");
    info.macOSVersion = facts.operatingSystemVersion;
    info.macOSBuild = facts.operatingSystemBuild;
    info.hardwareModel = facts.hardwareModel;
    info.architecture = facts.architecture;
    return info;
}

}  // namespace velunor
