// The automations page as a person uses it: clicks on its buttons, rows, menu and editor sheet in a
// shown window, over a controller whose model and workspace are fakes.
#include "app/automation/ui/automation_settings_section.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <fstream>

#include "app/ui/accessibility.h"
#include "app/ui/kit/form_controls.h"
#include "app/ui/kit/glass_button.h"
#include "app/ui/kit/glass_components.h"
#include "app/ui/kit/styled_label.h"
#include "app/async/background.h"
#include "tests/automation/automation_fakes.h"
#include "tests/support/peak_memory.h"
#include "tests/support/shared_reference_plist.h"
#include "tests/ui/kit_fixture.h"

// Texts read in failures.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace velunor::testing {
namespace {

namespace fs = std::filesystem;

// The page's width; the window is 56 wider to fit the layout's 28-pixel left and right margins.
constexpr int pageWidth = 514;

// <root>/<folder>/Contents/Info.plist with the given entries.
fs::path makeBundle(const QTemporaryDir& root, const std::string& folder, const std::string& entries) {
    // The folder name matters: it is the last fallback for the app's name when the plist names
    // none.
    const fs::path bundle = fs::path(root.path().toStdString()) / folder;
    fs::create_directories(bundle / "Contents");
    // The entries are pasted into the XML unescaped, so callers pass plain keys and values.
    std::ofstream(bundle / "Contents" / "Info.plist")
        << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" << entries << "</dict></plist>";
    return bundle;
}

std::string entry(const std::string& key, const std::string& value) {
    return "<key>" + key + "</key><string>" + value + "</string>";
}

// Counts the times a widget is shown.
class ShowCounter final : public QObject {
public:
    // The count lives with the caller; the filter only adds one for each Show event.
    ShowCounter(QWidget& widget, int& shown) : shown_(shown) { widget.installEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) ++shown_;
        // Events are passed on, never consumed, so the widget behaves as it would without the
        // filter.
        return QObject::eventFilter(watched, event);
    }

private:
    int& shown_;
};

class AutomationSection : public KitTest {
protected:
    // makeBundle writes into this temporary directory, so without it every bundle test would fail.
    void SetUp() override { ASSERT_TRUE(bundles.isValid()); }

    // The page in a shown, active window over a controller started with these rules.
    void open(std::vector<AutomationRule> rules, ApplicationBundleChooser realChooser = nullptr) {
        h.started(std::move(rules));
        window = std::make_unique<QWidget>();
        window->setPalette(lightPalette());
        window->setAutoFillBackground(true);
        auto* column = new QVBoxLayout(window.get());
        column->setContentsMargins(28, 24, 28, 24);
        // The fixture's chooser pops the next queued path, or answers nullopt (cancel) when the
        // queue is empty. It counts each call in choosings, so a test can tell whether the real
        // chooser ran.
        auto answers = [this](QWidget*) -> std::optional<fs::path> {
            ++choosings;
            if (chooser.empty()) return std::nullopt;
            auto next = chooser.front();
            chooser.pop_front();
            return next;
        };
        // A real chooser, when one is given, replaces the queued answers entirely.
        section = new AutomationSettingsSection(h.controller, realChooser ? realChooser : answers);
        // The chosen bundle is read at once, on this thread, unless a test says otherwise.
        section->setBundleReading(inline_, inline_);
        column->addWidget(section);
        column->addStretch(1);
        window->resize(pageWidth + 56, 640);
        window->show();
        window->activateWindow();
        // Focus and keyboard tests need the window active before they start.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    // What the presenter hands the page on the loop's next turn.
    static void presented() { QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall); }
    // Posted MetaCall events are delivered first, so queued updates from the presenter reach the
    // page before the lookup.
    template <typename Widget = QWidget>
    Widget* find(const QString& name) const {
        presented();
        return section->findChild<Widget*>(name);
    }
    // The rows top to bottom, as laid out once the loop has turned.
    std::vector<QWidget*> rows() const {
        presented();
        // Layout requests are flushed so each row's y() reflects the current order; sorting by y
        // gives the order shown, not the order the rows were made in.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        std::vector<QWidget*> shown;
        for (auto* row : section->findChildren<QWidget*>("automationRuleRow"))
            if (row->isVisible()) shown.push_back(row);
        std::sort(shown.begin(), shown.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
        return shown;
    }
    QWidget* row(const QString& name) const {
        for (auto* shown : rows())
            if (shown->findChild<StyledLabel*>("name")->text() == name) return shown;
        return nullptr;
    }
    std::vector<QString> rowNames() const {
        std::vector<QString> names;
        for (auto* shown : rows()) names.push_back(shown->findChild<StyledLabel*>("name")->text());
        return names;
    }
    QDialog* sheet() const {
        presented();
        // The sheet is null whenever no editor is open, and tests test that directly.
        return section->editorSheet();
    }
    template <typename Widget = QWidget>
    Widget* inSheet(const QString& name) const {
        return sheet()->findChild<Widget*>(name);
    }
    // The app fact row shows the app's name as its value and the bundle identifier as its detail.
    QString sheetApp() const { return inSheet<StatusFactRow>("app")->findChild<StyledLabel*>("value")->text(); }
    QString sheetBundle() const { return inSheet<StatusFactRow>("app")->findChild<StyledLabel*>("detail")->text(); }
    QString message() const {
        auto* label = find<StyledLabel>("message");
        // A hidden message label reads as an empty string, so "no message" compares equal to "".
        return label->isVisible() ? label->text() : QString();
    }

    static void click(QWidget* widget) { QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center()); }
    void clickInRow(const QString& rowName, const QString& control) {
        click(row(rowName)->findChild<QWidget*>(control));
        // Settling after each click lets the controller's follow-up work finish before the test
        // checks anything.
        h.settle();
    }
    void clickInSheet(const QString& control) {
        click(inSheet(control));
        h.settle();
    }
    std::vector<AutomationRule> storedRules() const { return AutomationRuleStore(h.defaults).load().rules; }

