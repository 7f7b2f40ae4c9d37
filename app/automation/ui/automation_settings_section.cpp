/*
 * The automations settings page, with two private widgets: one row per rule, and a modal editor
 * sheet. Each button, switch and picker forwards to AutomationSettingsEditor. The presenter's
 * controllerChanged and editorChanged signals both run refresh, which redraws the status line, the
 * notice, the rows, the message and the sheet from the presenter's state. Rows are reused by rule
 * id, and the sheet is reused while the editor state keeps its id. When a row, sheet or chooser
 * dialog goes, the keyboard returns to the button pressed last, which the file-wide lastPressed
 * pointer records, or else to Add Rule.
 */
#include "app/automation/ui/automation_settings_section.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QMenu>
#include <QVBoxLayout>
#include <algorithm>
#include <array>

#include "app/async/background.h"
#include "app/shell/qt_main_executor.h"
#include "app/ui/kit/form_controls.h"
#include "app/ui/kit/glass_button.h"
#include "app/ui/kit/glass_components.h"
#include "app/ui/kit/styled_label.h"

namespace velunor {

namespace {

// QString::fromStdString reads the bytes as UTF-8.
QString text(const std::string& value) { return QString::fromStdString(value); }

// Starts empty; the caller fills the text later, and the object name lets tests and searches find
// it.
StyledLabel* caption(const QString& objectName) {
    auto* label = new StyledLabel(QString(), captionFont(), ForegroundStyle::secondary(), StyledLabel::Wrap::words);
    label->setObjectName(objectName);
    return label;
}

// The page's button pressed last, by click, key or assistive action: what a dialog or sheet that
// its press opened gives the keyboard back to.
QPointer<QWidget>& lastPressed() {
    // One pointer shared by every page, row and sheet in the process. QPointer turns null when
    // that button is deleted, so opener() never sees a dangling widget.
    static QPointer<QWidget> pressed;
    return pressed;
}

// The button records itself in lastPressed before its action runs, so a sheet or dialog that the
// action opens can find its opener. The action may be empty: Add Template passes nullptr and lets
// its menu do the work.
GlassButton* button(const QString& title, VeluGlassButtonRole role, const QString& objectName,
                    std::function<void()> action) {
    auto* made = new GlassButton(title, role);
    made->setObjectName(objectName);
    // The button is the connection's context, so the connection goes when the button does.
    QObject::connect(made, &QAbstractButton::clicked, made, [made, action = std::move(action)] {
        lastPressed() = made;
        if (action) action();
    });
    return made;
}

QHBoxLayout* buttonRow(std::initializer_list<QWidget*> buttons) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    for (auto* widget : buttons) row->addWidget(widget, 0, Qt::AlignVCenter);
    // The stretch takes the spare width, which packs the buttons against the left edge.
    row->addStretch(1);
    return row;
}

// Gives -1 when the value is absent; for example, the third value of the list gives 2.
template <typename Value>
int indexOf(const std::vector<Value>& values, Value value) {
    auto found = std::find(values.begin(), values.end(), value);
    return found == values.end() ? -1 : static_cast<int>(found - values.begin());
}

// A control with its label before it: above, or on its left.
QBoxLayout* labelled(const QString& label, QWidget* control, Qt::Orientation orientation) {
    // The label sits 6 pixels above the control, or 12 pixels to its left. The trailing stretch
    // keeps the control at its own size.
    auto* line = new QBoxLayout(orientation == Qt::Vertical ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(orientation == Qt::Vertical ? 6 : 12);
    line->addWidget(new StyledLabel(label, bodyFont(), ForegroundStyle::primary(), StyledLabel::Wrap::none), 0,
                    Qt::AlignLeft | Qt::AlignVCenter);
    line->addWidget(control, 0, Qt::AlignLeft | Qt::AlignVCenter);
    line->addStretch(1);
    return line;
}

// Built in the order of allPrivacyPresets(), so a segment's index maps back to its preset through
// .at(index) in the sheet.
QStringList presetLabels() {
    QStringList labels;
    for (auto preset : allPrivacyPresets()) labels << text(presetLabel(preset));
    return labels;
}

// Built in the order of allAutomationExitBehaviors(), for the same index mapping.
QStringList exitBehaviorLabels() {
    QStringList labels;
    for (auto behavior : allAutomationExitBehaviors()) labels << text(exitBehaviorLabel(behavior));
    return labels;
}

}  // namespace

// Gives nullopt when the dialog is cancelled, when it returns other than one entry, or when the
// entry is not a directory ending in ".app". For example, ".../Foo.app" is accepted and
// ".../Utilities" is not.
std::optional<std::filesystem::path> chooseApplicationBundle(QWidget* parent) {
    QFileDialog dialog(parent, QStringLiteral("Choose App"));
    dialog.setObjectName(QStringLiteral("applicationChooser"));
    // The same dialog on every desktop: one that can pick a bundle directory by its name.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
    const QString applications = QStringLiteral("/Applications");
    // The dialog starts in /Applications where that directory exists, and in the home directory
    // otherwise.
    dialog.setDirectory(QFileInfo(applications).isDir() ? applications : QDir::homePath());
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.size() != 1) return std::nullopt;
    const QFileInfo bundle(chosen.front());
    if (!bundle.isDir() || bundle.suffix() != QStringLiteral("app")) return std::nullopt;
    // QFile::encodeName gives the local filesystem encoding, so the path names the bundle as it is
    // stored on disk.
    return std::filesystem::path(QFile::encodeName(bundle.absoluteFilePath()).toStdString());
}

