// A push button drawn in the look its role gets on this system: glass or prominent glass where the
// platform has glass, else bordered or bordered prominent; plain on both. The look is chosen each
// time the button is drawn.
#pragma once

#include <QAbstractButton>
#include <QMenu>
#include <QPointer>

#include "app/ui/kit/glass_surfaces.h"
#include "app/ui/kit/keyboard_focus.h"

namespace velunor {

class GlassButton : public KeyboardFocusRing<QAbstractButton> {
    Q_OBJECT
public:
    enum class Shape { automatic, circle };

    // A press emits clicked().
    GlassButton(const QString& text, VeluGlassButtonRole role, QWidget* parent = nullptr);

    VeluGlassButtonRole role() const { return role_; }
    void setRole(VeluGlassButtonRole role);
    GlassButtonLook look() const { return glassButtonLook(role_); }

    // A symbol before the text (or alone when there is no text), drawn at pointSize.
    void setSymbol(const QString& systemName, qreal pointSize = 13);
    QString symbolName() const { return symbolName_; }
    // automatic: rounded on the bordered looks, a capsule on glass; circle: whatever the role.
    void setShape(Shape shape);
    Shape shape() const { return shape_; }
    // The text's style; plain buttons are often secondary.
    void setForeground(ForegroundStyle style);
    // A pull-down button: a click opens menu under the button, and a chevron follows the text. The
    // button does not own the menu.
    void setMenu(QMenu* menu);
    QMenu* menu() const { return menu_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    QPainterPath shapePath(const QRectF& rect) const;

    VeluGlassButtonRole role_;
    QString symbolName_;
    qreal symbolPointSize_ = 13;
    Shape shape_ = Shape::automatic;
    std::optional<ForegroundStyle> foreground_;
    QPointer<QMenu> menu_;
};

}  // namespace velunor