    // Runs what is posted to it at once.
    class InlineExecutor final : public async::Executor {
    public:
        // Posted work runs on the caller's thread before post returns.
        void post(std::function<void()> work) override { runItem(work); }
    };

    AutomationHarness h;
    InlineExecutor inline_;
    QTemporaryDir bundles;
    std::deque<std::optional<fs::path>> chooser;  // what the chooser answers, in turn
    int choosings = 0;
    std::unique_ptr<QWidget> window;
    // Owned by window through the layout; the test that destroys the window also clears this
    // pointer.
    AutomationSettingsSection* section = nullptr;
    AutomationRule zoom = makeRule("Zoom", "us.zoom.xos");
};

// An empty page shows the description and hides the status line and the storage notice. Saving a
// rule from the first template replaces the description with a row.
TEST_F(AutomationSection, EmptyListShowsTheDescriptionUntilARuleIsSaved) {
    open({});
    EXPECT_TRUE(find("emptyText")->isVisible());
    EXPECT_EQ(find<StyledLabel>("emptyText")->text(),
              "Rules run when a matching app launches and can restore protection when that app quits.");
    EXPECT_TRUE(rows().empty());
    EXPECT_FALSE(find("automationStatus")->isVisible());
    EXPECT_FALSE(find("storageNotice")->isVisible());
    EXPECT_EQ(find<GlassButton>("addRuleButton")->role(), VeluGlassButtonRole::prominent);

    // The template menu hangs off its button and lists the built-in templates in order.
    auto* addTemplate = find<GlassButton>("addTemplateButton");
    // The template menu is the button's own menu, so clicking the button pops it up.
    ASSERT_EQ(addTemplate->menu(), section->templateMenu());
    std::vector<QString> items;
    for (auto* action : section->templateMenu()->actions()) items.push_back(action->text());
    EXPECT_EQ(items, (std::vector<QString>{"FaceTime", "Zoom", "Microsoft Teams"}));

    // Triggering the action directly stands in for picking it from the popped-up menu.
    section->templateMenu()->actions().at(0)->trigger();
    ASSERT_TRUE(sheet());
    EXPECT_TRUE(sheet()->isVisible());
    EXPECT_EQ(inSheet<StyledLabel>("title")->text(), "New Automation Rule");
    EXPECT_EQ(sheetApp(), "FaceTime");
    EXPECT_EQ(sheetBundle(), "com.apple.FaceTime");
    clickInSheet("saveButton");
    EXPECT_FALSE(sheet());
    EXPECT_FALSE(find("emptyText")->isVisible());
    EXPECT_EQ(rowNames(), std::vector<QString>{"FaceTime"});
    EXPECT_EQ(row("FaceTime")->findChild<StyledLabel*>("summary")->text(), "Camera + Mic \u2022 Restore on Quit");
}

