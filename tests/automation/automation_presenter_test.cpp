// The automations page's presenter: notifications from the controller and the editor reach Qt as
// one signal per part and loop turn, with the copies taken before the first signal.
#include "app/automation/automation_presenter.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QSignalSpy>

#include "tests/automation/automation_fakes.h"

namespace velunor::testing {
namespace {

struct PresenterFixture {
    AutomationRule zoom = makeRule("Zoom", "us.zoom.xos");
    AutomationHarness h;
    std::unique_ptr<AutomationSettingsEditor> editor;
    std::unique_ptr<AutomationPresenter> presenter;

    PresenterFixture() {
        h.started({zoom});
        editor = std::make_unique<AutomationSettingsEditor>(h.controller, [](ApplicationChoiceHandler chosen) { chosen(std::nullopt); });
        presenter = std::make_unique<AutomationPresenter>(*h.controller, *editor);
    }
};

TEST(AutomationPresenter, ChangesInOneTurnMakeOneSignalPerPartOnTheNextTurn) {
    PresenterFixture f;
    QSignalSpy controllerChanged(f.presenter.get(), &AutomationPresenter::controllerChanged);
    QSignalSpy editorChanged(f.presenter.get(), &AutomationPresenter::editorChanged);
    EXPECT_EQ(f.presenter->rules(), std::vector<AutomationRule>{f.zoom});

    f.editor->editRule(f.zoom);
    f.editor->setEditorEnabled(false);
    f.editor->setRuleEnabled(f.zoom, false);
    f.h.settle();
    // Nothing inside the notifications: the page keeps showing the last turn's copies.
    EXPECT_EQ(editorChanged.count(), 0);
    EXPECT_EQ(controllerChanged.count(), 0);
    EXPECT_FALSE(f.presenter->editorState());
    EXPECT_TRUE(f.presenter->rules().at(0).isEnabled);

    QCoreApplication::processEvents();
    EXPECT_EQ(editorChanged.count(), 1);
    EXPECT_EQ(controllerChanged.count(), 1);
    ASSERT_TRUE(f.presenter->editorState());
    EXPECT_FALSE(f.presenter->editorState()->rule.isEnabled);
    EXPECT_FALSE(f.presenter->rules().at(0).isEnabled);

    // A notification that changes nothing shown emits nothing.
    f.editor->setEditorEnabled(false);
    QCoreApplication::processEvents();
    EXPECT_EQ(editorChanged.count(), 1);
    EXPECT_EQ(controllerChanged.count(), 1);
}

TEST(AutomationPresenter, ASlotThatReadsOnePartSeesTheOtherPartOfTheSameTurn) {
    PresenterFixture f;
    std::optional<bool> editorSeenByControllerSlot;
    QObject::connect(f.presenter.get(), &AutomationPresenter::controllerChanged,
                     [&] { editorSeenByControllerSlot = f.presenter->editorState().has_value(); });
    f.editor->editRule(f.zoom);
    f.editor->setRuleEnabled(f.zoom, false);
    f.h.settle();
    QCoreApplication::processEvents();
    EXPECT_EQ(editorSeenByControllerSlot, true);
}

TEST(AutomationPresenter, NothingIsEmittedOnceThePresenterIsGone) {
    PresenterFixture f;
    bool emitted = false;
    QObject::connect(f.presenter.get(), &AutomationPresenter::editorChanged, [&] { emitted = true; });
    f.editor->editRule(f.zoom);
    f.presenter.reset();
    f.editor->cancelEditor();  // no observer left behind
    QCoreApplication::processEvents();
    EXPECT_FALSE(emitted);
}

}  // namespace
}  // namespace velunor::testing
