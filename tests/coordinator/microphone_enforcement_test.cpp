// The periodic re-mute through the daemon's own controller over a stand-in host's device table, on
// a fake clock: what it costs the table while the mute holds, and what it mutes again.
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>

#include "coordinator_fakes.h"
#include "platform/audio_device_table.h"
#include "tests/control/control_fakes.h"

namespace velunor {
namespace {

using namespace std::chrono_literals;

// Opens and replacements of one file, as inotify reports them for its directory.
class FileTraffic {
public:
    explicit FileTraffic(const std::filesystem::path& file)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(file.filename()) {
        // Closes are watched too: inotify merges an event into an identical one still unread, and a
        // close between two opens keeps them apart.
        constexpr uint32_t events = IN_OPEN | IN_CLOSE_NOWRITE | IN_MOVED_TO;
        if (!fd_.valid() || ::inotify_add_watch(fd_.get(), file.parent_path().c_str(), events) < 0) {
            throw std::system_error(errno, std::generic_category(), "inotify");
        }
    }

    struct Counts {
        int reads = 0;
        int writes = 0;
    };

    // What happened to the file since the last call. The kernel queues an event before the call
    // that caused it returns, so nothing is still on its way.
    Counts take() {
        Counts counts;
        alignas(inotify_event) std::array<char, 64 * 1024> buffer;
        for (;;) {
            const ssize_t length = ::read(fd_.get(), buffer.data(), buffer.size());
            if (length < 0 && errno != EAGAIN) ADD_FAILURE() << "inotify: " << std::strerror(errno);
            if (length <= 0) break;
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                if (event->len > 0 && name_ == event->name) {
                    if (event->mask & IN_OPEN) ++counts.reads;
                    if (event->mask & IN_MOVED_TO) ++counts.writes;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return counts;
    }

private:
    platform::UniqueFd fd_;
    std::string name_;
};

class MicrophoneEnforcement : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(platform::writeAudioDeviceTable(table_, platform::defaultAudioDeviceTable(), error)) << error;
        ASSERT_TRUE(harness_.coordinator->muteMic().success);
        traffic_.take();
    }

    // Ticks every 0.5 s, as the daemon's timer does, for the time given.
    void tickFor(std::chrono::milliseconds span) {
        for (auto passed = 0ms; passed < span; passed += 500ms) {
            harness_.clock->advance(500ms);
            harness_.coordinator->enforcementTick();
        }
    }

    platform::AudioDeviceTable table() {
        std::string error;
        auto read = platform::readAudioDeviceTable(table_, error);
        EXPECT_TRUE(read) << error;
        return read.value_or(platform::AudioDeviceTable{});
    }

    fakes::TempStateDirectory directory_;
    std::filesystem::path table_ = directory_.directory() / "devices.json";
    fakes::CoordinatorHarness harness_{std::make_shared<HelperServiceController>(HelperServiceControllerSeams{
        std::make_shared<testing::FakeLaunchd>(), std::make_shared<testing::FakeProcesses>(),
        std::make_shared<platform::FakeMonotonicClock>(), std::make_shared<platform::StandinAudioHardware>(table_)})};
    FileTraffic traffic_{table_};
};

TEST_F(MicrophoneEnforcement, AMuteInForceCostsNoWrite) {
    const auto before = table();
    ASSERT_TRUE(before.find(1)->muted && before.find(2)->muted);
    traffic_.take();

    tickFor(10s);  // five passes: the first tick's, then one every 2 s

    const auto counts = traffic_.take();
    EXPECT_EQ(counts.writes, 0);
    EXPECT_EQ(counts.reads, 5) << "one reading of the table a pass";
    EXPECT_EQ(table(), before);
}

TEST_F(MicrophoneEnforcement, MutesAgainWhatWasUnmutedAndWhatIsNew) {
    tickFor(500ms);
    // An application unmutes the built-in microphone and a headset is plugged in.
    std::string error;
    ASSERT_EQ(platform::updateAudioDeviceTable(
                  table_,
                  [](platform::AudioDeviceTable& devices, std::string&) {
                      devices.find(1)->muted = false;
                      devices.devices.push_back({4, "Headset", 1, 0, true, true, false});
                      return true;
                  },
                  error),
              platform::AudioTableUpdate::updated)
        << error;
    traffic_.take();

    tickFor(1500ms);
    EXPECT_FALSE(table().find(1)->muted) << "not before the enforcement interval";
    EXPECT_EQ(traffic_.take().writes, 0);

    tickFor(500ms);
    const auto after = table();
    EXPECT_TRUE(after.find(1)->muted);
    EXPECT_TRUE(after.find(2)->muted);
    EXPECT_TRUE(after.find(4)->muted);
    EXPECT_FALSE(after.find(3)->muted) << "an output is left alone";
    EXPECT_EQ(traffic_.take().writes, 2) << "the two that were not muted, nothing else";
}

}  // namespace
}  // namespace velunor