// The app name comes from CFBundleDisplayName, else CFBundleName, else the folder name without
// ".app". A bundle without CFBundleIdentifier, or a cancelled chooser, opens no editor.
TEST_F(AutomationSection, AddRuleNamesTheChosenAppFromItsBundle) {
    const auto identifier = entry("CFBundleIdentifier", "org.example.cam");
    const struct {
        const char* name;
        std::optional<fs::path> chosen;
        std::optional<QString> opened;  // the editor's app name, or no editor
    } cases[] = {
        {"display name first",
         makeBundle(bundles, "Cam.app",
                    identifier + entry("CFBundleDisplayName", "Cam Pro") + entry("CFBundleName", "Cam")),
         QString("Cam Pro")},
        {"bundle name next", makeBundle(bundles, "Cam2.app", identifier + entry("CFBundleName", "Cam")),
         QString("Cam")},
        {"folder name last", makeBundle(bundles, "Camera Studio.app", identifier), QString("Camera Studio")},
        {"no identifier: no editor", makeBundle(bundles, "Nameless.app", entry("CFBundleName", "Nameless")),
         std::nullopt},
        {"cancelled: no editor", std::nullopt, std::nullopt},
    };
    open({});
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        chooser = {test.chosen};
        click(find("addRuleButton"));
        // Each click on Add Rule consumes exactly one chooser answer.
        EXPECT_TRUE(chooser.empty());
        ASSERT_EQ(sheet() != nullptr, test.opened.has_value());
        if (!sheet()) continue;
        EXPECT_EQ(sheetApp(), *test.opened);
        EXPECT_EQ(sheetBundle(), "org.example.cam");
        EXPECT_EQ(inSheet<SegmentedPicker>("presetPicker")->currentIndex(), 2);        // Camera + Mic
        EXPECT_EQ(inSheet<SegmentedPicker>("exitBehaviorPicker")->currentIndex(), 0);  // Restore on Quit
        EXPECT_TRUE(inSheet<ToggleSwitch>("enableSwitch")->isOn());
        clickInSheet("cancelButton");
        EXPECT_FALSE(sheet());
    }
    EXPECT_TRUE(rows().empty());
}

// Duplicating Zoom conflicts. The first chooser answer cancels, and the second picks a bundle with
// only an identifier, so its name falls back to the folder name "Webex".
TEST_F(AutomationSection, RefusedSaveKeepsTheSheetUntilAnotherAppIsChosen) {
    open({zoom});
    clickInRow("Zoom", "duplicateButton");
    ASSERT_TRUE(sheet());
    EXPECT_EQ(sheetApp(), "Zoom Copy");

    clickInSheet("saveButton");
    EXPECT_EQ(message(), "A rule already exists for Zoom. Choose a different app.");
    ASSERT_TRUE(sheet());
    EXPECT_TRUE(sheet()->isVisible());
    EXPECT_EQ(rowNames(), std::vector<QString>{"Zoom"});

    chooser = {std::nullopt, makeBundle(bundles, "Webex.app", entry("CFBundleIdentifier", "com.cisco.webex"))};
    clickInSheet("chooseAppButton");  // cancelled: the sheet keeps its rule
    EXPECT_EQ(sheetApp(), "Zoom Copy");
    clickInSheet("chooseAppButton");
    EXPECT_EQ(sheetApp(), "Webex");
    EXPECT_EQ(sheetBundle(), "com.cisco.webex");
    // Segment 1 is Mic Only, as the saved row's summary shows below.
    click(inSheet<SegmentedPicker>("presetPicker")->segment(1));
    EXPECT_EQ(inSheet<SegmentedPicker>("presetPicker")->currentIndex(), 1);
    // The switch is turned off in the sheet, so the saved rule is stored disabled.
    click(inSheet("enableSwitch"));
    EXPECT_FALSE(inSheet<ToggleSwitch>("enableSwitch")->isOn());

    clickInSheet("saveButton");
    EXPECT_FALSE(sheet());
    EXPECT_EQ(message(), "");
    EXPECT_EQ(rowNames(), (std::vector<QString>{"Webex", "Zoom"}));
    EXPECT_EQ(row("Webex")->findChild<StyledLabel*>("summary")->text(), "Mic Only \u2022 Restore on Quit");
    EXPECT_FALSE(row("Webex")->findChild<ToggleSwitch*>("enableSwitch")->isOn());
    // The rows and the stored rules agree once the save succeeds.
    EXPECT_EQ(storedRules(), h.controller->rules());
}

// A screen reader hears which rule a row's button acts on; the buttons show the short word.
TEST_F(AutomationSection, RowButtonsAreNamedWithTheirRule) {
    AutomationRule faceTime = makeRule("FaceTime", "com.apple.FaceTime");
    open({faceTime, zoom});
    for (const QString& rule : {QStringLiteral("FaceTime"), QStringLiteral("Zoom")}) {
        for (const auto& [control, word] : {std::pair{"editButton", "Edit"}, std::pair{"duplicateButton", "Duplicate"},
                                            std::pair{"deleteButton", "Delete"}}) {
            auto* button = row(rule)->findChild<QAbstractButton*>(QLatin1String(control));
            EXPECT_EQ(button->text(), QLatin1String(word));
            // The accessible name is the word, a space and the rule name, for example "Edit
            // FaceTime", while the visible text stays just "Edit".
            EXPECT_EQ(button->accessibleName(), QLatin1String(word) + " " + rule);
        }
    }
}

