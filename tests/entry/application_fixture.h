// The application's object graph over fakes: the model's collaborators and queues come from a
// ModelHarness (nothing runs on another thread, time is a fake clock), the desktop's seams are
// stand-ins, and the event loop's end is recorded instead of happening.
#pragma once

#include <memory>
#include <vector>

#include "app/entry/velunor_application.h"
#include "tests/automation/automation_fakes.h"
#include "tests/support/desktop_fakes.h"
#include "tests/support/model_harness.h"

namespace velunor::testing {

struct ApplicationFixture {
    ModelHarness h;
    CapturingAppLogger logger;
    std::shared_ptr<FakeLifecycleEvents> lifecycle = std::make_shared<FakeLifecycleEvents>();
    std::shared_ptr<FakeStatusBar> statusBar = std::make_shared<FakeStatusBar>();
    std::vector<int> exits;  // the codes the event loop was ended with
    std::unique_ptr<VelunorApplication> app;
    HotkeyCoordinatorFactory makeHotkeyCoordinator;  // none: no global hotkeys
    std::shared_ptr<desktop::Workspace> workspace;   // none: a FakeWorkspace; the application takes it

    VelunorApplication& build() {
        ApplicationEnvironment environment;
        environment.mainExecutor = &h.main;
        environment.clock = &h.clock;
        environment.logger = &logger;
        environment.defaults = h.defaults;
        environment.loginItem = std::make_shared<FakeLoginItem>();
        environment.model = h.collaborators();
        environment.modelEnvironment = h.environment();
        environment.lifecycleEvents = lifecycle;
        environment.workspace = workspace ? std::move(workspace) : std::make_shared<FakeWorkspace>();
        environment.statusBar = statusBar;
        environment.exit = [this](int code) { exits.push_back(code); };
        environment.makeHotkeyCoordinator = makeHotkeyCoordinator;
        app = std::make_unique<VelunorApplication>(std::move(environment));
        h.model = app->model();
        return *app;
    }

    std::vector<std::string> milestones() const { return logger.messages("Launch"); }
};

}  // namespace velunor::testing
