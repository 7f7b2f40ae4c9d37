// The six components most screens are made of: the status hero, the toggle card, the notice, the
// fact row, the section header and the circular icon button. Texts are shown as given; symbols are
// names from the symbol library. Callers choose every text, symbol, tint and action, and update a
// component in place through its setters.
//
// Object names: the component carries the name below unless the caller sets its own; its parts are
// "icon", "title", "detail", "chevron", "label" and "value". Accessible names are the titles (the
// help text for the icon button), accessible descriptions the details.
#pragma once

#include <QAbstractButton>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/ui/kit/glass_button.h"
#include "app/ui/kit/glass_surfaces.h"
#include "app/ui/kit/keyboard_focus.h"
#include "app/ui/kit/styled_label.h"
#include "app/ui/kit/symbol_library.h"

namespace velunor {

// "glassStateHero": the status card at the top of the menu.
class GlassStateHero : public QWidget {
    Q_OBJECT
public:
    GlassStateHero(const QString& title, const QString& detail, const QString& systemName, AdaptiveColor tint,
                   QWidget* parent = nullptr);
    void setTitle(const QString& title);
    void setDetail(const QString& detail);
    void setSystemName(const QString& systemName);
    void setTint(AdaptiveColor tint);
    AdaptiveColor tint() const { return tint_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AdaptiveColor tint_;
    SymbolImage* icon_;
    StyledLabel* title_;
    StyledLabel* detail_;
};

// "glassToggleRow": a card that is one big button. Not enabled: drawn at half opacity with its icon
// in the secondary colour, and clicks do nothing.
class GlassToggleRow : public KeyboardFocusRing<QAbstractButton> {
    Q_OBJECT
public:
    // A press emits clicked().
    GlassToggleRow(const QString& title, const QString& detail, const QString& systemName, bool isEnabled,
                   AdaptiveColor tint, QWidget* parent = nullptr);
    void setTitle(const QString& title);
    void setDetail(const QString& detail);
    void setSystemName(const QString& systemName);
    void setTint(AdaptiveColor tint);
    void setRowEnabled(bool isEnabled);
    // Keeps room for a detail of so many lines, the texts centred in it, so that the card keeps its
    // height while its detail changes within them.
    void reserveDetailLines(int lines);
    bool isRowEnabled() const { return actionEnabled(); }
    AdaptiveColor tint() const { return tint_; }

    static constexpr qreal cornerRadius = 26;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    void changeEvent(QEvent* event) override;
    void actionEnabledChanged() override { updateIcon(); }

private:
    void updateIcon();

    AdaptiveColor tint_;
    SymbolImage* icon_;
    StyledLabel* title_;
    StyledLabel* detail_;
};

// "glassNotice": an advisory card coloured by its tone.
class GlassNotice : public QWidget {
    Q_OBJECT
public:
    GlassNotice(const QString& title, const QString& detail, ProtectionEvidenceTone tone, QWidget* parent = nullptr);
    void setTitle(const QString& title);
    void setDetail(const QString& detail);
    void setTone(ProtectionEvidenceTone tone);
    ProtectionEvidenceTone tone() const { return tone_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ProtectionEvidenceTone tone_;
    SymbolImage* icon_;
    StyledLabel* title_;
    StyledLabel* detail_;
};

// "statusFactRow": a label and a right-aligned value, with an optional detail line under them. It
// has no surface of its own; a long value wraps and stays right-aligned.
class StatusFactRow : public QWidget {
    Q_OBJECT
public:
    StatusFactRow(const QString& label, const QString& value, std::optional<QString> detail = std::nullopt,
                  QWidget* parent = nullptr);
    void setLabel(const QString& label);
    void setValue(const QString& value);
    // Absent or empty: no detail line.
    void setDetail(std::optional<QString> detail);

private:
    void updateAccessibility();

    StyledLabel* label_;
    StyledLabel* value_;
    StyledLabel* detail_;
};

// "glassSectionHeader": a small secondary heading, as given (no case change).
class GlassSectionHeader : public StyledLabel {
    Q_OBJECT
public:
    explicit GlassSectionHeader(const QString& title, QWidget* parent = nullptr);
};

// "glassIconButton": a circular button with a symbol; the help text is its tooltip and its
// accessible name.
class GlassIconButton : public GlassButton {
    Q_OBJECT
public:
    GlassIconButton(const QString& systemName, const QString& helpText, VeluGlassButtonRole role,
                    QWidget* parent = nullptr);
    void setSystemName(const QString& systemName);
    void setHelpText(const QString& helpText);
};

}  // namespace velunor