// --- AutomationRuleRow

class AutomationRuleRow final : public QWidget {
public:
    // The lambdas act on rule_ as last displayed. refreshRows calls display() right after it
    // builds a row, so no press can reach a default rule.
    explicit AutomationRuleRow(AutomationSettingsEditor& editor, QWidget* parent = nullptr)
        : QWidget(parent),
          name_(new StyledLabel(QString(), rowTitleFont(), ForegroundStyle::primary(), StyledLabel::Wrap::words)),
          bundleIdentifier_(caption(QStringLiteral("bundleIdentifier"))),
          switch_(new ToggleSwitch),
          summary_(caption(QStringLiteral("summary"))) {
        setObjectName(QStringLiteral("automationRuleRow"));
        name_->setObjectName(QStringLiteral("name"));
        switch_->setObjectName(QStringLiteral("enableSwitch"));
        // The switch only sends its request on. Its shown state comes from rule.isEnabled when the
        // next refresh calls display().
        connect(switch_, &ToggleSwitch::switchRequested, this,
                [this, &editor](bool on) { editor.setRuleEnabled(rule_, on); });

        auto* texts = new QVBoxLayout;
        texts->setContentsMargins(0, 0, 0, 0);
        texts->setSpacing(4);
        texts->addWidget(name_);
        texts->addWidget(bundleIdentifier_);
        auto* head = new QHBoxLayout;
        head->setContentsMargins(0, 0, 0, 0);
        head->setSpacing(12);
        head->addLayout(texts, 1);
        head->addWidget(switch_, 0, Qt::AlignTop);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 4, 0, 4);
        column->setSpacing(8);
        column->addLayout(head);
        column->addWidget(summary_);
        // The switch first, then Edit, Duplicate and Delete: refreshRows chains Tab through them
        // in this order.
        controls_ = {
            switch_,
            button(QStringLiteral("Edit"), VeluGlassButtonRole::standard, QStringLiteral("editButton"),
                   [this, &editor] { editor.editRule(rule_); }),
            button(QStringLiteral("Duplicate"), VeluGlassButtonRole::standard, QStringLiteral("duplicateButton"),
                   [this, &editor] { editor.duplicateRule(rule_); }),
            button(QStringLiteral("Delete"), VeluGlassButtonRole::standard, QStringLiteral("deleteButton"),
                   [this, &editor] { editor.deleteRule(rule_); }),
        };
        // Only the three buttons go in this row; the switch already sits in the head, beside the
        // texts.
        column->addLayout(buttonRow({controls_[1], controls_[2], controls_[3]}));
    }

    const AutomationRule& rule() const { return rule_; }
    // What the keyboard visits in the row, in the order shown.
    const std::array<QWidget*, 4>& controls() const { return controls_; }

    // Copies the rule, so the buttons and switch act on its current id and refreshRows can match
    // this row by id.
    void display(const AutomationRule& rule) {
        rule_ = rule;
        name_->setLabelText(text(rule.displayName));
        bundleIdentifier_->setLabelText(text(rule.bundleIdentifier));
        summary_->setLabelText(text(ruleSummary(rule)));
        switch_->setOn(rule.isEnabled);
        updateAccessibleName(*this, text(rule.displayName));
        updateAccessibleName(*switch_, QStringLiteral("Enable %1").arg(text(rule.displayName)));
        // The row's buttons say which rule they act on ("Edit Zoom").
        for (const char* name : {"editButton", "duplicateButton", "deleteButton"})
            if (auto* action = findChild<GlassButton*>(QLatin1String(name)))
                updateAccessibleName(*action, action->text() + QLatin1Char(' ') + text(rule.displayName));
    }

