// The exporter over a fake collector and archiver: the report it writes, redaction, the manifest's
// sizes, placing the archive under any name its folder accepts, cleaning up after success, failure
// and cancellation (and after an export that was killed), progress, the private temporary root and
// one export at a time.
#include "app/diagnostics/diagnostics_exporter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>

#include "tests/diagnostics/diagnostics_test_support.h"

namespace velunor {
namespace {

using testing::FakeArchiver;
using testing::FakeCollector;
using testing::modeOf;
using testing::readFile;
using testing::ScratchDirectory;
using testing::writeFile;
namespace fs = std::filesystem;
using A = DiagnosticsArtifactName;
using O = DiagnosticsCollectionOutcome;

// A fixed collection time, 1738314902 seconds after the epoch, handed to the exporter as its clock
// so the manifest's collectedAt can be compared exactly.
const Date kCollectedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1738314902));

DiagnosticsCollection sampleCollection() {
    DiagnosticsCollection collection;
    collection.systemInfo = {"1.0.9", "109", "Debian GNU/Linux 12", "6.1.0-18-amd64", "", "x86_64"};
    collection.artifacts = {
        {A::summary, "Current message: saved by bob to /home/bob/Desktop", 0, O::succeeded},
        {A::appState, "{\n  \"transientMessage\": \"see https://x.test/a?token=s3cret\"\n}", 0, O::succeeded},
        {A::cameraTargets, "selected camera: none", 0, O::succeeded},
        {A::helperStatus, "hold mode: idle", 0, O::succeeded},
        {A::helperLog, "Helper log unavailable: cannot read /var/log/velunor-helper.log: Permission denied", 2,
         O::unavailable},
        {A::launchdHelper, "state = running\nprogram = /home/bob/Velunor.app/x", 11, O::succeeded},
        {A::launchdDisabled, "No disabled entry for app.velunor.helper.", 9, O::succeeded},
        {A::cameraProcesses, "Command timed out after 2003 ms.", 2003, O::timedOut},
        {A::systemLog, "stderr: Failed to launch /usr/bin/journalctl: No such file or directory", 1, O::failed},
    };
    return collection;
}

class DiagnosticsExporterTest : public ::testing::Test {
public:
    // Builds an exporter for user bob at /home/bob over the fixture's archiver, root, work
    // executor and fixed clock; a collector passed in replaces the fixture's for that one export.
    DiagnosticsExporter exporter(std::shared_ptr<const DiagnosticsCollecting> collector = nullptr) {
        return DiagnosticsExporter(collector ? collector : this->collector, DiagnosticsRedactor("bob", "/home/bob"),
                                   archiver, root, work, [] { return kCollectedAt; });
    }

    // Exports an empty snapshot to the current destination with no observer, running both
    // executors until the task ends.
    DiagnosticsExportResult runExport(const DiagnosticsExporter& exporter) {
        return testing::runToEnd(exporter.exportReport(DiagnosticsAppSnapshot{}, destination, {}), main, work);
    }

    std::vector<std::string> namesIn(const fs::path& directory) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    ScratchDirectory scratch;
    fs::path root = scratch.path() / "runtime" / "Velunor-Diagnostics";
    // scratch is declared first, so it already exists when this initializer creates the output
    // folder that destination is built from.
    fs::path folder = [this] {
        fs::create_directories(scratch.path() / "out");
        return scratch.path() / "out";
    }();
    // Tests that need another name or place reassign this before exporting.
    fs::path destination = folder / "Velunor-Diagnostics-20250131-091502.zip";
    std::shared_ptr<FakeCollector> collector = std::make_shared<FakeCollector>(sampleCollection());
    std::shared_ptr<FakeArchiver> archiver = std::make_shared<FakeArchiver>();
    async::ManualExecutor main, work;
};