TEST_F(AutomationSection, CancelOrDismissalClosesTheSheetAndKeepsTheMessage) {
    open({zoom});
    // Adding the Zoom template again produces the conflict message that the rest of the test
    // expects to survive.
    section->templateMenu()->actions().at(1)->trigger();  // Zoom again
    clickInSheet("saveButton");
    const QString conflict = "A rule already exists for Zoom. Choose a different app.";
    ASSERT_EQ(message(), conflict);
    clickInSheet("cancelButton");
    EXPECT_FALSE(sheet());
    EXPECT_EQ(message(), conflict);

    clickInRow("Zoom", "editButton");
    ASSERT_TRUE(sheet());
    EXPECT_EQ(inSheet<StyledLabel>("title")->text(), "Edit Automation Rule");
    click(inSheet<SegmentedPicker>("exitBehaviorPicker")->segment(1));
    // Escape rejects the sheet, so the exit behavior picked just before is discarded, not saved.
    QTest::keyClick(sheet(), Qt::Key_Escape);  // dismissed by the window system: no result
    EXPECT_FALSE(sheet());
    EXPECT_FALSE(section->editor().editorState());
    EXPECT_EQ(h.controller->rules(), std::vector<AutomationRule>{zoom});
    EXPECT_EQ(message(), conflict);

    clickInRow("Zoom", "editButton");  // a fresh sheet, from the stored rule
    // A fresh sheet shows the stored Restore on Quit (index 0), not the abandoned Leave As Is
    // choice.
    EXPECT_EQ(inSheet<SegmentedPicker>("exitBehaviorPicker")->currentIndex(), 0);

    // Hiding the page closes any open sheet and ends the edit.
    section->hide();  // the user leaves the page
    EXPECT_FALSE(sheet());
    EXPECT_FALSE(section->editor().editorState());
}

TEST_F(AutomationSection, RowSwitchSavesAtOnceAndDeleteRemovesTheRow) {
    auto faceTime = makeRule("FaceTime", "com.apple.FaceTime");
    open({faceTime, zoom});
    clickInRow("Zoom", "enableSwitch");
    EXPECT_FALSE(row("Zoom")->findChild<ToggleSwitch*>("enableSwitch")->isOn());
    // The switch saves at once; stored index 1 is Zoom, the second rule passed to open.
    EXPECT_FALSE(storedRules().at(1).isEnabled);
    EXPECT_EQ(rowNames(), (std::vector<QString>{"FaceTime", "Zoom"}));

    clickInRow("FaceTime", "deleteButton");
    presented();
    // Deleted rows are released with deferred deletion, so those events are flushed before the
    // children are counted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(rowNames(), std::vector<QString>{"Zoom"});
    EXPECT_EQ(section->findChildren<QWidget*>("automationRuleRow").size(), 1);
    EXPECT_EQ(storedRules().size(), 1u);
    EXPECT_EQ(message(), "");
}

TEST_F(AutomationSection, StorageNoticeShowsWhenTheSavedRulesCannotBeRead) {
    // The stored JSON has a rule with only an id, which the store cannot turn into rules, so the
    // rebuilt controller reports a storage notice.
    h.defaults->set(AutomationRuleStore::preferencesKey, platform::DefaultsData{"{\"rules\": [{\"id\": 3}]}"});
    h.build();
    // This page gets no chooser and is never opened through the fixture; it only has to show the
    // notice.
    AutomationSettingsSection page(h.controller, {});
    ASSERT_TRUE(h.controller->storageNotice());
    auto* notice = page.findChild<GlassNotice*>("storageNotice");
    EXPECT_FALSE(notice->isHidden());
    EXPECT_EQ(notice->findChild<StyledLabel*>("detail")->text(),
              QString::fromStdString(*h.controller->storageNotice()));
    EXPECT_EQ(notice->tone(), ProtectionEvidenceTone::warning);

    page.setPalette(lightPalette());
    page.setAutoFillBackground(true);
    // The page is shown at its usual width and rendered at scale 2, then saved as a reference
    // image.
    showAtWidth(page, pageWidth);
    saveRender(render(page, 2), "automations-notice-light", "settings");
}

TEST_F(AutomationSection, StatusLineFollowsTheController) {
    // Zoom is already running when the controller starts, so the status line shows at once;
    // disabling the rule hides it.
    h.workspace->alreadyRunning("us.zoom.xos");
    open({zoom});
    EXPECT_TRUE(find("automationStatus")->isVisible());
    EXPECT_EQ(find<StyledLabel>("automationStatus")->text(), "Camera and microphone are controlled by Zoom.");
    clickInRow("Zoom", "enableSwitch");
    EXPECT_FALSE(find("automationStatus")->isVisible());
}