private:
    // The rule this row shows and acts on; refreshRows matches rows to rules by its id.
    AutomationRule rule_;
    StyledLabel* name_;
    StyledLabel* bundleIdentifier_;
    ToggleSwitch* switch_;
    StyledLabel* summary_;
    std::array<QWidget*, 4> controls_{};
};

// --- AutomationRuleEditorSheet

class AutomationRuleEditorSheet final : public QDialog {
public:
    // Used both for setFixedWidth and as the width that fitHeight measures the wrapped content at.
    static constexpr int width = 420;

    // stateID_ ties the sheet to one opening of the editor. refreshSheet reuses the sheet only
    // while the presenter's state keeps this id.
    AutomationRuleEditorSheet(AutomationSettingsEditor& editor, const AutomationEditorState& state, QWidget* parent)
        : QDialog(parent),
          stateID_(state.id),
          title_(new StyledLabel(QString(), pageTitleFont(), ForegroundStyle::primary(), StyledLabel::Wrap::words)),
          app_(new StatusFactRow(QStringLiteral("App"), QString())),
          presets_(new SegmentedPicker(presetLabels())),
          exitBehaviors_(new SegmentedPicker(exitBehaviorLabels())),
          enabled_(new ToggleSwitch),
          refusal_(new StyledLabel(QString(), detailFont(), protectionCriticalTint(), StyledLabel::Wrap::words)),
          save_(button(QStringLiteral("Save Rule"), VeluGlassButtonRole::prominent, QStringLiteral("saveButton"),
                       [this, &editor] {
                           // The save counts as refused when, afterwards, the editor is still open
                           // on this same opening and holds a message.
                           editor.saveEditor();
                           // Refused: the sheet stays open over the page's message line, so it says why
                           // itself, where the person and the keyboard are.
                           const auto& open = editor.editorState();
                           if (open && open->id == stateID_ && !editor.message().empty())
                               showRefusal(text(editor.message()), open->rule.bundleIdentifier);
                       })) {
        setObjectName(QStringLiteral("automationRuleEditor"));
        // WindowModal blocks only the settings window under the sheet, not the rest of the
        // application.
        setWindowModality(Qt::WindowModal);
        title_->setObjectName(QStringLiteral("title"));
        title_->setProperty("accessibleHeading", true);
        app_->setObjectName(QStringLiteral("app"));
        presets_->setObjectName(QStringLiteral("presetPicker"));
        exitBehaviors_->setObjectName(QStringLiteral("exitBehaviorPicker"));
        enabled_->setObjectName(QStringLiteral("enableSwitch"));
        presets_->setAccessibleName(QStringLiteral("Preset"));
        exitBehaviors_->setAccessibleName(QStringLiteral("When app quits"));
        enabled_->setAccessibleName(QStringLiteral("Enable this rule"));
        refusal_->setObjectName(QStringLiteral("refusal"));
        // An alert, which a screen reader speaks as it appears.
        refusal_->setProperty("accessibleRole", static_cast<int>(QAccessible::AlertMessage));
        refusal_->hide();
        // The segment index comes from the list that presetLabels() built, so .at() finds the
        // preset it shows.
        connect(presets_, &SegmentedPicker::segmentRequested, this, [&editor](int index) {
            editor.setEditorPreset(allPrivacyPresets().at(static_cast<std::size_t>(index)));
        });
        connect(exitBehaviors_, &SegmentedPicker::segmentRequested, this, [&editor](int index) {
            editor.setEditorExitBehavior(allAutomationExitBehaviors().at(static_cast<std::size_t>(index)));
        });
        connect(enabled_, &ToggleSwitch::switchRequested, this, [&editor](bool on) { editor.setEditorEnabled(on); });

        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(20, 20, 20, 20);
        column->setSpacing(18);
        column->addWidget(title_);
        column->addWidget(app_);
        column->addLayout(
            buttonRow({button(QStringLiteral("Choose App"), VeluGlassButtonRole::standard,
                              QStringLiteral("chooseAppButton"), [&editor] { editor.chooseApplicationForEditor(); })}));
        // The pickers under their labels: side by side, three segments do not fit the sheet.
        column->addLayout(labelled(QStringLiteral("Preset"), presets_, Qt::Vertical));
        column->addLayout(labelled(QStringLiteral("When app quits"), exitBehaviors_, Qt::Vertical));
        column->addLayout(labelled(QStringLiteral("Enable this rule"), enabled_, Qt::Horizontal));
        column->addWidget(refusal_);
        column->addLayout(buttonRow({button(QStringLiteral("Cancel"), VeluGlassButtonRole::standard,
                                            QStringLiteral("cancelButton"), [&editor] { editor.cancelEditor(); }),
                                     save_}));
        setFixedWidth(width);
        // display() runs last, after the fixed width is set, so fitHeight measures at the final
        // width.
        display(state);
    }