TEST_F(DiagnosticsExporterTest, PacksElevenPrivateRedactedFilesThatTheManifestCounts) {
    const auto result = runExport(exporter());

    EXPECT_EQ(result, (DiagnosticsExportResult{destination, 3}));
    ASSERT_EQ(archiver->calls.size(), 1u);
    std::vector<std::string> names;
    for (const auto& [name, file] : archiver->packed) {
        names.push_back(name);
        // Every packed file must be readable by its owner only, whatever the collector produced.
        EXPECT_EQ(file.mode, 0600u) << name;
        // Neither the login name nor the planted secret is left in any file.
        EXPECT_FALSE(std::regex_search(file.content, std::regex("\\bbob\\b"))) << name;
        EXPECT_EQ(file.content.find("s3cret"), std::string::npos) << name;
        if (name.ends_with(".json")) {
            EXPECT_TRUE(nlohmann::json::accept(file.content)) << name;
        }
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"README.txt", "app-state.json", "camera-processes.txt", "camera-targets.txt",
                                        "helper-status.txt", "helper.log", "launchd-disabled.txt", "launchd-helper.txt",
                                        "manifest.json", "summary.txt", "system.log"}));
    // One entry per directory the archiver was given, each of them private to the owner.
    EXPECT_EQ(archiver->directoryModes, (std::vector<mode_t>{0700, 0700, 0700}));
    EXPECT_EQ(archiver->packed["README.txt"].content, DiagnosticsExporter::readmeText());
    // A worked redaction: "bob" as a word becomes "<username>" and "/home/bob" becomes
    // "/Users/<user>", while the rest of the text is kept.
    EXPECT_EQ(archiver->packed["summary.txt"].content, "Current message: saved by <username> to /Users/<user>/Desktop");

    const auto manifest = decodeDiagnosticsManifest(archiver->packed["manifest.json"].content);
    EXPECT_EQ(manifest.schemaVersion, 1);
    EXPECT_EQ(manifest.collectedAt, kCollectedAt);
    EXPECT_EQ(manifest.macOSVersion, "Debian GNU/Linux 12");
    std::vector<std::string> listed;
    for (const auto& entry : manifest.artifacts) {
        listed.push_back(entry.name);
        EXPECT_EQ(entry.byteCount, static_cast<int64_t>(archiver->packed[entry.name].content.size())) << entry.name;
    }
    // The manifest lists files in collection order, README first and itself last, unlike the
    // sorted names above; its byte counts must match the packed content exactly.
    EXPECT_EQ(listed,
              (std::vector<std::string>{"README.txt", "summary.txt", "app-state.json", "camera-targets.txt",
                                        "helper-status.txt", "helper.log", "launchd-helper.txt", "launchd-disabled.txt",
                                        "camera-processes.txt", "system.log", "manifest.json"}));
    // Index 8 is camera-processes.txt, whose timed-out outcome and 2003 ms duration must pass from
    // the collection into the manifest unchanged.
    EXPECT_EQ(manifest.artifacts[8].outcome, O::timedOut);
    EXPECT_EQ(manifest.artifacts[8].durationMilliseconds, 2003);

    // The archive is in place and private although the archiver left its file readable by all;
    // no staging file remains beside it, and the emptied temporary root is gone.
    EXPECT_EQ(readFile(destination), "zip of " + archiver->calls[0].string());
    EXPECT_EQ(modeOf(destination), 0600u);
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{destination.filename().string()});
    EXPECT_FALSE(fs::exists(root));
    // Only the export's own root is removed; its parent stays.
    EXPECT_TRUE(fs::exists(root.parent_path()));
}

TEST_F(DiagnosticsExporterTest, AnExistingDestinationIsReplaced) {
    // A readable old file at the destination must be replaced, and the result must still end up
    // with mode 0600.
    writeFile(destination, "old archive");
    ::chmod(destination.c_str(), 0644);
    runExport(exporter());
    EXPECT_EQ(readFile(destination), "zip of " + archiver->calls[0].string());
    EXPECT_EQ(modeOf(destination), 0600u);
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{destination.filename().string()});
}

