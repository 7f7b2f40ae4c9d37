// One export with the real runner, collector, redactor and archiver into a folder, read back with
// unzip: the report's files are all there, every JSON file parses, and neither the login name nor
// a planted secret is in it.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>

#include "app/diagnostics/diagnostics_export_controller.h"
#include "app/diagnostics/diagnostics_exporter.h"
#include "tests/diagnostics/diagnostics_test_support.h"

namespace velunor {
namespace {

using testing::ScratchDirectory;
using testing::writeFile;
namespace fs = std::filesystem;

// A marker placed in a URL query in both the helper log and the app snapshot; finding it in any
// unpacked file would mean that query was not stripped.
const std::string kSecret = "PLANTED-SECRET-7f3a";

// Backslash-escapes every regex metacharacter so the login name is matched literally; for example
// "a.b" becomes "a\.b", which no longer matches "axb".
std::string regexEscaped(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// Runs the system unzip through the production runner with a 30-second limit and a 64 MiB output
// cap (64 << 20 = 67108864 bytes), so listings and extracted files come back whole.
DiagnosticsProcessResult unzip(const std::vector<std::string>& arguments) {
    return DiagnosticsProcessRunner().run("/usr/bin/unzip", arguments, 30.0, 64 << 20);
}

TEST(DiagnosticsExportIntegrationTest, TheArchiveOpensHoldsTheReportAndKeepsTheUsersSecrets) {
    // Outside CI a missing unzip only skips the test; with CI set the same absence is reported as
    // a failure.
    if (!fs::exists("/usr/bin/unzip")) {
        // The build installs it from scripts/deps.txt, so CI always has it.
        if (std::getenv("CI") != nullptr) FAIL() << "unzip is not installed";
        GTEST_SKIP() << "unzip is not installed";
    }
    ScratchDirectory scratch;
    const auto redactor = DiagnosticsRedactor::forCurrentUser();
    const std::string login = redactor.username();
    // An empty login would turn the whole-word regex below into a pattern that matches nearly any
    // text, so the check would mean nothing.
    ASSERT_FALSE(login.empty());

    const auto helperLog = scratch.path() / "velunor-helper.log";
    // The log mixes a line that must survive unchanged, the login and home path that must be
    // replaced, and a URL whose query carries the secret.
    writeFile(helperLog,
              "helper started pid=1 machService=app.velunor.helper\n"
              "client " +
                  login + " connected from " + redactor.homeDirectory() +
                  "/Velunor.app\n"
                  "fetched https://updates.example.com/feed?key=" +
                  kSecret + "\n");
    DiagnosticsAppSnapshot snapshot;
    snapshot.protectionPresentationState = "ready";
    snapshot.protectionServiceDiagnostic = "ready";
    snapshot.holdMode = "idle";
    snapshot.setupState = "ready";
    // The snapshot carries the login and the secret too, so app-state.json is checked as well as
    // helper.log.
    snapshot.transientMessage = "Signed in as " + login + " via https://auth.example.com/cb?code=" + kSecret;

    const auto runner = std::make_shared<DiagnosticsProcessRunner>();
    async::ManualExecutor main, work;
    // Every source stays real except the helper log, which is pointed at the file planted above.
    auto sources = DiagnosticsCollector::Sources::current();
    sources.helperLogPath = helperLog;
    const auto collector = std::make_shared<DiagnosticsCollector>(
        runner, DiagnosticsCollector::readHelperLog, DiagnosticsCollector::currentSystemInfo, work, sources);
    const auto exporter = std::make_shared<DiagnosticsExporter>(
        collector, redactor, std::make_shared<platform::LibzipDirectoryArchiver>(),
        scratch.path() / "runtime" / "Velunor-Diagnostics", work);
    fs::create_directories(scratch.path() / "out");
    const auto destination = scratch.path() / "out" / archiveFileName(std::chrono::system_clock::now());

    // runToEnd drives the task on both executors; the empty observer asks for neither progress nor
    // cancellation.
    const auto result = testing::runToEnd(exporter->exportReport(snapshot, destination, {}), main, work);
    EXPECT_EQ(result.destinationURL, destination);

    // "-t" checks every entry of the archive, and "-Z1" prints the entry names one per line.
    const auto check = unzip({"-t", destination.string()});
    EXPECT_EQ(check.terminationStatus, 0) << check.stdout << check.stderr;
    const auto listing = unzip({"-Z1", destination.string()});
    ASSERT_EQ(listing.terminationStatus, 0) << listing.stderr;
    std::vector<std::string> names;
    std::istringstream lines(listing.stdout);
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    // Sorted so the comparison does not depend on the order in which the archive stores its
    // entries.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"README.txt", "app-state.json", "camera-processes.txt", "camera-targets.txt",
                                        "helper-status.txt", "helper.log", "launchd-disabled.txt", "launchd-helper.txt",
                                        "manifest.json", "summary.txt", "system.log"}));

    // Matches the login only as a whole word, bounded by a non-word character or the text's ends,
    // so a longer word that contains it does not count.
    const std::regex loginWord("(^|[^[:alnum:]_])" + regexEscaped(login) + "($|[^[:alnum:]_])");
    for (const auto& name : names) {
        const auto file = unzip({"-p", destination.string(), name});
        ASSERT_EQ(file.terminationStatus, 0) << name;
        EXPECT_FALSE(std::regex_search(file.stdout, loginWord)) << name << ":\n" << file.stdout;
        EXPECT_EQ(file.stdout.find(kSecret), std::string::npos) << name;
        if (name.ends_with(".json")) {
            EXPECT_TRUE(nlohmann::json::accept(file.stdout)) << name << ":\n" << file.stdout;
        }
        if (name == "helper.log") {
            EXPECT_NE(file.stdout.find("helper started pid=1"), std::string::npos);
            // The feed URL must remain, with its query gone and the line ending right after the
            // path.
            EXPECT_NE(file.stdout.find("https://updates.example.com/feed\n"), std::string::npos);
        }
    }
    const auto manifest = decodeDiagnosticsManifest(unzip({"-p", destination.string(), "manifest.json"}).stdout);
    // The manifest counts all eleven files listed above, itself included.
    EXPECT_EQ(manifest.artifacts.size(), 11u);
    EXPECT_FALSE(manifest.architecture.empty());
    // After success the export's working directory under the temporary root is gone.
    EXPECT_FALSE(fs::exists(scratch.path() / "runtime" / "Velunor-Diagnostics"));
}

}  // namespace
}  // namespace velunor
