/*
 * Drives ModelCommands against a ModelHarness. Each command returns an unfinished task and makes
 * no service call during the call itself. It acts when harness time advances, reads its inputs at
 * that point, and emits finished once with its own command value. Further tests check the order of
 * finished signals between a slow and a quick command, and that a task still completes after the
 * ModelCommands object is destroyed.
 */
#include "app/shell/model_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/model_harness.h"

namespace velunor {
namespace {

using namespace std::chrono_literals;
using testing::ModelHarness;
using testing::ServiceCall;
using Calls = std::vector<ServiceCall>;

// What the port told, in order: "finished <command>".
struct Told {
    // Signal texts, in the order they were emitted.
    std::vector<std::string> events;
    explicit Told(ModelCommands& commands) {
        // Connected without a context object, so a Told must outlive every emission from the
        // commands it watches.
        QObject::connect(&commands, &ModelCommands::finished, [this](ModelCommand command) {
            events.push_back("finished " + std::to_string(static_cast<int>(command)));
        });
    }
};

// Builds the same text Told records, using the command's numeric enum value.
std::string finished(ModelCommand command) { return "finished " + std::to_string(static_cast<int>(command)); }

struct CommandCase {
    std::string name;
    HoldState daemonState;
    // The preset is passed by reference so a case's closure sees later changes to it.
    std::function<async::TaskHandle(ModelCommands&, PrivacyPreset& preset)> press;
    ModelCommand command;
    Calls calls;
};
void PrintTo(const CommandCase& test, std::ostream* out) { *out << test.name; }

class CommandTest : public ::testing::TestWithParam<CommandCase> {};

// Each command does its operation on the state as it is when the command runs, never inside the
// call, and tells when it ended.
TEST_P(CommandTest, RunsLaterOnTheStateThenAndTellsItsEnd) {
    const auto& test = GetParam();
    ModelHarness h;
    h.build();
    h.adopt(test.daemonState);
    ModelCommands commands(h.model, h.main);
    Told told(commands);
    // Calls already made by build and adopt are counted here, so only the command's own calls are
    // compared.
    const auto before = h.client->controlCalls().size();

    PrivacyPreset preset = PrivacyPreset::cameraAndMic;
    auto task = test.press(commands, preset);
    EXPECT_FALSE(task.isDone());
    EXPECT_EQ(h.client->controlCalls().size(), before);  // nothing ran inside the call
    // The preset case expects only muteMic. That matches micOnly being read when the command runs,
    // not cameraAndMic from press time.
    preset = PrivacyPreset::micOnly;                     // read when the command runs
    // At most 20 steps of 250 ms, or five seconds of harness time.
    for (int i = 0; i < 20 && !task.isDone(); ++i) h.advance(250ms);

    ASSERT_TRUE(task.isDone());
    const auto calls = h.client->controlCalls();
    EXPECT_EQ(Calls(calls.begin() + static_cast<long>(before), calls.end()), test.calls);
    // Exactly one finished signal, for this case's command.
    EXPECT_EQ(told.events, (std::vector<std::string>{finished(test.command)}));
}

const PrivacyActionSource menu = PrivacyActionSource::menu();

// Idle leads to hold, held to release, muted to unmuteMic, and held with the flag to restoreAll.
// Refresh makes no control call.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandTest,
    ::testing::Values(CommandCase{"CameraTileTurnsPrivacyOnWhenReady", HoldState::idle(),
                                  [](ModelCommands& c, PrivacyPreset&) { return c.performMenuPrimaryAction(); },
                                  ModelCommand::menuPrimaryAction, Calls{ServiceCall::hold}},
                      CommandCase{"CameraOffWhenHolding", ModelHarness::heldState(),
                                  [](ModelCommands& c, PrivacyPreset&) { return c.toggleCameraPrivacy(menu); },
                                  ModelCommand::toggleCameraPrivacy, Calls{ServiceCall::release}},
                      CommandCase{"MicrophoneUnmutedWhenMuted", ModelHarness::mutedState(),
                                  [](ModelCommands& c, PrivacyPreset&) { return c.toggleMicrophone(menu); },
                                  ModelCommand::toggleMicrophone, Calls{ServiceCall::unmuteMic}},
                      CommandCase{"PresetReadWhenTheCommandRuns", HoldState::idle(),
                                  [](ModelCommands& c, PrivacyPreset& preset) {
                                      return c.togglePrivacyPreset([&preset] { return preset; }, menu);
                                  },
                                  ModelCommand::togglePrivacyPreset, Calls{ServiceCall::muteMic}},
                      CommandCase{"RestoreAll", ModelHarness::heldState(true),
                                  [](ModelCommands& c, PrivacyPreset&) { return c.restoreAll(menu); },
                                  ModelCommand::restoreAll, Calls{ServiceCall::restoreAll}},
                      CommandCase{"Refresh", HoldState::idle(),
                                  [](ModelCommands& c, PrivacyPreset&) { return c.refresh(); }, ModelCommand::refresh,
                                  Calls{}}),
    [](const auto& info) { return info.param.name; });

TEST(ModelCommands, EachCommandTellsItsOwnEnd) {
    ModelHarness h;
    h.build();
    h.adopt(HoldState::idle());
    ModelCommands commands(h.model, h.main);
    Told told(commands);
    // From idle, toggling the microphone mutes it.
    commands.toggleMicrophone(PrivacyActionSource::menu());
    commands.refresh();
    // Runs all pending work before the order is checked.
    h.settle();
    // The refresh returns at once while the action runs (the model runs it after), so it ends first.
    EXPECT_EQ(told.events, (std::vector<std::string>{finished(ModelCommand::refresh),
                                                     finished(ModelCommand::toggleMicrophone)}));
    EXPECT_EQ(h.client->controlCalls(), Calls{ServiceCall::muteMic});
}

TEST(ModelCommands, ACommandOutlivesThePortThatStartedIt) {
    ModelHarness h;
    h.build();
    h.adopt(HoldState::idle());
    // On the heap so it can be destroyed while its command is still pending.
    auto commands = std::make_unique<ModelCommands>(h.model, h.main);
    auto task = commands->toggleMicrophone(PrivacyActionSource::menu());
    // Destroyed before any work runs. The task still finishes, the mute call still happens, and
    // the model records it.
    commands.reset();
    h.settle();
    EXPECT_TRUE(task.isDone());
    EXPECT_EQ(h.client->controlCalls(), Calls{ServiceCall::muteMic});
    EXPECT_TRUE(h.model->holdState().micMuted);
}

}  // namespace
}  // namespace velunor