TEST_F(AutomationSection, AChosenBundleIsReadOffTheGuiThreadAndOneThatWouldTakeGigabytesIsRefusedAtOnce) {
    open({});
    // The page's own pool reads; what it answers waits for this thread to run it.
    class AnswerQueue final : public async::Executor {
    public:
        // Each answer waits in the manual queue until this thread runs it, and posted counts how
        // many have arrived.
        void post(std::function<void()> work) override {
            queue.post(std::move(work));
            ++posted;
        }
        async::ManualExecutor queue;
        std::atomic<int> posted{0};
    } main;
    // Bundles are now read on the shared background pool, and their answers are posted to main.
    section->setBundleReading(async::BackgroundPool::shared(async::WorkPriority::userInitiated), main);
    int answers = 0;
    // answered waits up to ten seconds for one more answer than already seen. It returns true only
    // if exactly one new answer came, and advances the count either way.
    const auto answered = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (main.posted.load() == answers && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        return main.posted.load() == ++answers;
    };

    const auto plain = makeBundle(bundles, "Chess.app", entry("CFBundleIdentifier", "com.apple.Chess"));
    chooser = {plain};
    click(find("addRuleButton"));
    // The read runs on another thread, so right after the click no sheet can be open yet.
    EXPECT_FALSE(sheet());  // not read on this thread
    ASSERT_TRUE(answered());
    // Running the queued answer on this thread is what opens the sheet.
    main.queue.runUntilIdle();
    ASSERT_TRUE(sheet());
    EXPECT_EQ(sheetApp(), "Chess");
    clickInSheet("cancelButton");

    // 960 KB on disk, 54 GB once every reference to its one object were copied: refused within a
    // modest peak of memory, string, data or UTF-16 text alike (its time is the bench's).
    using fixtures::SharedPayload;
    // The plist for each payload kind comes from the fixture; each must be refused while peak
    // memory grows by less than 200 * 1024 KiB (200 MiB), scaled by sanitizerMemoryFactor.
    for (const auto kind : {SharedPayload::string, SharedPayload::data, SharedPayload::utf16}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const fs::path wide = fs::path(bundles.path().toStdString()) / ("Wide" + std::to_string(static_cast<int>(kind)) + ".app");
        fs::create_directories(wide / "Contents");
        std::ofstream(wide / "Contents" / "Info.plist", std::ios::binary)
            << fixtures::reportedSharedReferenceInfoPlist(kind, "org.example.wide");
        chooser = {wide};
        // The peak is reset so the measure covers only this one read.
        resetPeakResident();
        const long residentBefore = peakResidentKiB();
        click(find("addRuleButton"));
        ASSERT_TRUE(answered());
        EXPECT_LT(peakResidentKiB() - residentBefore, 200 * 1024 * sanitizerMemoryFactor);
        main.queue.runUntilIdle();
        // The oversized bundle is refused, so its answer opens no sheet.
        EXPECT_FALSE(sheet());
    }

    // An answer that comes once the page has gone reaches nothing.
    chooser = {plain};
    click(find("addRuleButton"));
    // The window, and the page in it, are destroyed before the answer runs; running it afterwards
    // must not touch the page.
    window.reset();
    section = nullptr;
    ASSERT_TRUE(answered());
    main.queue.runUntilIdle();
}

// The real chooser accepts an application bundle folder and answers nullopt for a plain folder or
// a cancel.
TEST_F(AutomationSection, DefaultChooserTakesOnlyApplicationDirectories) {
    const auto app = makeBundle(bundles, "Chess.app", entry("CFBundleIdentifier", "com.apple.Chess"));
    const auto folder = fs::path(bundles.path().toStdString()) / "Documents";
    fs::create_directories(folder);
    const struct {
        const char* name;
        std::optional<fs::path> pick;  // none: cancel
        std::optional<fs::path> chosen;
    } cases[] = {
        {"an application bundle", app, app},
        {"a plain folder", folder, std::nullopt},
        {"cancelled", std::nullopt, std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        bool answered = false;
        // A zero-delay timer fires inside the dialog's modal loop, where the test can work the
        // dialog.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_TRUE(dialog);
            EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
            answered = true;
            // Rejecting the dialog is a cancel.
            if (!test.pick) return dialog->reject();
            dialog->setDirectory(QString::fromStdString(test.pick->parent_path().string()));
            dialog->selectFile(QString::fromStdString(test.pick->filename().string()));
            auto* choose = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open);
            // The dialog's Open button carries the text "Choose".
            EXPECT_EQ(choose->text(), "Choose");
            choose->click();
        });
        EXPECT_EQ(chooseApplicationBundle(nullptr), test.chosen);
        EXPECT_TRUE(answered);
    }
}

