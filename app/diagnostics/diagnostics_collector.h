// Gathers the raw texts of a diagnostics report: three texts and a JSON document made from the
// application's state, a bounded tail of the daemon's log, the output of four system commands, and a
// few facts about the machine and the application. It writes and redacts nothing; every source is
// collected on its own, and a source that fails becomes an artifact that says why.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/executor.h"
#include "app/async/task.h"
#include "app/diagnostics/diagnostics_process_runner.h"
#include "app/diagnostics/diagnostics_records.h"
#include "platform/desktop/journal_log.h"

namespace velunor {

class DiagnosticsCollecting {
public:
    virtual ~DiagnosticsCollecting() = default;
    // Never fails. The blocking work runs on a work executor, never on the awaiting task's.
    virtual async::Task<DiagnosticsCollection> collect(DiagnosticsAppSnapshot snapshot, Date collectedAt) const = 0;
};

// Which journal entries the system log extract keeps: the application's and the camera services'
// own entries, and the service manager's entries that mention them.
struct DiagnosticsLogPredicate {
    std::vector<std::string> processNames;                // equal, letter case included
    std::vector<std::string> processPatterns;             // ICU expressions matching the whole name, any case
    std::vector<std::string> processFragments;            // contained in the name, any case
    std::vector<std::string> supervisorNames;             // the service manager's process names
    std::vector<std::string> supervisorMessageFragments;  // contained in its message, any case

    static const DiagnosticsLogPredicate& standard();
};

// The last maxLines lines (a final line feed leaves an empty last line, which counts), cut to the
// last maxBytes bytes when longer, then starting at a whole line and a whole character.
std::string tailText(std::string_view text, size_t maxLines, size_t maxBytes);

class DiagnosticsCollector final : public DiagnosticsCollecting {
public:
    // Reads the daemon's log; throws std::system_error when it cannot. Called on a work thread.
    using HelperLogReader = std::function<std::string(const std::filesystem::path&)>;
    using SystemInfoProvider = std::function<DiagnosticsSystemInfo()>;

    // What the collector reads about the installed service, and the commands it runs.
    struct Sources {
        std::string launchdLabel;
        std::filesystem::path helperLogPath;
        std::vector<DiagnosticsCommandDefinition> commands;

        // This process's configuration and diagnosticsCommands().
        static Sources current();
    };

    static constexpr size_t helperLogMaxLines = 2000;
    static constexpr size_t helperLogMaxBytes = 2097152;

    DiagnosticsCollector(std::shared_ptr<const DiagnosticsProcessRunning> processRunner,
                         HelperLogReader helperLogReader, SystemInfoProvider systemInfoProvider, async::Executor& work,
                         Sources sources = Sources::current());

    async::Task<DiagnosticsCollection> collect(DiagnosticsAppSnapshot snapshot, Date collectedAt) const override;
    // The same, on the calling thread.
    DiagnosticsCollection collectNow(const DiagnosticsAppSnapshot& snapshot, Date collectedAt) const;

    DiagnosticsArtifact collectHelperLog() const;
    DiagnosticsArtifact collectCommandArtifact(const DiagnosticsCommandDefinition& definition) const;

    // The four commands, in report order: the service's launchd job, launchd's disabled list, the
    // process list and the system journal of the last 15 minutes.
    static std::vector<DiagnosticsCommandDefinition> makeDiagnosticsCommands(const std::string& launchdLabel,
                                                                             const std::string& launchctlPath);
    // This process's table, built once on first use.
    static const std::vector<DiagnosticsCommandDefinition>& diagnosticsCommands();

    static std::string renderSummary(const DiagnosticsAppSnapshot& snapshot);
    // The snapshot's JSON, or nothing when it cannot be encoded.
    static std::optional<std::string> encodeAppState(const DiagnosticsAppSnapshot& snapshot);
    // The app-state artifact of an encoding: a snapshot that could not be written is reported as
    // a failed source, not as a success.
    static DiagnosticsArtifact appStateArtifact(const std::optional<std::string>& encoded);
    static std::string renderCameraTargets(const DetectionResult& detection);
    static std::string describeTarget(const TargetService& target);
    static std::string renderHelperStatus(const DiagnosticsAppSnapshot& snapshot, Date collectedAt);
    static std::string filterCameraProcesses(std::string_view processList);
    static std::string filterLaunchdDisabled(std::string_view output, const std::string& launchdLabel);
    // The journal output's entries that the predicate keeps, oldest first, one compact line each.
    static std::string filterSystemLog(std::string_view journalOutput,
                                       const DiagnosticsLogPredicate& predicate = DiagnosticsLogPredicate::standard());

    // The last helperLogMaxBytes + 1 bytes of the file, decoded with U+FFFD for bad bytes: all that
    // tailText can keep of it, so that a huge log is never read whole.
    static std::string readHelperLog(const std::filesystem::path& file);
    static DiagnosticsSystemInfo currentSystemInfo();

private:
    std::shared_ptr<const DiagnosticsProcessRunning> processRunner_;
    HelperLogReader helperLogReader_;
    SystemInfoProvider systemInfoProvider_;
    async::Executor* work_;
    Sources sources_;
};

}  // namespace velunor
