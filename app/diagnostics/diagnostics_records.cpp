/*
 * Maps the diagnostics enums to and from their file and outcome names through two tables, and
 * encodes and decodes the report's JSON. The app snapshot and the manifest become JSON objects. A
 * manifest comes back through a depth-bounded parse and the Fields reader, which throws
 * DiagnosticsDecodingError naming the first missing or mistyped key. diagnosticsJSONText is the
 * shared text form: two-space indentation, non-ASCII characters kept as they are, and invalid
 * UTF-8 replaced with U+FFFD instead of throwing.
 */
#include "app/diagnostics/diagnostics_records.h"

#include "platform/bounded_json.h"
#include "shared/enum_names.h"
#include "shared/protocol_coding.h"

namespace velunor {
namespace {

using json = nlohmann::json;

// The row order is also the order allDiagnosticsArtifactNames returns. Adding a row means also
// changing the 11 in that function's return type, or the build fails.
constexpr auto kArtifactFiles = std::to_array<EnumNameRow<DiagnosticsArtifactName>>({
    {DiagnosticsArtifactName::readme, "README.txt"},
    {DiagnosticsArtifactName::summary, "summary.txt"},
    {DiagnosticsArtifactName::appState, "app-state.json"},
    {DiagnosticsArtifactName::cameraTargets, "camera-targets.txt"},
    {DiagnosticsArtifactName::helperStatus, "helper-status.txt"},
    {DiagnosticsArtifactName::helperLog, "helper.log"},
    {DiagnosticsArtifactName::launchdHelper, "launchd-helper.txt"},
    {DiagnosticsArtifactName::launchdDisabled, "launchd-disabled.txt"},
    {DiagnosticsArtifactName::cameraProcesses, "camera-processes.txt"},
    {DiagnosticsArtifactName::systemLog, "system.log"},
    {DiagnosticsArtifactName::manifest, "manifest.json"},
});
static_assert(coversEveryEnumerator(kArtifactFiles),
              "kArtifactFiles needs one row per DiagnosticsArtifactName, in case order");

constexpr auto kOutcomes = std::to_array<EnumNameRow<DiagnosticsCollectionOutcome>>({
    {DiagnosticsCollectionOutcome::succeeded, "succeeded"},
    {DiagnosticsCollectionOutcome::unavailable, "unavailable"},
    {DiagnosticsCollectionOutcome::timedOut, "timedOut"},
    {DiagnosticsCollectionOutcome::failed, "failed"},
});
static_assert(coversEveryEnumerator(kOutcomes),
              "kOutcomes needs one row per DiagnosticsCollectionOutcome, in case order");

// Strict reading: every key present, every value of its type.
class Fields {
public:
    // Rejects anything but an object up front, so every later lookup can assume keys.
    explicit Fields(const json& object) : object_(object) {
        if (!object_.is_object()) throw DiagnosticsDecodingError("manifest: expected an object");
    }
    const json& at(const char* key) const {
        const auto found = object_.find(key);
        if (found == object_.end()) throw DiagnosticsDecodingError(std::string("manifest: missing \"") + key + "\"");
        return *found;
    }
    std::string string(const char* key) const {
        const json& value = at(key);
        if (!value.is_string()) throw DiagnosticsDecodingError(std::string("manifest: \"") + key + "\" is not text");
        return value.get<std::string>();
    }
    // Accepts only integral JSON numbers: 3.0 or "3" throws.
    int64_t integer(const char* key) const {
        const json& value = at(key);
        if (!value.is_number_integer())
            throw DiagnosticsDecodingError(std::string("manifest: \"") + key + "\" is not an integer");
        return value.get<int64_t>();
    }

private:
    // A reference to the parsed value: a Fields must not outlive the json it was built from.
    const json& object_;
};

// The name is kept as plain text and not checked against the artifact names. The outcome must be
// one of kOutcomes' names, or decoding stops with an error.
DiagnosticsManifestEntry entryFromJSON(const json& value) {
    const Fields fields(value);
    DiagnosticsManifestEntry entry;
    entry.name = fields.string("name");
    entry.byteCount = fields.integer("byteCount");
    entry.durationMilliseconds = fields.integer("durationMilliseconds");
    const std::string outcome = fields.string("outcome");
    const auto parsed = diagnosticsCollectionOutcomeFromString(outcome);
    if (!parsed) throw DiagnosticsDecodingError("manifest: unknown outcome \"" + outcome + "\"");
    entry.outcome = *parsed;
    return entry;
}

}  // namespace

// Built once on first use, and later calls return the same array.
const std::array<DiagnosticsArtifactName, 11>& allDiagnosticsArtifactNames() {
    static const auto names = [] {
        std::array<DiagnosticsArtifactName, kArtifactFiles.size()> list{};
        for (size_t i = 0; i < list.size(); ++i) list[i] = kArtifactFiles[i].first;
        return list;
    }();
    return names;
}

std::string fileName(DiagnosticsArtifactName name) { return enumName(kArtifactFiles, name); }

std::optional<DiagnosticsArtifactName> diagnosticsArtifactNamed(std::string_view fileName) {
    return enumNamed(kArtifactFiles, fileName);
}

std::string toString(DiagnosticsCollectionOutcome outcome) { return enumName(kOutcomes, outcome); }

std::optional<DiagnosticsCollectionOutcome> diagnosticsCollectionOutcomeFromString(std::string_view text) {
    return enumNamed(kOutcomes, text);
}

// what() is the same sentence for every kind. The kind and the specific detail travel separately,
// for callers that need them.
DiagnosticsExportError::DiagnosticsExportError(Kind kind, std::string detail)
    : std::runtime_error(errorDescription()), kind_(kind), detail_(std::move(detail)) {}

const std::string& DiagnosticsExportError::errorDescription() {
    static const std::string sentence = "The diagnostics report could not be created.";
    return sentence;
}

// The two optional fields are left out entirely when absent rather than written as null.
json toJSON(const DiagnosticsAppSnapshot& snapshot) {
    json object = json::object();
    object["protectionPresentationState"] = snapshot.protectionPresentationState;
    object["protectionServiceDiagnostic"] = snapshot.protectionServiceDiagnostic;
    object["helperInstalled"] = snapshot.helperInstalled;
    object["helperCurrent"] = snapshot.helperCurrent;
    object["helperSourceBinaryAvailable"] = snapshot.helperSourceBinaryAvailable;
    object["helperPlistInstalled"] = snapshot.helperPlistInstalled;
    object["launchdLoaded"] = snapshot.launchdLoaded;
    object["launchdDisabled"] = snapshot.launchdDisabled;
    object["helperReachable"] = snapshot.helperReachable;
    if (snapshot.helperReportedVersion) object["helperReportedVersion"] = *snapshot.helperReportedVersion;
    object["holdMode"] = snapshot.holdMode;
    object["heldTargets"] = snapshot.heldTargets;
    object["microphoneMuted"] = snapshot.microphoneMuted;
    object["setupState"] = snapshot.setupState;
    if (snapshot.lastSuccessfulHelperContactAt)
        object["lastSuccessfulHelperContactAt"] = formatISO8601(*snapshot.lastSuccessfulHelperContactAt);
    object["transientMessage"] = snapshot.transientMessage;
    return object;
}

// nlohmann::json objects keep their keys sorted, so the written manifest lists its keys
// alphabetically, not in the order given here. Each outcome is written by its name from kOutcomes.
json toJSON(const DiagnosticsManifest& manifest) {
    json artifacts = json::array();
    for (const auto& entry : manifest.artifacts) {
        artifacts.push_back({{"name", entry.name},
                             {"byteCount", entry.byteCount},
                             {"durationMilliseconds", entry.durationMilliseconds},
                             {"outcome", toString(entry.outcome)}});
    }
    return {{"schemaVersion", manifest.schemaVersion}, {"collectedAt", formatISO8601(manifest.collectedAt)},
            {"appVersion", manifest.appVersion},       {"appBuild", manifest.appBuild},
            {"macOSVersion", manifest.macOSVersion},   {"macOSBuild", manifest.macOSBuild},
            {"hardwareModel", manifest.hardwareModel}, {"architecture", manifest.architecture},
            {"artifacts", std::move(artifacts)}};
}

// Reads the same keys toJSON writes. Keys it does not ask for are ignored, but a missing or
// mistyped one throws.
DiagnosticsManifest diagnosticsManifestFromJSON(const json& value) {
    const Fields fields(value);
    DiagnosticsManifest manifest;
    manifest.schemaVersion = fields.integer("schemaVersion");
    const std::string collectedAt = fields.string("collectedAt");
    const auto date = parseISO8601(collectedAt);
    // Only a date that parseISO8601 accepts is taken, matching what toJSON writes through
    // formatISO8601.
    if (!date) throw DiagnosticsDecodingError("manifest: \"collectedAt\" is not an ISO 8601 date");
    manifest.collectedAt = *date;
    manifest.appVersion = fields.string("appVersion");
    manifest.appBuild = fields.string("appBuild");
    manifest.macOSVersion = fields.string("macOSVersion");
    manifest.macOSBuild = fields.string("macOSBuild");
    manifest.hardwareModel = fields.string("hardwareModel");
    manifest.architecture = fields.string("architecture");
    const json& artifacts = fields.at("artifacts");
    if (!artifacts.is_array()) throw DiagnosticsDecodingError("manifest: \"artifacts\" is not an array");
    // Entries are decoded in order, and the first bad one throws, so a partly decoded manifest
    // never escapes.
    for (const auto& entry : artifacts) manifest.artifacts.push_back(entryFromJSON(entry));
    return manifest;
}

std::string diagnosticsJSONText(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

DiagnosticsManifest decodeDiagnosticsManifest(std::string_view text) {
    // Depth is checked before validity, so a too-deeply nested document gets its own description
    // instead of the generic "not JSON".
    const auto parsed = platform::parseBoundedJSON(text);
    if (parsed.failure == platform::BoundedJSON::Failure::tooDeep)
        throw DiagnosticsDecodingError("manifest: " + platform::tooDeepJSONDescription());
    if (!parsed.value) throw DiagnosticsDecodingError("manifest: not JSON");
    return diagnosticsManifestFromJSON(*parsed.value);
}

}  // namespace velunor