TEST_F(DiagnosticsExporterTest, AFailedExportLeavesNothingBehind) {
    // Each case sets up a failure, checks the error thrown, and says whether the destination is a
    // folder afterwards.
    const struct {
        const char* name;
        std::function<void(DiagnosticsExporterTest&)> arrange;
        std::function<void(const std::exception_ptr&)> check;
        bool destinationIsAFolder = false;
    } cases[] = {
        {"the archiver fails", [](DiagnosticsExporterTest& t) { t.archiver->failure = "zip: no space left"; },
         [](const std::exception_ptr& error) {
             // The exception is rethrown only to inspect its type and fields.
             try {
                 std::rethrow_exception(error);
             } catch (const DiagnosticsExportError& e) {
                 EXPECT_EQ(e.kind(), DiagnosticsExportError::Kind::packagingFailed);
                 EXPECT_EQ(e.detail(), "zip: no space left");
             } catch (...) {
                 ADD_FAILURE() << "not a packaging failure";
             }
         }},
        {"the destination is a folder", [](DiagnosticsExporterTest& t) { fs::create_directory(t.destination); },
         [](const std::exception_ptr& error) { EXPECT_THROW(std::rethrow_exception(error), std::system_error); }, true},
        {"the destination's folder is gone",
         [](DiagnosticsExporterTest& t) { t.destination = t.folder / "missing" / "report.zip"; },
         [](const std::exception_ptr& error) { EXPECT_THROW(std::rethrow_exception(error), std::system_error); }},
    };
    // Each case starts from an empty folder and a cleared archiver failure, because the previous
    // case may have changed the destination or left a failure set.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        destination = folder / "report.zip";
        archiver->failure.clear();
        c.arrange(*this);
        std::exception_ptr error;
        try {
            runExport(exporter());
        } catch (...) {
            error = std::current_exception();
        }
        ASSERT_TRUE(error);
        c.check(error);
        // No staging file beside the destination, no export directory, no temporary root.
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
        EXPECT_FALSE(fs::exists(root));
        // Only in the folder case is the destination a directory; elsewhere nothing at all may be
        // there.
        EXPECT_EQ(fs::is_directory(destination), c.destinationIsAFolder);
    }
}

TEST_F(DiagnosticsExporterTest, AnotherExportsFilesKeepTheRootAndARefusedRootFailsFirst) {
    // Something else in the root: it stays, and so does the root.
    fs::create_directories(root);
    ::chmod(root.c_str(), 0755);
    writeFile(root / ".other", "keep");
    runExport(exporter());
    EXPECT_EQ(readFile(root / ".other"), "keep");
    EXPECT_EQ(namesIn(root), std::vector<std::string>{".other"});
    EXPECT_EQ(modeOf(root), 0700u);

    // A root that is a link to another directory is refused before anything is written.
    fs::remove_all(root);
    fs::remove(destination);
    const auto elsewhere = scratch.path() / "elsewhere";
    fs::create_directory(elsewhere);
    // The root is replaced by a link to another directory, which the export must refuse.
    fs::create_directory_symlink(elsewhere, root);
    EXPECT_THROW(runExport(exporter()), std::system_error);
    // An empty target shows that nothing was written through the link.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::exists(destination));
}

TEST_F(DiagnosticsExporterTest, ARootOwnedByAnotherUserIsRefused) {
    // Giving the root to another owner needs superuser rights, which this test requires.
    VELUNOR_REQUIRE_ROOT();
    fs::create_directories(root);
    // Another user's ids, so the root is no longer the current user's.
    ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
    EXPECT_THROW(runExport(exporter()), std::system_error);
    // The refusal comes before any file is created in the foreign root.
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_FALSE(fs::exists(destination));
}