    const UUID& stateID() const { return stateID_; }

    void display(const AutomationEditorState& state) {
        const QString title = text(state.title());
        title_->setLabelText(title);
        setWindowTitle(title);
        app_->setValue(text(state.rule.displayName));
        app_->setDetail(text(state.rule.bundleIdentifier));
        // An absent preset gives -1 to the picker.
        presets_->setCurrentIndex(indexOf(allPrivacyPresets(), state.rule.preset));
        exitBehaviors_->setCurrentIndex(indexOf(allAutomationExitBehaviors(), state.rule.exitBehavior));
        enabled_->setOn(state.rule.isEnabled);
        // canSave() decides whether Save can be pressed at all; a refusal is reported only after
        // pressing.
        save_->setEnabled(state.canSave());
        // Another application chosen: what was refused no longer applies.
        if (state.rule.bundleIdentifier != refusedIdentifier_) refusal_->hide();
        fitHeight();
    }

    // Each refusal appears anew, so that a screen reader speaks the second as it did the first.
    void showRefusal(const QString& message, const std::string& bundleIdentifier) {
        refusedIdentifier_ = bundleIdentifier;
        // Hiding before showing makes the alert appear again even when it was already visible.
        refusal_->hide();
        refusal_->setLabelText(message);
        refusal_->show();
        fitHeight();
    }

private:
    // The width is fixed; the height follows the content, which a long name or a refusal wraps.
    void fitHeight() {
        // Wrapping labels make the height depend on the width, so it is measured at the fixed
        // width when the layout supports that. Otherwise the size hint decides.
        setFixedHeight(layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width)
                                                     : layout()->totalSizeHint().height());
    }

    UUID stateID_;
    StyledLabel* title_;
    StatusFactRow* app_;
    SegmentedPicker* presets_;
    SegmentedPicker* exitBehaviors_;
    ToggleSwitch* enabled_;
    StyledLabel* refusal_;
    // The bundle identifier that the visible refusal applies to.
    std::string refusedIdentifier_;
    GlassButton* save_;
};

