// The archive's JSON: the app state's keys, the manifest's round trip and its strict decoding.
#include "app/diagnostics/diagnostics_records.h"

#include <gtest/gtest.h>

#include <chrono>

namespace velunor {
namespace {

using json = nlohmann::json;
using namespace std::chrono;

Date utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

DiagnosticsAppSnapshot sampleSnapshot() {
    DiagnosticsAppSnapshot snapshot;
    snapshot.protectionPresentationState = "activeProtection";
    snapshot.protectionServiceDiagnostic = "ready";
    snapshot.holdMode = "holding";
    snapshot.heldTargets = {"system:com.apple.cameracaptured:none"};
    snapshot.setupState = "ready";
    snapshot.transientMessage = "Camera privacy on.";
    for (int i = 0; i < 500; ++i) snapshot.detection.notes.push_back("note " + std::to_string(i));
    return snapshot;
}

DiagnosticsManifest sampleManifest() {
    DiagnosticsManifest manifest;
    manifest.collectedAt = utc(2025, 1, 31, 9, 15, 2);
    manifest.appVersion = "1.0.9";
    manifest.appBuild = "109";
    manifest.macOSVersion = "Debian GNU/Linux 12 (bookworm)";
    manifest.macOSBuild = "6.1.0-18-amd64";
    manifest.hardwareModel = "";
    manifest.architecture = "x86_64";
    manifest.artifacts = {{"README.txt", 700, 0, DiagnosticsCollectionOutcome::succeeded},
                          {"helper.log", 12, 3, DiagnosticsCollectionOutcome::unavailable},
                          {"system.log", 0, 12001, DiagnosticsCollectionOutcome::timedOut},
                          {"launchd-helper.txt", 40, 5, DiagnosticsCollectionOutcome::failed}};
    return manifest;
}

TEST(DiagnosticsRecordsTest, ArtifactNamesAreTheReportsFileNamesInOrder) {
    std::vector<std::string> names;
    for (auto name : allDiagnosticsArtifactNames()) names.push_back(fileName(name));
    EXPECT_EQ(names,
              (std::vector<std::string>{"README.txt", "summary.txt", "app-state.json", "camera-targets.txt",
                                        "helper-status.txt", "helper.log", "launchd-helper.txt", "launchd-disabled.txt",
                                        "camera-processes.txt", "system.log", "manifest.json"}));
    EXPECT_EQ(diagnosticsArtifactNamed("system.log"), DiagnosticsArtifactName::systemLog);
}

TEST(DiagnosticsRecordsTest, TheAppStateCarriesEveryFieldButTheDetection) {
    auto snapshot = sampleSnapshot();
    json value = toJSON(snapshot);
    EXPECT_EQ(value.size(), 14u);
    EXPECT_FALSE(value.contains("detection"));
    EXPECT_FALSE(value.contains("helperReportedVersion"));
    EXPECT_EQ(value["heldTargets"], json::array({"system:com.apple.cameracaptured:none"}));

    snapshot.helperReportedVersion = "1.0.9";
    snapshot.lastSuccessfulHelperContactAt = utc(2025, 1, 31, 9, 15, 2);
    value = toJSON(snapshot);
    EXPECT_EQ(value.size(), 16u);
    EXPECT_EQ(value["lastSuccessfulHelperContactAt"], "2025-01-31T09:15:02Z");
    EXPECT_EQ(diagnosticsJSONText(value).find("note 1"), std::string::npos);
}

TEST(DiagnosticsRecordsTest, AManifestReadsBackAsItWasWritten) {
    const auto manifest = sampleManifest();
    const std::string text = diagnosticsJSONText(toJSON(manifest));
    EXPECT_EQ(decodeDiagnosticsManifest(text), manifest);

    // Sorted keys, pretty-printed.
    const std::vector<std::string> order = {"appBuild",   "appVersion",   "architecture",
                                            "artifacts",  "collectedAt",  "hardwareModel",
                                            "macOSBuild", "macOSVersion", "schemaVersion"};
    size_t at = 0;
    for (const auto& key : order) {
        const auto found = text.find("\"" + key + "\"", at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
    }
    EXPECT_NE(text.find("\n  \"appBuild\": \"109\""), std::string::npos);
}

TEST(DiagnosticsRecordsTest, AManifestThatDoesNotFitFailsToDecode) {
    const json good = toJSON(sampleManifest());
    const struct {
        const char* name;
        std::function<void(json&)> change;
    } cases[] = {
        {"unknown outcome", [](json& m) { m["artifacts"][1]["outcome"] = "skipped"; }},
        {"missing key", [](json& m) { m.erase("hardwareModel"); }},
        {"missing entry key", [](json& m) { m["artifacts"][0].erase("byteCount"); }},
        {"text for a number", [](json& m) { m["schemaVersion"] = "1"; }},
        {"date with a fraction", [](json& m) { m["collectedAt"] = "2025-01-31T09:15:02.5Z"; }},
        {"artifacts not a list", [](json& m) { m["artifacts"] = json::object(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json changed = good;
        c.change(changed);
        EXPECT_THROW(decodeDiagnosticsManifest(diagnosticsJSONText(changed)), DiagnosticsDecodingError);
    }
    EXPECT_THROW(decodeDiagnosticsManifest("not json"), DiagnosticsDecodingError);
    try {
        decodeDiagnosticsManifest(std::string(1 << 20, '['));
        ADD_FAILURE() << "decoded";
    } catch (const DiagnosticsDecodingError& error) {
        EXPECT_STREQ(error.what(), "manifest: arrays and objects nested more than 64 levels deep");
    }
}

TEST(DiagnosticsRecordsTest, EveryExportErrorSaysTheSameSentence) {
    for (const auto& error : {DiagnosticsExportError(DiagnosticsExportError::Kind::packagingFailed, ""),
                              DiagnosticsExportError(DiagnosticsExportError::Kind::packagingFailed, "zip: no space"),
                              DiagnosticsExportError(DiagnosticsExportError::Kind::exportInProgress, "busy")}) {
        EXPECT_STREQ(error.what(), "The diagnostics report could not be created.");
    }
}

}  // namespace
}  // namespace velunor