// Choose App and the rule editor give the window and the keyboard back to the control that opened
// them, however they close, also when the keyboard was elsewhere (a click opened them); its ring shows
// when a key closed them.
TEST_F(AutomationSection, DialogsGiveTheKeyboardBackToTheControlThatOpenedThem) {
    // The real chooser is used, so each closing below goes through an actual modal dialog.
    open({zoom}, chooseApplicationBundle);
    auto focused = [] {
        QWidget* widget = QApplication::focusWidget();
        return widget ? widget->objectName() : QString("nothing");
    };
    auto ringShows = [] {
        auto* widget = dynamic_cast<KeyboardFocusRing<QAbstractButton>*>(QApplication::focusWidget());
        return widget && widget->hasKeyboardFocus();
    };
    auto buttonOf = [](QWidget& dialog, QDialogButtonBox::StandardButton which) {
        return dialog.findChild<QDialogButtonBox*>()->button(which);
    };
    auto* addTemplate = find("addTemplateButton");

    const struct {
        const char* how;
        std::function<void(QDialog&)> close;
        bool ring;
    } chooserClosings[] = {
        {"Escape", [](QDialog& dialog) { QTest::keyClick(&dialog, Qt::Key_Escape); }, true},
        {"Cancel", [&](QDialog& dialog) { click(buttonOf(dialog, QDialogButtonBox::Cancel)); }, false},
    };
    for (const auto& c : chooserClosings) {
        SCOPED_TRACE(std::string("Choose App by ") + c.how);
        // The keyboard starts on the template button, so the dialog must hand it to Add Rule, the
        // control that opened it, not back to where it was.
        addTemplate->setFocus(Qt::TabFocusReason);
        // Closes the chooser once it is up, from inside its own loop.
        QTimer closer;
        // The timer polls every 10 ms until a modal dialog is up, then stops itself and closes it;
        // the test then waits for the timer to go inactive to know the close ran.
        QObject::connect(&closer, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog) return;
            closer.stop();
            c.close(*dialog);
        });
        closer.start(10);
        const int before = choosings;
        click(find("addRuleButton"));
        h.settle();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !closer.isActive(); }, 5000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == window.get(); }, 2000));
        // An unchanged count proves the fixture's queued answers were not used.
        EXPECT_EQ(choosings, before);  // the real chooser, not the fixture's answers
        EXPECT_EQ(focused(), "addRuleButton");
        EXPECT_EQ(ringShows(), c.ring);
    }

    const struct {
        const char* how;
        std::function<void()> close;
        bool ring;
    } editorClosings[] = {
        {"Escape", [&] { QTest::keyClick(sheet(), Qt::Key_Escape); }, true},
        {"Cancel", [&] { clickInSheet("cancelButton"); }, false},
        {"Save Rule", [&] { clickInSheet("saveButton"); }, false},
        {"Return on Save Rule",
         [&] {
             // Return on the focused Save button is a keyboard close, so the ring is expected back
             // on Edit.
             inSheet("saveButton")->setFocus(Qt::TabFocusReason);
             QTest::keyClick(inSheet("saveButton"), Qt::Key_Return);
         },
         true},
    };
    for (const auto& c : editorClosings) {
        SCOPED_TRACE(std::string("the editor by ") + c.how);
        addTemplate->setFocus(Qt::TabFocusReason);
        clickInRow("Zoom", "editButton");
        ASSERT_TRUE(sheet());
        ASSERT_TRUE(QTest::qWaitForWindowActive(sheet()));
        c.close();
        h.settle();
        EXPECT_FALSE(sheet());
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == window.get(); }, 2000));
        EXPECT_EQ(focused(), "editButton");
        // The focus must be this very row's Edit button, not merely a widget with the same name.
        EXPECT_EQ(QApplication::focusWidget(), row("Zoom")->findChild<QWidget*>("editButton"));
        EXPECT_EQ(ringShows(), c.ring);
    }
}