// --- AutomationSettingsSection

AutomationSettingsSection::AutomationSettingsSection(std::shared_ptr<AutomationFeatureController> controller,
                                                     ApplicationBundleChooser chooser, QWidget* parent)
    : QWidget(parent),
      controller_(std::move(controller)),
      chooser_(std::move(chooser)),
      bundleWork_(&async::BackgroundPool::shared(async::WorkPriority::userInitiated)),
      bundleMain_(&QtMainExecutor::application()),
      editor_(controller_, [this](ApplicationChoiceHandler chosen) { chooseApplication(std::move(chosen)); }),
      presenter_(*controller_, editor_),
      status_(caption(QStringLiteral("automationStatus"))),
      notice_(new GlassNotice(QStringLiteral("Automation rules need attention"), QString(),
                              ProtectionEvidenceTone::warning)),
      templateMenu_(new QMenu(this)),
      emptyText_(caption(QStringLiteral("emptyText"))),
      rowsBox_(new QWidget),
      message_(caption(QStringLiteral("message"))) {
    // The members are built in declaration order: editor_ uses controller_ and this page's
    // chooser, and presenter_ then uses both controller_ and editor_.
    setObjectName(QStringLiteral("automationSettingsSection"));
    notice_->setObjectName(QStringLiteral("storageNotice"));
    templateMenu_->setObjectName(QStringLiteral("templateMenu"));
    emptyText_->setLabelText(
        QStringLiteral("Rules run when a matching app launches and can restore protection when that app quits."));
    for (const auto& from : AutomationTemplate::builtInTemplates())
        templateMenu_->addAction(text(from.displayName), this, [this, from] { editor_.addRule(from); });
    auto* addTemplate = button(QStringLiteral("Add Template"), VeluGlassButtonRole::standard,
                               QStringLiteral("addTemplateButton"), nullptr);
    addTemplate->setMenu(templateMenu_);
    // Kept as the start of the Tab chain that refreshRows threads through the rows.
    addTemplate_ = addTemplate;

    auto* rows = new QVBoxLayout(rowsBox_);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(14);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    auto* beta = new GlassSectionHeader(QStringLiteral("Beta"));
    // A badge on the page, not a title of what follows.
    beta->setProperty("accessibleHeading", false);
    column->addWidget(beta);
    column->addWidget(status_);
    column->addWidget(notice_);
    addRule_ = button(QStringLiteral("Add Rule"), VeluGlassButtonRole::prominent, QStringLiteral("addRuleButton"),
                      [this] { editor_.addRule(); });
    column->addLayout(buttonRow({addRule_, addTemplate}));
    column->addWidget(emptyText_);
    column->addWidget(rowsBox_);
    column->addWidget(message_);
    // Any height beyond the content stays below it.
    column->addStretch(1);

    connect(&presenter_, &AutomationPresenter::controllerChanged, this, &AutomationSettingsSection::refresh);
    connect(&presenter_, &AutomationPresenter::editorChanged, this, &AutomationSettingsSection::refresh);
    // Fills every part once, before any signal has arrived.
    refresh();
}

// The page is going, so no focus is handed anywhere.
AutomationSettingsSection::~AutomationSettingsSection() { closeSheet(false); }

