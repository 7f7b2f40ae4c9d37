// One copy per user and display: a later start hands its request to the running copy through the
// lock and socket in the user's private directory, a copy that ended leaves nothing in the way, one
// that does not answer fails the later start within its limit, a quitting one gives way, and a
// directory someone else could change is never used.
#include "app/entry/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/root_requirement.h"

namespace velunor {
namespace {

using namespace std::chrono_literals;
using Outcome = SingleInstanceClaim::Outcome;
namespace fs = std::filesystem;

struct Runtime {
    QTemporaryDir directory;  // 0700, this user's
    std::string path() const { return directory.path().toStdString(); }
    SingleInstancePlace place(const char* display, const char* wayland = nullptr) const {
        const auto place = singleInstancePlace(path().c_str(), display, wayland);
        EXPECT_TRUE(place.has_value());
        EXPECT_EQ(place->directory, fs::path(path()));
        return place.value();
    }
};

// A later start, from a thread of its own while this thread's loop serves the running copy.
SingleInstanceClaim laterStart(const SingleInstancePlace& place, std::chrono::milliseconds limit,
                               const std::function<void()>& meanwhile = {}) {
    auto later = std::async(std::launch::async, [&] { return claimSingleInstance(place, openPanelRequest, limit); });
    while (later.wait_for(0ms) != std::future_status::ready) {
        QCoreApplication::processEvents();
        if (meanwhile) meanwhile();
        std::this_thread::yield();
    }
    return later.get();
}

TEST(SingleInstance, ALaterStartOnTheSameDisplayHandsOverAndOneOnAnotherRunsItsOwn) {
    struct Row {
        const char* name;
        const char* display;
        const char* wayland;
        Outcome expected;
    };
    const std::vector<Row> rows = {
        {"the same display", ":7", nullptr, Outcome::handedOver},
        {"the same display, a screen of it", ":7.0", nullptr, Outcome::handedOver},
        {"another display", ":8", nullptr, Outcome::first},
        {"a Wayland display only", nullptr, "wayland-0", Outcome::first},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Runtime runtime;
        auto running = claimSingleInstance(runtime.place(":7"), openPanelRequest, 1s);
        ASSERT_EQ(running.outcome, Outcome::first) << running.problem;
        std::vector<std::string> heard;
        SingleInstanceServer server(std::move(running), [&](const std::string& request) {
            heard.push_back(request);
            return true;
        });
        const auto later = laterStart(runtime.place(row.display, row.wayland), 10s);
        EXPECT_EQ(later.outcome, row.expected) << later.problem;
        EXPECT_EQ(heard, row.expected == Outcome::handedOver ? std::vector<std::string>{"open-panel"}
                                                              : std::vector<std::string>{});
        // A start that handed over keeps nothing; one that runs its own holds its own lock.
        EXPECT_EQ(later.lock.valid(), row.expected == Outcome::first);
    }
}

// A copy killed leaves its socket behind, but the kernel has dropped its lock with its descriptors.
TEST(SingleInstance, ACopyThatEndedLeavesNothingInTheWay) {
    Runtime runtime;
    const auto place = runtime.place(":7");
    {
        auto ended = claimSingleInstance(place, openPanelRequest, 1s);
        ASSERT_EQ(ended.outcome, Outcome::first) << ended.problem;
    }
    ASSERT_TRUE(fs::exists(fs::path(runtime.path()) / (place.name + ".socket")));

    auto next = claimSingleInstance(place, openPanelRequest, 1s);
    ASSERT_EQ(next.outcome, Outcome::first) << next.problem;
    int heard = 0;
    SingleInstanceServer server(std::move(next), [&](const std::string&) {
        ++heard;
        return true;
    });
    EXPECT_EQ(laterStart(place, 10s).outcome, Outcome::handedOver);
    EXPECT_EQ(heard, 1);
}

TEST(SingleInstance, ACopyThatDoesNotAnswerFailsTheLaterStartWithinItsLimit) {
    Runtime runtime;
    const auto place = runtime.place(":7");
    const auto stuck = claimSingleInstance(place, openPanelRequest, 1s);  // listens, never reads
    ASSERT_EQ(stuck.outcome, Outcome::first) << stuck.problem;
    const auto later = claimSingleInstance(place, openPanelRequest, 200ms);
    EXPECT_EQ(later.outcome, Outcome::failed);
    EXPECT_EQ(later.problem, "it did not answer");
}

// A copy that is quitting stops listening; the later start waits for its lock and takes its place.
TEST(SingleInstance, AQuittingCopyGivesWayToTheLaterStart) {
    Runtime runtime;
    const auto place = runtime.place(":7");
    auto running = claimSingleInstance(place, openPanelRequest, 1s);
    ASSERT_EQ(running.outcome, Outcome::first) << running.problem;
    auto quitting = std::make_unique<SingleInstanceServer>(std::move(running), [](const std::string&) { return false; });
    const auto later = laterStart(place, 30s, [&] {
        if (quitting && !quitting->isListening()) quitting.reset();  // the copy ends
    });
    EXPECT_EQ(later.outcome, Outcome::first) << later.problem;
    EXPECT_EQ(quitting, nullptr);
}

TEST(SingleInstance, NoDirectoryThatSomeoneElseCouldChangeIsUsed) {
    struct Row {
        const char* name;
        std::function<fs::path(const fs::path& inside)> make;
        bool needsRoot = false;
    };
    const std::vector<Row> rows = {
        {"group may write", [](const fs::path& in) { return fs::create_directory(in / "d"), ::chmod((in / "d").c_str(), 0770), in / "d"; }},
        {"others may write", [](const fs::path& in) { return fs::create_directory(in / "d"), ::chmod((in / "d").c_str(), 0703), in / "d"; }},
        {"a link to a private directory",
         [](const fs::path& in) { return fs::create_directory(in / "d"), fs::create_directory_symlink(in / "d", in / "l"), in / "l"; }},
        {"missing", [](const fs::path& in) { return in / "missing"; }},
        {"not absolute", [](const fs::path&) { return fs::path("relative"); }},
        {"another user's",
         [](const fs::path& in) {
             fs::create_directory(in / "d");
             EXPECT_EQ(::chown((in / "d").c_str(), 65534, 65534), 0);
             return in / "d";
         },
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsRoot && ::geteuid() != 0) continue;
        Runtime runtime;
        const fs::path directory = row.make(fs::path(runtime.path()));
        const auto claim = claimSingleInstance({directory, "app.velunor.mac._7"}, openPanelRequest, 1s);
        EXPECT_EQ(claim.outcome, Outcome::unguarded);
        EXPECT_FALSE(claim.lock.valid());
        std::error_code ignored;
        EXPECT_FALSE(fs::exists(fs::path(runtime.path()) / "d" / "app.velunor.mac._7.lock", ignored));
    }
}

}  // namespace
}  // namespace velunor
