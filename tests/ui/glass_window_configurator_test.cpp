// Window chrome: what the configurator asks of its window and when, against a recording window; then
// the Qt window it really styles, before and after the native window exists.
#include <QVBoxLayout>
#include <QWindow>

#include "app/ui/kit/glass_window_configurator.h"
#include "tests/ui/kit_fixture.h"

namespace velunor::testing {
namespace {

using Visibility = ChromeWindow::TitleVisibility;

// Stands in for the platform window: each setter appends a readable entry to calls in the order it
// arrives, so tests compare whole sequences; mask and background keep what was written so it can
// be read back.
class RecordingWindow : public ChromeWindow {
public:
    std::vector<std::string> calls;
    // Bits 0–3 and bit 20 start set so a test can see that styling adds its bit without clearing
    // any that were already there.
    std::uint64_t mask = 0b1111 | (std::uint64_t{1} << 20);
    // Starts with alpha 1, so the styled value checked later can only come from a
    // setBackgroundColor call.
    Color background{0, 0, 0, 1};

    void setOpaque(bool opaque) override { calls.push_back(opaque ? "opaque" : "non-opaque"); }
    void setBackgroundColor(const Color& color) override {
        background = color;
        calls.push_back("background");
    }
    void setTitlebarAppearsTransparent(bool transparent) override {
        calls.push_back(transparent ? "transparent title bar" : "opaque title bar");
    }
    void setTitleVisibility(Visibility visibility) override {
        calls.push_back(visibility == Visibility::hidden ? "title hidden" : "title visible");
    }
    // Reads are not logged, so calls holds only writes; setStyleMask is the only mask step that
    // shows up in the sequence.
    std::uint64_t styleMask() const override { return mask; }
    void setStyleMask(std::uint64_t value) override {
        mask = value;
        calls.push_back("style mask");
    }
    void setMovableByWindowBackground(bool movable) override {
        calls.push_back(movable ? "movable by background" : "fixed");
    }
};

// Like the real lookup: a window only once the configurator is inside one.
GlassWindowConfigurator::WindowLookup into(RecordingWindow& window) {
    // Gives the recording window only while the configurator has a parent; with none it gives
    // nullptr, which is how the first test can see that nothing is styled before the configurator
    // is placed.
    return
        [&window](QWidget* configurator) -> ChromeWindow* { return configurator->parentWidget() ? &window : nullptr; };
}

// Expected call orders: the two background steps always come first, and hiding the title bar
// appends four more steps in a fixed order.
const std::vector<std::string> styled = {"non-opaque", "background"};
const std::vector<std::string> styledWithoutTitleBar = {"non-opaque",   "background", "transparent title bar",
                                                        "title hidden", "style mask", "movable by background"};

TEST(WindowConfiguratorTest, StylesTheWindowItEntersAndNothingBefore) {
    // Runs once with the title bar kept and once with it hidden; the constructor, setHidesTitleBar
    // and configureWindow all run with no parent, so the lookup yields null and no call may be
    // recorded.
    for (const bool hides : {false, true}) {
        RecordingWindow window;
        // Heap-allocated because content takes ownership at setParent and deletes it when content
        // goes out of scope.
        auto* configurator = new GlassWindowConfigurator(hides, nullptr, into(window));
        configurator->setHidesTitleBar(hides);  // an update while in no window
        configurator->configureWindow();
        EXPECT_TRUE(window.calls.empty());

        QWidget content;
        // No explicit configureWindow follows, so entering a parent must be enough to trigger the
        // styling pass.
        configurator->setParent(&content);  // owned by content from here
        EXPECT_EQ(window.calls, hides ? styledWithoutTitleBar : styled);
        // Invisible, but not fully clear.
        EXPECT_EQ(window.background, (ChromeWindow::Color{1, 1, 1, 0.00001}));
        // An alpha of 0.00001 still counts as non-zero, and this check fails if the background is
        // written as fully clear.
        EXPECT_NE(window.background.alpha, 0.0);
    }
}

// The mask starts as 0b1111 | 1<<20 = 0x10000F, so after styling it must be exactly 0x10800F: only
// bit 0x8000 is added.
TEST(WindowConfiguratorTest, HidingTheTitleBarAddsFullSizeContentAndKeepsEveryOtherBit) {
    RecordingWindow window;
    const std::uint64_t before = window.mask;
    QWidget content;
    GlassWindowConfigurator configurator(true, &content, into(window));
    configurator.configureWindow();
    EXPECT_EQ(window.mask, before | 0x8000);
}

// Constructing with a parent records nothing on its own: after the first setHidesTitleBar the log
// holds exactly one styling pass.
TEST(WindowConfiguratorTest, UpdatesRestyleAndNeverUndo) {
    RecordingWindow window;
    QWidget content;
    GlassWindowConfigurator configurator(true, &content, into(window));
    configurator.setHidesTitleBar(true);
    EXPECT_EQ(window.calls, styledWithoutTitleBar);
    const std::uint64_t mask = window.mask;
    // Repeating changes nothing new; switching to false resets nothing.
    window.calls.clear();
    configurator.setHidesTitleBar(true);
    EXPECT_EQ(window.calls, styledWithoutTitleBar);
    EXPECT_EQ(window.mask, mask);
    window.calls.clear();
    // Going back to false runs only the short sequence and leaves the full-size bit set in the
    // mask.
    configurator.setHidesTitleBar(false);
    EXPECT_EQ(window.calls, styled);
    EXPECT_EQ(window.mask, mask);
}

// Uses real Qt widgets with glass forced on and the window never shown, so the translucency and
// frameless flags have to be set on the widget before any native window exists.
TEST(WindowConfiguratorTest, QtWindowGetsItsFlagsBeforeTheNativeWindowExists) {
    ScopedGlassAvailability glass(true);
    QWidget window;
    auto* content = new QWidget;
    (new QVBoxLayout(&window))->addWidget(content);
    window.resize(760, 560);
    auto* configurator = glassWindowChrome(content, true);
    ASSERT_NE(configurator, nullptr);
    // Confirms that styling did not force the native window to be created early.
    EXPECT_FALSE(window.testAttribute(Qt::WA_WState_Created));
    EXPECT_TRUE(window.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::FramelessWindowHint));