AppFeatureBridge::SettingsSectionFactory AutomationSettingsSection::factory(
    std::shared_ptr<AutomationFeatureController> controller, ApplicationBundleChooser chooser) {
    // Each page made by the factory shares the controller and gets its own copy of the chooser.
    return [controller = std::move(controller), chooser = std::move(chooser)](QWidget* parent) -> QWidget* {
        return new AutomationSettingsSection(controller, chooser, parent);
    };
}

void AutomationSettingsSection::hideEvent(QHideEvent* event) {
    // A hide that is not spontaneous comes from the application, for example when another page is
    // shown; minimizing is spontaneous. The cancel closes the sheet through the next refresh.
    if (!event->spontaneous() && editor_.editorState()) editor_.cancelEditor();
    QWidget::hideEvent(event);
}

QDialog* AutomationSettingsSection::editorSheet() const { return sheet_.data(); }

void AutomationSettingsSection::chooseApplication(ApplicationChoiceHandler chosen) {
    // Without a chooser, the handler is never called.
    if (!chooser_) return;
    // Taken before the dialog opens, so focus returns to the button that asked for it.
    const QPointer<QWidget> opener = this->opener();
    // Over the sheet while it is open, so that it is not blocked by it.
    auto bundle = chooser_(sheet_ ? static_cast<QWidget*>(sheet_.data()) : window());
    giveFocusBack(opener);
    // A cancelled choice is answered at once, on this call.
    if (!bundle) return chosen(std::nullopt);
    // Read off the GUI thread; the answer comes to this page only while it is there.
    readApplicationChoice(std::move(*bundle), *bundleWork_, *bundleMain_,
                          [page = QPointer<AutomationSettingsSection>(this),
                           chosen = std::move(chosen)](std::optional<ApplicationChoice> choice) {
                              // If the page is deleted before the answer comes back, the handler
                              // is dropped and is never called.
                              if (page) chosen(std::move(choice));
                          });
}

void AutomationSettingsSection::refresh() {
    const auto& status = presenter_.statusText();
    status_->setLabelText(status ? text(*status) : QString());
    status_->setVisible(status.has_value());
    const auto& notice = presenter_.storageNotice();
    notice_->setDetail(notice ? text(*notice) : QString());
    notice_->setVisible(notice.has_value());
    // Rows come before the sheet: refreshRows may move focus, and refreshSheet then takes its
    // opener from the page as it stands after that.
    refreshRows();
    message_->setLabelText(text(presenter_.message()));
    message_->setVisible(!presenter_.message().empty());
    refreshSheet();
}

void AutomationSettingsSection::refreshRows() {
    const auto& rules = presenter_.rules();
    // The old order, kept for finding a removed row's neighbours.
    const std::vector<AutomationRuleRow*> before = rows_;
    std::vector<AutomationRuleRow*> unused = std::move(rows_);
    rows_.clear();
    for (const auto& rule : rules) {
        // A row keeps its rule across edits, so that focus and the pointer stay where they were.
        auto found = std::find_if(unused.begin(), unused.end(), [&](auto* row) { return row->rule().id == rule.id; });
        AutomationRuleRow* row = nullptr;
        if (found != unused.end()) {
            row = *found;
            unused.erase(found);
        } else {
            row = new AutomationRuleRow(editor_, rowsBox_);
        }
        row->display(rule);
        rows_.push_back(row);
    }
    // The keyboard in a row that goes moves to the same control of the next rule, else of the one
    // before, else to Add Rule: never nowhere.
    QWidget* focused = window()->focusWidget();
    const auto gone =
        std::find_if(unused.begin(), unused.end(), [&](auto* row) { return focused && row->isAncestorOf(focused); });
    if (gone != unused.end()) {
        const auto at = std::find(before.begin(), before.end(), *gone);
        auto kept = [&](auto* row) { return std::find(rows_.begin(), rows_.end(), row) != rows_.end(); };
        // For example, before = [A, B, C] with B's Delete button focused: C is kept, so C's Delete
        // button gets focus. If B was last, A's gets it; if no row is kept, Add Rule does.
        const auto next = std::find_if(std::next(at), before.end(), kept);
        const auto previous = std::find_if(std::make_reverse_iterator(at), before.rend(), kept);
        AutomationRuleRow* heir = next != before.end() ? *next : previous != before.rend() ? *previous : nullptr;
        // Every row names its controls alike, so the same object name finds the same control in
        // the heir row.
        QWidget* control = heir ? heir->findChild<QWidget*>(focused->objectName()) : nullptr;
        giveFocusBack(control ? control : addRule_);
    }
    // The presenter calls on a turn of its own, never from inside a row's click: a row goes at once.
    for (auto* row : unused) delete row;
    auto* layout = static_cast<QVBoxLayout*>(rowsBox_->layout());
    while (auto* item = layout->takeAt(0)) delete item;
    // Tab follows the rows as shown, not the order they were made in: a row made for a rule added or
    // renamed above others would come after them.
    QWidget* previous = addTemplate_;
    for (auto* row : rows_) {
        layout->addWidget(row);
        // A row made after rowsBox_ was shown stays hidden until it is shown.
        row->show();
        for (QWidget* control : row->controls()) {
            // Each control follows the one before it, starting from Add Template.
            QWidget::setTabOrder(previous, control);
            previous = control;
        }
    }
    emptyText_->setVisible(rules.empty());
    rowsBox_->setVisible(!rules.empty());
}

