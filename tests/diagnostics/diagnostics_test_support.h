// Shared by the diagnostics tests: a private scratch directory, file helpers, fakes of the runner,
// the collector and the archiver, and a way to run a task to its end on hand-driven executors.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/async/executor.h"
#include "app/async/task.h"
#include "app/diagnostics/diagnostics_collector.h"
#include "app/diagnostics/diagnostics_exporter.h"
#include "app/diagnostics/diagnostics_process_runner.h"
#include "platform/desktop/directory_archiver.h"
#include "tests/support/root_requirement.h"

namespace velunor::testing {

namespace fs = std::filesystem;

// A directory of this test's own, removed with everything in it.
class ScratchDirectory {
public:
    ScratchDirectory() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && base[0] == '/' ? base : "/tmp") + "/velunor-diagnostics-test-XXXXXX";
        path_ = ::mkdtemp(pattern.data());
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writeFile(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline mode_t modeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Answers each executable path with a canned result and records the runs.
class FakeProcessRunner final : public DiagnosticsProcessRunning {
public:
    struct Run {
        fs::path executable;
        std::vector<std::string> arguments;
        double timeout;
        int64_t outputLimit;
    };

    DiagnosticsProcessResult run(const fs::path& executableURL, const std::vector<std::string>& arguments,
                                 double timeout, int64_t outputLimit) const override {
        std::lock_guard lock(mutex_);
        runs_.push_back({executableURL, arguments, timeout, outputLimit});
        const auto found = results_.find(executableURL.string());
        if (found != results_.end()) return found->second;
        DiagnosticsProcessResult missing;
        missing.stderr = "Failed to launch " + executableURL.string() + ": No such file or directory";
        return missing;
    }

    void answer(const std::string& executable, DiagnosticsProcessResult result) { results_[executable] = result; }
    std::vector<Run> runs() const {
        std::lock_guard lock(mutex_);
        return runs_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, DiagnosticsProcessResult> results_;
    mutable std::vector<Run> runs_;
};

// Hands back a fixed collection, or waits until the test lets it go on.
class FakeCollector final : public DiagnosticsCollecting {
public:
    explicit FakeCollector(DiagnosticsCollection collection) : collection_(std::move(collection)) {}

    async::Task<DiagnosticsCollection> collect(DiagnosticsAppSnapshot snapshot, Date collectedAt) const override {
        lastSnapshot = snapshot;
        DiagnosticsCollection collection = collection_;
        collection.collectedAt = collectedAt;
        if (holds) {
            auto hold = [this](async::Resumer<void> resume) { held.emplace(resume); };
            co_await async::awaitCallback<void>(hold);
        }
        co_return collection;
    }

    // Lets a held collection finish.
    void release() const {
        if (held) held->resume();
        held.reset();
    }

    bool holds = false;
    mutable std::optional<async::Resumer<void>> held;
    mutable std::optional<DiagnosticsAppSnapshot> lastSnapshot;

private:
    DiagnosticsCollection collection_;
};

// Fails with a message, or packs by writing a marker file with the mode a careless archiver leaves.
// Keeps what it was given to pack: each file's mode and content, and the directories' modes.
class FakeArchiver final : public platform::DirectoryArchiver {
public:
    struct PackedFile {
        mode_t mode;
        std::string content;
    };

    platform::ArchiveOutcome archiveDirectory(const fs::path& directory, const fs::path& zipFile) const override {
        calls.push_back(directory);
        packed.clear();
        for (const auto& entry : fs::directory_iterator(directory))
            packed[entry.path().filename().string()] = {modeOf(entry.path()), readFile(entry.path())};
        directoryModes = {modeOf(directory), modeOf(directory.parent_path()),
                          modeOf(directory.parent_path().parent_path())};
        if (!failure.empty()) return {false, failure};
        writeFile(zipFile, "zip of " + directory.string());
        ::chmod(zipFile.c_str(), 0644);
        return {true, {}};
    }

    std::string failure;
    mutable std::vector<fs::path> calls;
    mutable std::map<std::string, PackedFile> packed;
    // The report directory, the export directory and the temporary root.
    mutable std::vector<mode_t> directoryModes;
};

// Runs the task on `main`, running `work` too, until it has ended; rethrows what it threw.
template <typename T>
T runToEnd(async::Task<T> task, async::ManualExecutor& main, async::ManualExecutor& work) {
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
    auto body = [](async::Task<T> task, std::optional<T>& value, std::exception_ptr& failure,
                   bool& done) -> async::Task<void> {
        try {
            value.emplace(co_await std::move(task));
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    };
    async::spawn(main, body(std::move(task), value, failure, done));
    while (!done && (main.runUntilIdle() + work.runUntilIdle()) > 0) {}
    if (!done) throw std::runtime_error("the task did not end");
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
}

// An exporter whose exports end when the test says so.
class HandDrivenExporter final : public DiagnosticsExporting {
public:
    async::Task<DiagnosticsExportResult> exportReport(DiagnosticsAppSnapshot snapshot,
                                                      std::filesystem::path destination,
                                                      DiagnosticsExportObserver observer) const override {
        ++calls;
        snapshots.push_back(std::move(snapshot));
        destinations.push_back(destination);
        observers.push_back(std::move(observer));
        auto wait = [this](async::Resumer<DiagnosticsExportResult> resume) { pending.emplace(resume); };
        co_return co_await async::awaitCallback<DiagnosticsExportResult>(wait);
    }

    void succeed(DiagnosticsExportResult result) const {
        auto resume = *pending;
        pending.reset();
        resume.resume(std::move(result));
    }
    void fail(std::exception_ptr error) const {
        auto resume = *pending;
        pending.reset();
        resume.fail(std::move(error));
    }

    mutable int calls = 0;
    mutable std::vector<DiagnosticsAppSnapshot> snapshots;
    mutable std::vector<std::filesystem::path> destinations;
    mutable std::vector<DiagnosticsExportObserver> observers;
    mutable std::optional<async::Resumer<DiagnosticsExportResult>> pending;
};

}  // namespace velunor::testing
