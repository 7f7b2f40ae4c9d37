// One service check per user action and per refresh: the model reads the local install status and
// assesses this app copy once, and every request of the action carries that answer, so the client
// neither asks launchd nor assesses the copy again.
#include <gtest/gtest.h>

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

}  // namespace
