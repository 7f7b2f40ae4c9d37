// Our own icons, keyed by the symbol names the model and the screens use, read from the application
// bundle at run time and coloured when they are drawn.
#pragma once

#include <QColor>
#include <QHash>
#include <QImage>
#include <QRectF>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/ui/kit/glass_surfaces.h"

class QPainter;
class QSvgRenderer;

namespace velunor {

class SymbolLibrary {
public:
    // Icons are <directory>/<name>.svg.
    explicit SymbolLibrary(std::filesystem::path directory);
    ~SymbolLibrary();
    SymbolLibrary(const SymbolLibrary&) = delete;
    SymbolLibrary& operator=(const SymbolLibrary&) = delete;

    // <bundle>/Contents/Resources/symbols
    static std::filesystem::path bundleDirectory(const std::filesystem::path& bundle);
    // The icons of the bundle the running executable sits in (none outside a bundle), unless replaced.
    static const SymbolLibrary& shared();
    // The same, for what draws later and must keep it.
    static std::shared_ptr<const SymbolLibrary> sharedPointer();
    static void setShared(std::shared_ptr<const SymbolLibrary> library);

    const std::filesystem::path& directory() const { return directory_; }
    // Whether name has an icon that parses. Names are dotted words; anything else has none.
    bool contains(const QString& name) const;
    // Reads every icon of the directory ahead of its first drawing.
    void readAll() const;

    // The icon of name, or the question mark when it has none, filling box (a square is kept and
    // centred), with every drawn part in color. Parts an icon draws in white are cut out of it.
    void paint(QPainter& painter, const QRectF& box, const QString& name, const QColor& color) const;
    // The same as an image of size × size device pixels.
    QImage image(const QString& name, int size, const QColor& color) const;

private:
    QSvgRenderer* renderer(const QString& name) const;

    std::filesystem::path directory_;
    mutable QHash<QString, std::shared_ptr<QSvgRenderer>> renderers_;
    mutable QHash<QString, QImage> images_;
};

inline constexpr const char* missingSymbolImageName = "questionmark.circle";

// A symbol drawn like text at a point size, in a fixed frame, optionally on a filled circle that
// fills the frame. A change of symbol is shown by replacing the old glyph with the new one.
class SymbolImage : public QWidget {
    Q_OBJECT
public:
    SymbolImage(const QString& systemName, qreal pointSize, ForegroundStyle style, QWidget* parent = nullptr);

    QString systemName() const { return systemName_; }
    void setSystemName(const QString& systemName);
    ForegroundStyle foreground() const { return style_; }
    void setForeground(ForegroundStyle style);
    // A circle of color at opacity behind the glyph; none by default.
    void setBackdrop(std::optional<AdaptiveColor> color, qreal opacity);
    // Whether a change of symbol is animated (the default); off, the new glyph is simply there.
    void setReplaceEffect(bool enabled) { replaceEffect_ = enabled; }
    // Fixes the frame; by default it is the glyph's own box.
    void setFrame(QSize size);

    // The glyph's edge length for a point size: a symbol is a little larger than the text it sits in.
    static qreal glyphSize(qreal pointSize) { return pointSize * 1.2; }
    QRectF glyphRect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString systemName_;
    QString previousName_;
    qreal pointSize_;
    ForegroundStyle style_;
    std::optional<AdaptiveColor> backdrop_;
    qreal backdropOpacity_ = 0;
    std::optional<QSize> frame_;
    QVariantAnimation replace_;
    bool replaceEffect_ = true;
};

}  // namespace velunor
