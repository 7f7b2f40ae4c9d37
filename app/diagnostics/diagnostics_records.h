// The values that travel through a diagnostics export, and the JSON of the two that the archive
// carries ("app-state.json" and "manifest.json").
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "shared/protocol_models.h"

namespace velunor {

enum class DiagnosticsArtifactName {
    readme,
    summary,
    appState,
    cameraTargets,
    helperStatus,
    helperLog,
    launchdHelper,
    launchdDisabled,
    cameraProcesses,
    systemLog,
    manifest,
};
// Every case, in declaration order.
const std::array<DiagnosticsArtifactName, 11>& allDiagnosticsArtifactNames();
// The file name inside the report, such as "README.txt".
std::string fileName(DiagnosticsArtifactName name);
std::optional<DiagnosticsArtifactName> diagnosticsArtifactNamed(std::string_view fileName);

enum class DiagnosticsCollectionOutcome { succeeded, unavailable, timedOut, failed };
std::string toString(DiagnosticsCollectionOutcome outcome);
std::optional<DiagnosticsCollectionOutcome> diagnosticsCollectionOutcomeFromString(std::string_view text);

struct DiagnosticsCommandDefinition {
    DiagnosticsArtifactName artifact = DiagnosticsArtifactName::summary;
    std::filesystem::path executableURL;
    std::vector<std::string> arguments;
    double timeout = 0;       // seconds
    int64_t outputLimit = 0;  // bytes kept of each output stream

    bool operator==(const DiagnosticsCommandDefinition&) const = default;
};

struct DiagnosticsArtifact {
    DiagnosticsArtifactName name = DiagnosticsArtifactName::summary;
    std::string content;  // not yet redacted
    int64_t durationMilliseconds = 0;
    DiagnosticsCollectionOutcome outcome = DiagnosticsCollectionOutcome::succeeded;

    bool operator==(const DiagnosticsArtifact&) const = default;
};

struct DiagnosticsSystemInfo {
    std::string appVersion;
    std::string appBuild;
    std::string macOSVersion;
    std::string macOSBuild;
    std::string hardwareModel;
    std::string architecture;

    bool operator==(const DiagnosticsSystemInfo&) const = default;
};

struct DiagnosticsCollection {
    Date collectedAt;
    DiagnosticsSystemInfo systemInfo;
    std::vector<DiagnosticsArtifact> artifacts;
};

// The application's state when the user asked for the report.
struct DiagnosticsAppSnapshot {
    std::string protectionPresentationState;
    std::string protectionServiceDiagnostic;
    bool helperInstalled = false;
    bool helperCurrent = false;
    bool helperSourceBinaryAvailable = false;
    bool helperPlistInstalled = false;
    bool launchdLoaded = false;
    bool launchdDisabled = false;
    bool helperReachable = false;
    std::optional<std::string> helperReportedVersion;
    std::string holdMode;
    std::vector<std::string> heldTargets;  // "domain:label:pid", the pid "none" when absent
    bool microphoneMuted = false;
    std::string setupState;
    std::optional<Date> lastSuccessfulHelperContactAt;
    std::string transientMessage;
    DetectionResult detection;  // written as text into camera-targets.txt, never into the JSON

    bool operator==(const DiagnosticsAppSnapshot&) const = default;
};

struct DiagnosticsManifestEntry {
    std::string name;
    int64_t byteCount = 0;
    int64_t durationMilliseconds = 0;
    DiagnosticsCollectionOutcome outcome = DiagnosticsCollectionOutcome::succeeded;

    bool operator==(const DiagnosticsManifestEntry&) const = default;
};

struct DiagnosticsManifest {
    int64_t schemaVersion = 1;
    Date collectedAt;
    std::string appVersion;
    std::string appBuild;
    std::string macOSVersion;
    std::string macOSBuild;
    std::string hardwareModel;
    std::string architecture;
    std::vector<DiagnosticsManifestEntry> artifacts;

    bool operator==(const DiagnosticsManifest&) const = default;
};

struct DiagnosticsExportResult {
    std::filesystem::path destinationURL;
    int64_t unavailableArtifactCount = 0;

    bool operator==(const DiagnosticsExportResult&) const = default;
};

// Every export failure the user may see says the same sentence; the detail is for logs and tests.
class DiagnosticsExportError : public std::runtime_error {
public:
    enum class Kind {
        packagingFailed,   // the archiver failed; detail: its error text
        exportInProgress,  // another export of this application is running
        cancelled,         // whoever started it asked it to stop
        notPlaced,         // what the destination names after the move is not the archive it wrote;
                           // detail: what was found
    };
    DiagnosticsExportError(Kind kind, std::string detail);

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    // "The diagnostics report could not be created.", whatever the kind and the detail.
    static const std::string& errorDescription();

private:
    Kind kind_;
    std::string detail_;
};

// ---- JSON of the archive: keys sorted, pretty-printed, dates as ISO 8601 UTC whole seconds.

// Thrown when a manifest cannot be read back: malformed JSON, a missing key, a wrong type, an
// unknown outcome.
struct DiagnosticsDecodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Every field but the detection; absent optionals are left out.
nlohmann::json toJSON(const DiagnosticsAppSnapshot& snapshot);
nlohmann::json toJSON(const DiagnosticsManifest& manifest);
DiagnosticsManifest diagnosticsManifestFromJSON(const nlohmann::json& value);

// The text of a JSON value as the archive writes it (invalid UTF-8 in strings becomes U+FFFD).
std::string diagnosticsJSONText(const nlohmann::json& value);
DiagnosticsManifest decodeDiagnosticsManifest(std::string_view text);

}  // namespace velunor