// Deleting the rule whose row has the keyboard hands it to the same control of the next rule, else of
// the one before, else to Add Rule; with its ring when a key deleted it.
TEST_F(AutomationSection, DeletingARuleHandsTheKeyboardToTheNextRuleElseThePreviousElseAddRule) {
    // The cases run in turn on one page: Beta goes first, then Gamma (now last), then Alpha (now
    // the only rule).
    open({makeRule("Alpha", "org.example.alpha"), makeRule("Beta", "org.example.beta"),
          makeRule("Gamma", "org.example.gamma")});
    const struct {
        const char* how;
        QString rule;
        const char* focused;  // in the rule's row, when it goes
        bool key;             // Space on its Delete, else a click
        QString heir;         // the row that gets the keyboard; none: Add Rule
        const char* control;
    } cases[] = {
        {"Space on Beta's Delete: Gamma's Delete", "Beta", "deleteButton", true, "Gamma", "deleteButton"},
        {"a click on the last rule's Delete while its switch has the keyboard: the switch before", "Gamma",
         "enableSwitch", false, "Alpha", "enableSwitch"},
        {"Space on the only rule's Delete: Add Rule", "Alpha", "deleteButton", true, "", "addRuleButton"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        auto* focused = row(c.rule)->findChild<QWidget*>(c.focused);
        focused->setFocus(Qt::TabFocusReason);
        if (c.key)
            QTest::keyClick(focused, Qt::Key_Space);
        else
            click(row(c.rule)->findChild<QWidget*>("deleteButton"));
        h.settle();
        presented();
        // Deferred deletions are flushed so the deleted row is gone before the heir is looked up.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(row(c.rule));
        // An empty heir means the keyboard goes to Add Rule on the page itself.
        QWidget* heir = c.heir.isEmpty() ? find(c.control) : row(c.heir)->findChild<QWidget*>(c.control);
        EXPECT_EQ(QApplication::focusWidget(), heir);
        auto* ringed = dynamic_cast<KeyboardFocusRing<QAbstractButton>*>(heir);
        ASSERT_TRUE(ringed);
        EXPECT_EQ(ringed->hasKeyboardFocus(), c.key);
    }
    // All three rules have been deleted, so the empty description is back.
    EXPECT_TRUE(find("emptyText")->isVisible());
}

// Tab and Shift+Tab, and a screen reader going through the page, meet the rows in the order they are
// shown, not the order they were made in, whatever put them there: a rule added, edited to another
// app, saved elsewhere or deleted, or the page built anew.
TEST_F(AutomationSection, TabAndTheScreenReaderFollowTheRowsAsShown) {
    // Accessibility must be installed for the accessibility tree walked below to exist.
    installAccessibility();
    const auto faceTime = makeRule("FaceTime", "com.apple.FaceTime");
    const auto chess = makeBundle(bundles, "Chess.app", entry("CFBundleIdentifier", "com.apple.Chess"));
    const struct {
        const char* how;
        std::vector<AutomationRule> stored;
        std::function<void()> change;
        std::vector<QString> shown;  // the rows top to bottom afterwards
    } cases[] = {
        {"FaceTime added below Zoom",
         {zoom},
         [&] {
             section->templateMenu()->actions().at(0)->trigger();
             clickInSheet("saveButton");
         },
         {"FaceTime", "Zoom"}},
        {"Zoom edited to Chess, above FaceTime",
         {faceTime, zoom},
         [&] {
             clickInRow("Zoom", "editButton");
             chooser = {chess};
             clickInSheet("chooseAppButton");
             clickInSheet("saveButton");
         },
         {"Chess", "FaceTime"}},
        {"Chess saved by the controller, not the page",
         {zoom},
         [&] {
             ASSERT_FALSE(h.controller->saveRule(makeRule("Chess", "com.apple.Chess")));
             h.settle();
         },
         {"Chess", "Zoom"}},
        {"FaceTime added, then Alpha deleted",
         {makeRule("Alpha", "org.example.alpha"), zoom},
         [&] {
             section->templateMenu()->actions().at(0)->trigger();
             clickInSheet("saveButton");
             clickInRow("Alpha", "deleteButton");
             QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
         },
         {"FaceTime", "Zoom"}},
        {"FaceTime added, then the page built anew",
         {zoom},
         [&] {
             section->templateMenu()->actions().at(0)->trigger();
             clickInSheet("saveButton");
             // Calling open again builds a fresh controller and page from the rules saved so far.
             open(h.controller->rules());
         },
         {"FaceTime", "Zoom"}},
    };
    // Each row contributes these four controls, in this order, to both the tab chain and the
    // reader's walk.
    const std::vector<QString> controls = {"enableSwitch", "editButton", "duplicateButton", "deleteButton"};
    // Which rule's control a widget is: "Zoom editButton".
    const auto nameOf = [](QWidget* widget) {
        if (!widget) return QString("nothing");
        // The widget's ancestors are searched for its row, so nested controls are named after
        // their rule.
        for (QWidget* row = widget->parentWidget(); row; row = row->parentWidget())
            if (row->objectName() == "automationRuleRow")
                return row->findChild<StyledLabel*>("name")->text() + " " + widget->objectName();
        return widget->objectName();
    };
    const auto focused = [&] { return nameOf(QApplication::focusWidget()); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // Each case starts from a freshly opened page holding its stored rules.
        open(c.stored);
        if (c.change) c.change();
        h.settle();
        ASSERT_EQ(rowNames(), c.shown);
        std::vector<QString> expected;
        for (const auto& rule : c.shown)
            for (const auto& control : controls) expected.push_back(rule + " " + control);

        // Tab starts from the template button, so the first Tab should land on the first row's
        // switch.
        find("addTemplateButton")->setFocus(Qt::TabFocusReason);
        std::vector<QString> forth, back;
        for (std::size_t step = 0; step < expected.size(); ++step) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            forth.push_back(focused());
        }
        EXPECT_EQ(forth, expected);
        // Shift+Tab is pressed one time fewer, starting from the last control, so it should
        // retrace the list backwards without that last control.
        for (std::size_t step = 1; step < expected.size(); ++step) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
            back.push_back(focused());
        }
        // std::next skips the last control, where the forward Tab stopped.
        EXPECT_EQ(back, std::vector<QString>(std::next(expected.rbegin()), expected.rend()));

        // The accessibility tree, first to last as a reader walks it.
        std::vector<QString> read;
        // The walk is depth first and records only the row controls, in the order a reader meets
        // them.
        const std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
            if (auto* widget = qobject_cast<QWidget*>(node->object());
                widget && std::find(controls.begin(), controls.end(), widget->objectName()) != controls.end())
                read.push_back(nameOf(widget));
            for (int i = 0; i < node->childCount(); ++i) walk(node->child(i));
        };
        walk(QAccessible::queryAccessibleInterface(section));
        EXPECT_EQ(read, expected);
    }
}