    // Reads the chrome state that glassWindowChrome stored for this top-level widget.
    const auto* chrome = QtChromeWindow::of(&window);
    EXPECT_EQ(chrome->backgroundColor().alpha, 0.00001);
    EXPECT_TRUE(chrome->titlebarAppearsTransparent());
    EXPECT_EQ(chrome->titleVisibility(), Visibility::hidden);
    EXPECT_TRUE(chrome->styleMask() & ChromeWindow::fullSizeContentViewMask);
    EXPECT_TRUE(chrome->movableByWindowBackground());
    // The configurator takes no room and no clicks.
    EXPECT_TRUE(configurator->size().isEmpty());
    EXPECT_TRUE(configurator->testAttribute(Qt::WA_TransparentForMouseEvents));

    // Lets show() create the native window without putting it on screen, so its flags and surface
    // format can be inspected.
    window.setAttribute(Qt::WA_DontShowOnScreen, true);
    window.show();
    ASSERT_NE(window.windowHandle(), nullptr);
    EXPECT_TRUE(window.windowHandle()->flags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(window.windowHandle()->requestedFormat().hasAlpha());
}

// Here the native window already exists, so the chrome has to recreate it as frameless and leave
// it visible afterwards.
TEST(WindowConfiguratorTest, ShownWindowIsRecreatedFramelessAndStaysShown) {
    ScopedGlassAvailability glass(true);
    QWidget window;
    auto* content = new QWidget(&window);
    window.setAttribute(Qt::WA_DontShowOnScreen, true);
    window.show();
    glassWindowChrome(content, true);
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.windowHandle()->flags().testFlag(Qt::FramelessWindowHint));
}

TEST(WindowConfiguratorTest, MenuPanelKeepsItsTitleBarAndMaterialWindowsAreLeftAlone) {
    {
        ScopedGlassAvailability glass(true);
        QWidget window;
        auto* content = new QWidget(&window);
        ASSERT_NE(glassWindowChrome(content, false), nullptr);
        EXPECT_TRUE(window.testAttribute(Qt::WA_TranslucentBackground));
        EXPECT_FALSE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
        EXPECT_EQ(QtChromeWindow::of(&window)->titleVisibility(), Visibility::visible);
    }
    // Once the scoped availability has ended, glassWindowChrome returns null, adds no configurator
    // child and leaves the window's attributes and flags as they were.
    QWidget window;
    auto* content = new QWidget(&window);
    EXPECT_EQ(glassWindowChrome(content, true), nullptr);
    EXPECT_FALSE(window.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_FALSE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(content->findChild<GlassWindowConfigurator*>(), nullptr);
}

}  // namespace
}  // namespace velunor::testing