void AutomationSettingsSection::refreshSheet() {
    const auto& state = presenter_.editorState();
    // No editor state: the sheet closes and focus returns to its opener.
    if (!state) {
        closeSheet();
        return;
    }
    // The same opening: the sheet updates in place and keeps its focus.
    if (sheet_ && sheet_->stateID() == state->id) {
        sheet_->display(*state);
        return;
    }
    // Every opening starts from the rule it was given.
    closeSheet(false);
    // Taken before the sheet exists, from the button whose press led here.
    sheetOpener_ = opener();
    sheet_ = new AutomationRuleEditorSheet(editor_, *state, window());
    // Over the middle of the settings window, as its sheet. Left to itself, Qt allows for a window
    // frame it guesses where none is known, and the sheet ends up off the middle.
    QRect placed(QPoint(0, 0), sheet_->size());
    // The centre of the window's geometry, so the sheet sits in the middle of the settings window.
    placed.moveCenter(window()->geometry().center());
    sheet_->setGeometry(placed);
    const UUID opened = state->id;
    // Closed by the window system or Escape: the editor closes without a result.
    connect(sheet_, &QDialog::finished, this, [this, opened] {
        // Cancels only when the editor is still on this opening; closeSheet disconnects first, so
        // its own hide never cancels anything.
        if (editor_.editorState() && editor_.editorState()->id == opened) editor_.cancelEditor();
    });
    sheet_->show();
}

void AutomationSettingsSection::closeSheet(bool giveFocus) {
    if (!sheet_) return;
    AutomationRuleEditorSheet* sheet = sheet_;
    // Cleared first, so a refresh that this close sets off sees no sheet.
    sheet_ = nullptr;
    // Removes the finished connection to this page, so the hide below cannot cancel the editor.
    sheet->disconnect(this);
    // The page may go while the sheet is still handling an event of its own.
    sheet->hide();
    sheet->deleteLater();
    // Falls back to Add Rule when the opener has been deleted.
    if (giveFocus) giveFocusBack(sheetOpener_ ? sheetOpener_.data() : addRule_);
}

QWidget* AutomationSettingsSection::opener() const {
    QWidget* pressed = lastPressed();
    // A pressed button counts only when it sits in this page's window or in its sheet; a press
    // elsewhere falls back to Add Rule.
    if (pressed && (window()->isAncestorOf(pressed) || (sheet_ && sheet_->isAncestorOf(pressed)))) return pressed;
    return addRule_;
}

}  // namespace velunor