// A second rule for the same application is refused inside the sheet, where the keyboard stays, as an
// alert that appears anew each time (what a screen reader speaks); choosing another application takes
// it away.
TEST_F(AutomationSection, ARefusalIsSaidInTheSheetWhereTheKeyboardStays) {
    installAccessibility();
    open({zoom});
    section->templateMenu()->actions().at(1)->trigger();  // Zoom again
    ASSERT_TRUE(sheet());
    sheet()->activateWindow();
    // The sheet must be the active window so Return on Save acts inside it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == sheet(); }, 2000));
    auto* save = inSheet("saveButton");
    auto* refusal = inSheet<StyledLabel>("refusal");
    EXPECT_FALSE(refusal->isVisible());
    EXPECT_EQ(QAccessible::queryAccessibleInterface(refusal)->role(), QAccessible::AlertMessage);
    // The sheet's height before any refusal, to check that it grows and later shrinks back.
    const int height = sheet()->height();
    int appearances = 0;
    // Each refused save must show the refusal again, so the Show count equals the attempt number.
    ShowCounter counter(*refusal, appearances);
    save->setFocus(Qt::TabFocusReason);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        QTest::keyClick(save, Qt::Key_Return);
        h.settle();
        ASSERT_TRUE(sheet());
        EXPECT_TRUE(refusal->isVisible());
        EXPECT_EQ(refusal->text(), "A rule already exists for Zoom. Choose a different app.");
        EXPECT_EQ(appearances, attempt);
        EXPECT_EQ(QApplication::focusWidget(), save);
        // The sheet grows to make room for the refusal line.
        EXPECT_GT(sheet()->height(), height);  // room for it
    }
    // The refusal is also shown in the message line on the page behind the sheet.
    EXPECT_EQ(message(), "A rule already exists for Zoom. Choose a different app.");  // the page's line too

    chooser = {makeBundle(bundles, "Webex.app", entry("CFBundleIdentifier", "com.cisco.webex"))};
    clickInSheet("chooseAppButton");
    EXPECT_EQ(sheetApp(), "Webex");
    EXPECT_FALSE(refusal->isVisible());
    // Choosing another app hides the refusal, and the sheet returns to its first height.
    EXPECT_EQ(sheet()->height(), height);
}

TEST_F(AutomationSection, RendersEmptyAndFullListsAndTheEditorInLightAndDark) {
    // Zoom is running, so once its rule is saved the full render includes the status line.
    h.workspace->alreadyRunning("us.zoom.xos");
    open({});
    // Each picture is taken in both palettes. The window is resized to its height for that width.
    // The corner pixel must match the palette's window color within 1, which shows the background
    // is filled.
    const auto pictures = [&](const QString& name, QWidget& widget) {
        for (const auto& [appearance, palette] :
             {std::pair{"light", lightPalette()}, std::pair{"dark", darkPalette()}}) {
            widget.setPalette(palette);
            if (&widget == window.get()) widget.resize(pageWidth + 56, widget.heightForWidth(pageWidth + 56));
            QApplication::processEvents();
            const QImage image = render(widget, 2);
            saveRender(image, QString("automations-%1-%2").arg(name, appearance), "settings");
            EXPECT_TRUE(colorNear(pixelAt(image, {2, 2}), palette.color(QPalette::Window), 1)) << appearance;
        }
    };
    pictures("empty", *window);

    for (auto rule : {makeRule("FaceTime", "com.apple.FaceTime"),
                      makeRule("Microsoft Teams (work account)", "com.microsoft.teams2", PrivacyPreset::micOnly,
                               AutomationExitBehavior::leaveAsIs, false),
                      zoom})
        ASSERT_FALSE(h.controller->saveRule(rule));
    h.controller->refresh(false);
    // A refused save followed by a cancel leaves the conflict message on the page, so the full
    // picture includes it.
    section->templateMenu()->actions().at(1)->trigger();  // Zoom again: refused
    clickInSheet("saveButton");
    clickInSheet("cancelButton");
    h.settle();
    ASSERT_EQ(rows().size(), 3u);
    ASSERT_TRUE(find("automationStatus")->isVisible());
    ASSERT_FALSE(message().isEmpty());
    pictures("full", *window);

    clickInRow("Microsoft Teams (work account)", "editButton");
    ASSERT_TRUE(sheet());
    // The sheet is rendered on its own, in both palettes, for the Teams rule with its long name.
    pictures("editor", *sheet());
}

}  // namespace
}  // namespace velunor::testing
