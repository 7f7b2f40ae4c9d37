// One service check per user action and per refresh: the model reads the local install status and
// assesses this app copy once, and every request of the action carries that answer, so the client
// neither asks launchd nor assesses the copy again. And one look at launchd per action and per
// refresh, which the detection and every install status read of it are given.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "tests/support/model_harness.h"

using namespace velunor;
using namespace velunor::testing;

namespace {

struct CheckCase {
    const char* name;
    std::function<async::Task<void>(VelunorModel&)> run;
    std::vector<ServiceCall> calls;
};

TEST(ServiceCheck, OneCheckPerClickAndPerRefreshAndEveryRequestCarriesIt) {
    const CheckCase cases[] = {
        {"camera tile",
         [](VelunorModel& model) { return model.performMenuPrimaryAction(); },
         {ServiceCall::status, ServiceCall::hold}},
        {"refresh",
         [](VelunorModel& model) { return model.refresh(); },
         {ServiceCall::status, ServiceCall::currentState}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelHarness h;
        auto before = FakeProtectionServiceInstaller::healthy();
        before.launchdLoaded = false;
        h.installer->setStatus(before);
        auto& model = h.build();
        h.adopt(HoldState::idle());

        // What this action's reads find differs from what the last refresh found, so a request that
        // carried an older answer shows.
        h.installer->setStatus(FakeProtectionServiceInstaller::healthy());
        auto assessment = authorizedAssessment();
        assessment.identity.executablePath = "/Applications/Velunor.app/Contents/MacOS/Velunor";
        h.setAssessment(assessment);
        const int reads = h.installer->statusReads();
        const auto assessed = h.assessedTargets().size();
        const auto earlier = h.client->calls().size();

        ASSERT_TRUE(h.run(c.run(model)));

        EXPECT_EQ(h.installer->statusReads() - reads, 1);
        EXPECT_EQ(h.assessedTargets().size() - assessed, 1u);
        const auto all = h.client->calls();
        std::vector<ServiceCall> calls;
        for (auto record = all.begin() + static_cast<long>(earlier); record != all.end(); ++record) {
            calls.push_back(record->call);
            EXPECT_TRUE(record->check.launchdLoaded) << toString(record->call);
            EXPECT_EQ(record->check.authorization, assessment) << toString(record->call);
        }
        EXPECT_EQ(calls, c.calls);
    }
}

struct LookCase {
    const char* name;
    std::function<void(ModelHarness&)> arrange;
    std::function<async::Task<void>(VelunorModel&)> run;
    // The looks the action took (with the console user's domain or not), and which of them (1: its
    // first) each detection and each install status read was given.
    std::vector<bool> looks;
    std::vector<int> detections;
    std::vector<int> statusReads;
};

TEST(LaunchdLook, OneLookPerClickAndPerRefreshServesEveryStepUntilSetupChangesLaunchd) {
    using namespace std::chrono_literals;
    const auto nothing = [](ModelHarness&) {};
    const auto holding = [](ModelHarness& h) { h.adopt(ModelHarness::heldState()); };
    const auto setupNeeded = [](ModelHarness& h) {
        h.installer->setStatus(FakeProtectionServiceInstaller::absent());
        h.client->setInstalled(false);
        h.installer->setOnInstall([&h] { h.client->setInstalled(true); });
        h.adopt(HoldState::idle());
    };
    const auto menu = PrivacyActionSource::menu();
    const LookCase cases[] = {
        {"refresh", nothing, [](VelunorModel& model) { return model.refresh(); }, {true}, {1}, {1}},
        {"camera on",
         nothing,
         [menu](VelunorModel& model) { return model.setCameraPrivacy(true, menu); },
         {true},
         {1},
         {1}},
        {"camera off",
         holding,
         [menu](VelunorModel& model) { return model.setCameraPrivacy(false, menu); },
         {false},
         {},
         {1}},
        {"mute",
         nothing,
         [menu](VelunorModel& model) { return model.setMicrophoneMuted(true, menu); },
         {false},
         {},
         {1}},
        {"restore",
         holding,
         [menu](VelunorModel& model) { return model.restoreAllAccess(menu, true); },
         {false},
         {},
         {1, 1}},
        // Setup changes launchd: what follows it looks again.
        {"camera on after setup",
         setupNeeded,
         [menu](VelunorModel& model) { return model.setCameraPrivacy(true, menu); },
         {true, true},
         {2},
         {1, 2}},
        {"repair",
         nothing,
         [](VelunorModel& model) { return model.repairProtection(); },
         {false, false},
         {},
         {1, 1, 2, 2}},
        {"removal",
         nothing,
         [](VelunorModel& model) { return model.removeProtectionService(); },
         {false, false},
         {},
         {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelHarness h;
        auto& model = h.build();
        h.adopt(HoldState::idle());
        c.arrange(h);
        const auto looksBefore = h.launchdLooks().size();
        const auto detectionsBefore = h.detectionLooks().size();
        const auto readsBefore = h.installer->statusLooks().size();

        auto handle = h.start(c.run(model));
        h.advance(5s);  // the pauses of a release or a capturing camera
        ASSERT_TRUE(handle.isDone());

        const auto offset = static_cast<int>(looksBefore);
        const auto since = [offset](const std::vector<int>& looks, size_t from) {
            std::vector<int> numbers;
            for (auto look = looks.begin() + static_cast<long>(from); look != looks.end(); ++look)
                numbers.push_back(*look - offset);
            return numbers;
        };
        const auto looks = h.launchdLooks();
        EXPECT_EQ(std::vector<bool>(looks.begin() + static_cast<long>(looksBefore), looks.end()), c.looks);
        EXPECT_EQ(since(h.detectionLooks(), detectionsBefore), c.detections);
        EXPECT_EQ(since(ModelHarness::lookNumbers(h.installer->statusLooks()), readsBefore), c.statusReads);
    }
}

}  // namespace