TEST_F(DiagnosticsExporterTest, OnlyOneExportRunsAtATimeInTheApplication) {
    // This collector does not finish until release() is called, which keeps the first export in
    // progress.
    auto held = std::make_shared<FakeCollector>(sampleCollection());
    held->holds = true;
    const auto first = exporter(held);
    std::optional<DiagnosticsExportResult> firstResult;
    // A coroutine that stores the result, so the first export can be spawned and left waiting
    // instead of run to its end.
    auto runFirst = [](const DiagnosticsExporter& exporter, fs::path destination,
                       std::optional<DiagnosticsExportResult>& result) -> async::Task<void> {
        auto exporting = exporter.exportReport(DiagnosticsAppSnapshot{}, destination, {});
        result = co_await std::move(exporting);
    };
    async::spawn(main, runFirst(first, destination, firstResult));
    // Runs main only until the first export reaches the held collector.
    main.runUntilIdle();
    ASSERT_TRUE(held->held.has_value());

    // A second exporter of the same application, while the first is collecting.
    try {
        // The second export comes from a different exporter object, so the one-at-a-time rule
        // holds across exporters, not just within one.
        runExport(exporter());
        ADD_FAILURE() << "a second export ran";
    } catch (const DiagnosticsExportError& error) {
        EXPECT_EQ(error.kind(), DiagnosticsExportError::Kind::exportInProgress);
    }
    EXPECT_TRUE(archiver->calls.empty());

    held->release();
    // Both executors are pumped until neither runs anything, because the first export's remaining
    // steps pass between them.
    while (main.runUntilIdle() + work.runUntilIdle() > 0) {}
    ASSERT_TRUE(firstResult.has_value());
    EXPECT_EQ(firstResult->destinationURL, destination);
    // Once it has ended, the next one runs.
    EXPECT_NO_THROW(runExport(exporter()));
}

TEST_F(DiagnosticsExporterTest, ANameAsLongAsTheFolderAcceptsCanBeChosen) {
    // _PC_NAME_MAX for the folder's file system; minus 4 leaves room for ".zip", so with a limit
    // of 255 the name is 251 x's plus ".zip", exactly 255 characters.
    const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    ASSERT_GT(longest, 4);
    destination = folder / (std::string(static_cast<size_t>(longest) - 4, 'x') + ".zip");
    EXPECT_EQ(runExport(exporter()).destinationURL, destination);
    EXPECT_EQ(readFile(destination), "zip of " + archiver->calls[0].string());
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{destination.filename().string()});
}

TEST_F(DiagnosticsExporterTest, WhatAKilledExportLeftIsRemovedByTheNextOneOnly) {
    fs::create_directories(root);
    // Sets both access and modification times to age seconds in the past, without following links,
    // so the entry looks unchanged for that long.
    const auto unchangedFor = [](const fs::path& path, std::chrono::seconds age) {
        const auto when = std::chrono::system_clock::now() - age;
        const auto since = when.time_since_epoch();
        const timespec times[2] = {
            {static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count()), 0},
            {static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count()), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    // An export directory as a killed export leaves it.
    const auto leftover = [&](const std::string& name, std::chrono::seconds age) {
        fs::create_directories(root / name / "report");
        writeFile(root / name / "report" / "summary.txt", "left");
        writeFile(root / name / "report.zip", "zip");
        unchangedFor(root / name, age);
        return root / name;
    };
    // Five seconds past leftoverAge, so the age test is passed with a margin.
    const auto old = std::chrono::seconds(DiagnosticsExporter::leftoverAge) + std::chrono::seconds(5);
    // Old, named as the exporter names them and unlocked: the only leftover the export may remove.
    leftover("0B9E1D4C-6F7A-4E25-9C1B-2D3E4F5A6B7C", old);
    leftover("1C2D3E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F", std::chrono::seconds(0));  // just made: may be starting
    const auto locked = leftover("2D3E4F5A-6B7C-4D8E-9F0A-1B2C3D4E5F6A", old);  // a running export's
    leftover("3e4f5a6b-7c8d-4e9f-8a1b-2c3d4e5f6a7b", old);                      // not a name it gives
    leftover("keep-me", old);
    // A regular file with an export-style name, which must be kept because it is not a directory.
    writeFile(root / "4F5A6B7C-8D9E-4F0A-9B1C-2D3E4F5A6B7C", "a file, not an export directory");
    unchangedFor(root / "4F5A6B7C-8D9E-4F0A-9B1C-2D3E4F5A6B7C", old);
    // The test holds an exclusive lock on the directory as a running export would; LOCK_NB makes
    // the test fail rather than wait if the lock is taken.
    const int lock = ::open(locked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

    runExport(exporter());
    ::close(lock);
    // Of all the entries, only the first old, unlocked leftover is gone.
    EXPECT_EQ(namesIn(root),
              (std::vector<std::string>{"1C2D3E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F", "2D3E4F5A-6B7C-4D8E-9F0A-1B2C3D4E5F6A",
                                        "3e4f5a6b-7c8d-4e9f-8a1b-2c3d4e5f6a7b", "4F5A6B7C-8D9E-4F0A-9B1C-2D3E4F5A6B7C",
                                        "keep-me"}));
    // The locked export's files are left untouched, not merely the directory itself.
    EXPECT_EQ(readFile(locked / "report" / "summary.txt"), "left");
}

TEST_F(DiagnosticsExporterTest, AKilledExportsStagingFileIsRemovedByTheNextExportIntoItsFolder) {
    // A staging name is a dot, an upper-case UUID and ".tmp"; only exactly that form, as a regular
    // file owned by the user, is removed.
    const std::string uuid = "0B9E1D4C-6F7A-4E25-9C1B-2D3E4F5A6B7C";
    const auto outside = scratch.path() / "outside.zip";
    writeFile(outside, "not ours to remove");
    const struct {
        const char* name;
        std::string entry;
        std::function<void(const fs::path&)> make;
        bool removed;
    } cases[] = {
        {"a killed export's archive", "." + uuid + ".tmp", [](const fs::path& p) { writeFile(p, "zip"); }, true},
        {"an empty one", ".1C2D3E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F.tmp", [](const fs::path& p) { writeFile(p, ""); },
         true},
        {"a lower-case UUID", ".3e4f5a6b-7c8d-4e9f-8a1b-2c3d4e5f6a7b.tmp", [](const fs::path& p) { writeFile(p, "x"); },
         false},
        {"without the dot", uuid + ".tmp", [](const fs::path& p) { writeFile(p, "x"); }, false},
        {"another suffix", "." + uuid + ".tmp.part", [](const fs::path& p) { writeFile(p, "x"); }, false},
        {"not a UUID", ".report.tmp", [](const fs::path& p) { writeFile(p, "x"); }, false},
        {"a link to a file elsewhere", ".2D3E4F5A-6B7C-4D8E-9F0A-1B2C3D4E5F6A.tmp",
         [&outside](const fs::path& p) { fs::create_symlink(outside, p); }, false},
        {"a directory", ".4F5A6B7C-8D9E-4F0A-9B1C-2D3E4F5A6B7C.tmp", [](const fs::path& p) { fs::create_directory(p); },
         false},
        {"a pipe", ".5A6B7C8D-9E0F-4A1B-8C2D-3E4F5A6B7C8D.tmp",
         [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
    };
    // All cases are made in the folder before one export runs over them together.
    for (const auto& c : cases) c.make(folder / c.entry);
    // Another export's, still running: it holds its staging file locked.
    const auto running = folder / ".6B7C8D9E-0F1A-4B2C-9D3E-4F5A6B7C8D9E.tmp";
    writeFile(running, "being moved");
    // A lock held on an entry with the staging form marks it as another export's, still running.
    const int lock = ::open(running.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

    runExport(exporter());
    ::close(lock);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // symlink_status counts a link itself, not its target, so a link that was kept shows up as
        // existing.
        EXPECT_EQ(fs::exists(fs::symlink_status(folder / c.entry)), !c.removed);
    }
    EXPECT_EQ(readFile(running), "being moved");
    // Neither the link's target nor the locked file was touched.
    EXPECT_EQ(readFile(outside), "not ours to remove");
    EXPECT_EQ(readFile(destination), "zip of " + archiver->calls[0].string());
}

TEST_F(DiagnosticsExporterTest, AnotherUsersStagingFileIsLeft) {
    VELUNOR_REQUIRE_ROOT();
    // A staging-form file given to another user must be left by the export.
    const auto foreign = folder / ".0B9E1D4C-6F7A-4E25-9C1B-2D3E4F5A6B7C.tmp";
    writeFile(foreign, "theirs");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    runExport(exporter());
    EXPECT_EQ(readFile(foreign), "theirs");
}

// Between the staging file's last write and the move, whoever may write into the destination's
// folder can put something else under the staging name. The move then places that, not the
// archive: the export fails, and removes neither what is at the destination nor what is at the
// staging name, which are not its own.
TEST_F(DiagnosticsExporterTest, ASwappedStagingFileIsNoSuccessAndNothingNotItsOwnIsRemoved) {
    // A file outside the folder whose contents must stay the same whatever a swap links to.
    const auto victim = scratch.path() / "passwd";
    const struct {
        const char* name;
        std::function<void(const fs::path& staging)> swap;
        std::function<void()> check;
    } cases[] = {
        {"a link to another file",
         [&](const fs::path& staging) {
             fs::remove(staging);
             fs::create_symlink(victim, staging);
         },
         [&] {
             EXPECT_TRUE(fs::is_symlink(destination));
             EXPECT_EQ(fs::read_symlink(destination), victim);
         }},
        {"another file",
         [&](const fs::path& staging) {
             writeFile(folder / "other", "someone else's");
             fs::rename(folder / "other", staging);
         },
         [&] { EXPECT_EQ(readFile(destination), "someone else's"); }},
        {"a link, and the archive kept aside under another name",
         [&](const fs::path& staging) {
             fs::rename(staging, folder / "kept");
             fs::create_symlink(victim, staging);
         },
         [&] {
             EXPECT_TRUE(fs::is_symlink(destination));
             EXPECT_EQ(readFile(folder / "kept"), "zip of " + archiver->calls.back().string());
             // Removed so the next case starts from a clean folder.
             fs::remove(folder / "kept");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case begins with no destination and with the victim's contents restored.
        fs::remove(destination);
        writeFile(victim, "root:x:0:0:root:/root:/bin/bash");
        auto swapping = exporter();
        std::optional<fs::path> swappedAt;
        // The hook receives the staging path just before the move and changes what is there.
        swapping.setBeforePlacing([&](const fs::path& staging) {
            swappedAt = staging;
            c.swap(staging);
        });
        try {
            runExport(swapping);
            ADD_FAILURE() << "reported success";
        } catch (const DiagnosticsExportError& error) {
            // The failure names the destination, so the user can see what now sits there.
            EXPECT_EQ(error.kind(), DiagnosticsExportError::Kind::notPlaced);
            EXPECT_NE(error.detail().find(destination.string()), std::string::npos) << error.detail();
        }
        ASSERT_TRUE(swappedAt);
        c.check();
        EXPECT_EQ(readFile(victim), "root:x:0:0:root:/root:/bin/bash");
        // The staging name is empty afterwards because the move took whatever was there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(*swappedAt)));  // moved over the destination
        EXPECT_FALSE(fs::exists(root));                             // its own things are gone
    }

    // Something put back under the staging name after a failed move is not removed either.
    fs::remove(destination);
    // A directory at the destination makes the move fail, so whatever the hook puts under the
    // staging name stays there.
    fs::create_directory(destination);  // the move fails
    auto refilling = exporter();
    std::optional<fs::path> refilledAt;
    refilling.setBeforePlacing([&](const fs::path& staging) {
        refilledAt = staging;
        fs::remove(staging);
        writeFile(staging, "someone else's");
    });
    EXPECT_THROW(runExport(refilling), std::system_error);
    ASSERT_TRUE(refilledAt);
    // After the failed move the export must not remove something that is not its own.
    EXPECT_EQ(readFile(*refilledAt), "someone else's");
    EXPECT_TRUE(fs::is_directory(destination));
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(DiagnosticsExporterTest, ReportsRisingProgressAndStopsWhenCancelled) {
    std::vector<double> shares;
    DiagnosticsExportObserver watching;
    watching.progress = [&shares](double share) { shares.push_back(share); };
    EXPECT_NO_THROW(
        testing::runToEnd(exporter().exportReport(DiagnosticsAppSnapshot{}, destination, watching), main, work));
    // At least eleven reports, in rising order, starting above zero and ending at exactly 1.0.
    ASSERT_GE(shares.size(), 11u);
    EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
    EXPECT_GT(shares.front(), 0.0);
    EXPECT_EQ(shares.back(), 1.0);

    // Cancelled once the third file is written, and once all of them are.
    for (const size_t cancelAfter : {size_t{3}, size_t{10}}) {
        SCOPED_TRACE(cancelAfter);
        fs::remove(destination);
        size_t reported = 0;
        DiagnosticsExportObserver cancelling;
        cancelling.progress = [&reported](double) { ++reported; };
        cancelling.cancelRequested = [&reported, cancelAfter] { return reported >= cancelAfter; };
        try {
            testing::runToEnd(exporter().exportReport(DiagnosticsAppSnapshot{}, destination, cancelling), main, work);
            ADD_FAILURE() << "the export was not cancelled";
        } catch (const DiagnosticsExportError& error) {
            EXPECT_EQ(error.kind(), DiagnosticsExportError::Kind::cancelled);
        }
        // The count stops at the threshold, so no progress is reported after the cancellation is
        // seen.
        EXPECT_EQ(reported, cancelAfter);
        EXPECT_FALSE(fs::exists(destination));
        // Cancelling leaves neither the archive nor a staging file in the folder.
        EXPECT_TRUE(fs::is_empty(folder));
        EXPECT_FALSE(fs::exists(root));
    }
}

// Works out which directory diagnosticsTemporaryRoot picks from the runtime directory, the cache
// directory and the home directory.
TEST(DiagnosticsTemporaryRootTest, IsPrivateToTheUserAndNeverShared) {
    ScratchDirectory scratch;
    const auto runtime = scratch.path() / "run";
    const auto open = scratch.path() / "open";
    const auto link = scratch.path() / "link";
    fs::create_directory(runtime);
    fs::create_directory(open);
    ::chmod(runtime.c_str(), 0700);
    ::chmod(open.c_str(), 0777);
    // The link points at the private runtime directory, so only the fact that it is a link can
    // make it be refused.
    fs::create_directory_symlink(runtime, link);
    const std::string cache = (scratch.path() / "cache").string();
    const std::string home = (scratch.path() / "home").string();

    const struct {
        const char* name;
        std::optional<std::string> runtime;
        std::optional<std::string> cache;
        fs::path root;
    } cases[] = {
        {"the user's runtime directory", runtime.string(), cache, runtime / "Velunor-Diagnostics"},
        {"a runtime directory others may enter", open.string(), cache, fs::path(cache) / "Velunor-Diagnostics"},
        {"a runtime directory that is a link", link.string(), cache, fs::path(cache) / "Velunor-Diagnostics"},
        {"a relative runtime directory", std::string("run"), cache, fs::path(cache) / "Velunor-Diagnostics"},
        {"no runtime directory", std::nullopt, cache, fs::path(cache) / "Velunor-Diagnostics"},
        {"neither", std::nullopt, std::nullopt, fs::path(home) / ".cache" / "Velunor-Diagnostics"},
        {"a relative cache", std::nullopt, std::string("cache"), fs::path(home) / ".cache" / "Velunor-Diagnostics"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An absent value is passed as a null pointer.
        EXPECT_EQ(diagnosticsTemporaryRoot(c.runtime ? c.runtime->c_str() : nullptr,
                                           c.cache ? c.cache->c_str() : nullptr, home),
                  c.root);
    }
}

}  // namespace
}  // namespace velunor
