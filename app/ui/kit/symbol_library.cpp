/*
 * Loads SVG icons by dotted name from one directory, turns them into one-colour images and draws
 * them at whole device-pixel sizes; a widget shows one such icon. A process-wide library is made
 * on first use from the application bundle unless setShared installs another. Drawing runs paint →
 * image → renderer: paint works out pixel size and position, image caches coloured rasters per
 * name, size and colour, and renderer caches parsed SVGs, including names that have none.
 * SymbolImage draws through the shared library on each paint and, while its animation runs, swaps
 * its previous name for its current one.
 */
#include "app/ui/kit/symbol_library.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>
#include <cmath>

#include "platform/bundle_info.h"

namespace velunor {

namespace {

// A function-local static, so it exists before any caller's first use; an empty pointer means
// nothing has been made or installed yet.
std::shared_ptr<const SymbolLibrary>& sharedLibrary() {
    static std::shared_ptr<const SymbolLibrary> library;
    return library;
}

// Dotted words of a-z and 0-9, checked by hand: compiling an expression for it was a measurable
// part of drawing the menu-bar icon at launch.
bool isSymbolName(const QString& name) {
    // True once the current word has at least one character. Example: "arrow.clockwise" passes,
    // while "arrow.", ".arrow", "a..b", "Arrow" and the empty string all fail, since a dot needs a
    // character before it.
    bool wordStarted = false;
    for (const QChar character : name) {
        const char16_t code = character.unicode();
        if ((code >= u'a' && code <= u'z') || (code >= u'0' && code <= u'9')) {
            wordStarted = true;
        } else if (code == u'.' && wordStarted) {
            wordStarted = false;
        } else {
            return false;
        }
    }
    // The final check turns down an empty name and one that ends in a dot.
    return wordStarted;
}

// Black parts keep their coverage and white parts are cut out, so one icon file can hold both the
// glyph and the holes in it; what remains takes color.
void colorize(QImage& image, const QColor& color) {
    const QRgb target = color.rgba();
    const int red = qRed(target), green = qGreen(target), blue = qBlue(target), alpha = qAlpha(target);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = line[x];
            const int a = qAlpha(pixel);
            if (a == 0) continue;
            const int light = (qRed(pixel) + qGreen(pixel) + qBlue(pixel)) / 3;  // premultiplied
            // Example: opaque black (a 255, light 0) keeps coverage 255, opaque white (light 255)
            // drops to 0, and an opaque grey of 128 gives 127. Coverage is then scaled by the
            // colour's own alpha and written premultiplied, as the image format needs.
            const int coverage = std::clamp(a - light, 0, 255) * alpha / 255;
            line[x] = qRgba(red * coverage / 255, green * coverage / 255, blue * coverage / 255, coverage);
        }
    }
}

}  // namespace

SymbolLibrary::SymbolLibrary(std::filesystem::path directory) : directory_(std::move(directory)) {}

SymbolLibrary::~SymbolLibrary() = default;

std::filesystem::path SymbolLibrary::bundleDirectory(const std::filesystem::path& bundle) {
    return bundle / "Contents" / "Resources" / "symbols";
}

const SymbolLibrary& SymbolLibrary::shared() { return *sharedPointer(); }

std::shared_ptr<const SymbolLibrary> SymbolLibrary::sharedPointer() {
    auto& library = sharedLibrary();
    // Made on first use only. Outside a bundle the directory is empty, so no name finds a renderer
    // and every image falls back to the ring drawn in image().
    if (!library) {
        const auto bundle = platform::mainBundlePath();
        library = std::make_shared<SymbolLibrary>(bundle ? bundleDirectory(*bundle) : std::filesystem::path());
    }
    return library;
}

// The static drops its hold on the old library here, so the old one stays alive only through other
// shared pointers; what must keep drawing with it should hold one from sharedPointer rather than
// the reference shared() returns.
void SymbolLibrary::setShared(std::shared_ptr<const SymbolLibrary> library) { sharedLibrary() = std::move(library); }

QSvgRenderer* SymbolLibrary::renderer(const QString& name) const {
    // A hit returns the cached renderer, which may be null: a name that failed once is not looked
    // up on disk again.
    if (const auto found = renderers_.constFind(name); found != renderers_.constEnd()) return found->get();
    std::shared_ptr<QSvgRenderer> renderer;
    // Only names isSymbolName accepts become a path, so the file looked for is always directly
    // inside directory_.
    if (isSymbolName(name) && !directory_.empty()) {
        QFile file(QString::fromStdString((directory_ / (name.toStdString() + ".svg")).string()));
        if (file.open(QIODevice::ReadOnly)) {
            auto candidate = std::make_shared<QSvgRenderer>(file.readAll());
            // A file that opens but does not parse leaves renderer null, which is cached just as a
            // missing file is.
            if (candidate->isValid()) renderer = std::move(candidate);
        }
    }
    renderers_.insert(name, renderer);
    return renderer.get();
}

bool SymbolLibrary::contains(const QString& name) const { return renderer(name) != nullptr; }

void SymbolLibrary::readAll() const {
    // Ahead of time only: a directory that cannot be listed leaves each icon to its first drawing.
    std::error_code error;
    // Any listing error ends the loop; icons read before it stay cached.
    for (std::filesystem::directory_iterator entry(directory_, error), end; !error && entry != end;
         entry.increment(error)) {
        // The stem is the symbol name, so each file is parsed and cached under the key paint later
        // asks for; stems that are not valid names are cached as null.
        if (entry->path().extension() == ".svg") renderer(QString::fromStdString(entry->path().stem().string()));
    }
}

QImage SymbolLibrary::image(const QString& name, int size, const QColor& color) const {
    // Name, size and the colour as eight hex digits, e.g. "gearshape|32|ff000000" for opaque black
    // at 32 pixels.
    const QString key = QStringLiteral("%1|%2|%3").arg(name).arg(size).arg(color.rgba(), 8, 16);
    if (const auto found = images_.constFind(key); found != images_.constEnd()) return *found;
    // A size of zero or less still gives a 1×1 image, so the painter has a device.
    QImage image(std::max(size, 1), std::max(size, 1), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSvgRenderer* svg = renderer(name);
    // An unknown name draws the question-mark icon, itself looked up through the same cache.
    if (!svg) svg = renderer(QString::fromLatin1(missingSymbolImageName));
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, true);
        if (svg) {
            svg->setAspectRatioMode(Qt::KeepAspectRatio);
            svg->render(&painter, QRectF(0, 0, size, size));
        } else {
            // Not even the question mark: a ring, so that a missing icon still shows as a gap in place.
            painter.setPen(QPen(Qt::black, std::max(1.0, size / 12.0)));
            painter.drawEllipse(QRectF(size * 0.1, size * 0.1, size * 0.8, size * 0.8));
        }
    }
    // The painter was destroyed at the closing brace, so all rendering has reached the image
    // before it is coloured.
    colorize(image, color);
    // Once more than 512 images are held, the whole cache is dropped, which bounds memory at the
    // cost of drawing again.
    if (images_.size() > 512) images_.clear();
    images_.insert(key, image);
    return image;
}

void SymbolLibrary::paint(QPainter& painter, const QRectF& box, const QString& name, const QColor& color) const {
    const QTransform& device = painter.deviceTransform();
    // The larger of the device's pixel ratio and the painter's horizontal scale, so an icon in a
    // scaled painter is rasterised at its final resolution.
    const qreal scale = std::max(painter.device()->devicePixelRatioF(), std::hypot(device.m11(), device.m12()));
    const qreal edge = std::min(box.width(), box.height());
    // Example: an 18×16 box at scale 2 gives edge 16, 32 pixels and logical 16; an edge of 15.3
    // gives lround(30.6) = 31 pixels and logical 15.5, a square fitted to whole pixels and centred
    // in the box.
    const int pixels = std::max(1, static_cast<int>(std::lround(edge * scale)));
    const qreal logical = pixels / scale;
    QPointF topLeft = box.center() - QPointF(logical / 2, logical / 2);
    // Whole device pixels keep the glyph's edges as sharp as they were drawn.
    if (device.type() <= QTransform::TxScale) {
        const QPointF onDevice = device.map(topLeft);
        topLeft = device.inverted().map(QPointF(std::round(onDevice.x()), std::round(onDevice.y())));
    }
    QImage glyph = image(name, pixels, color);
    // With the ratio set, drawImage into the logical-sized rectangle maps the image's pixels one
    // to one.
    glyph.setDevicePixelRatio(scale);
    // save and restore keep the smooth-transform hint out of the caller's painter.
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(QRectF(topLeft, QSizeF(logical, logical)), glyph);
    painter.restore();
}

// --- SymbolImage

SymbolImage::SymbolImage(const QString& systemName, qreal pointSize, ForegroundStyle style, QWidget* parent)
    : QWidget(parent), systemName_(systemName), pointSize_(pointSize), style_(std::move(style)) {
    setObjectName(QStringLiteral("symbol"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Runs from 0 to 1 over 240 ms; each step only asks for a repaint, and paintEvent reads the
    // current value.
    replace_.setStartValue(0.0);
    replace_.setEndValue(1.0);
    replace_.setDuration(240);
    replace_.setEasingCurve(QEasingCurve::InOutQuad);
    connect(&replace_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

void SymbolImage::setSystemName(const QString& systemName) {
    if (systemName == systemName_) return;
    // The outgoing name is drawn during the first half of the animation.
    previousName_ = systemName_;
    systemName_ = systemName;
    // Off screen there is nothing to animate: the new symbol is simply there.
    if (isVisible() && replaceEffect_) {
        // Stopping first restarts from 0 when a second change comes mid-animation; the outgoing
        // glyph is then the name just replaced.
        replace_.stop();
        replace_.start();
    }
    update();
}

void SymbolImage::setForeground(ForegroundStyle style) {
    style_ = std::move(style);
    update();
}

void SymbolImage::setBackdrop(std::optional<AdaptiveColor> color, qreal opacity) {
    backdrop_ = std::move(color);
    backdropOpacity_ = opacity;
    update();
}

void SymbolImage::setFrame(QSize size) {
    frame_ = size;
    // Fixed in both directions, so no layout stretches or shrinks the frame; the glyph stays
    // centred in it.
    setFixedSize(size);
    updateGeometry();
}

QSize SymbolImage::sizeHint() const {
    if (frame_) return *frame_;
    // Example: 12 points give a 14.4 glyph, rounded up to a 15×15 hint so no part of it is
    // clipped.
    const int edge = static_cast<int>(std::ceil(glyphSize(pointSize_)));
    return {edge, edge};
}

QRectF SymbolImage::glyphRect() const {
    const qreal edge = glyphSize(pointSize_);
    return {QRectF(rect()).center() - QPointF(edge / 2, edge / 2), QSizeF(edge, edge)};
}

void SymbolImage::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setOpacity(enabledOpacity(*this));
    if (backdrop_) {
        // The circle's diameter is the widget's shorter side, centred, so it fills the frame
        // rather than the glyph box.
        const qreal edge = std::min(width(), height());
        QColor circle = backdrop_->resolve(palette());
        // The colour's own alpha is multiplied by the opacity given to setBackdrop.
        circle.setAlphaF(static_cast<float>(circle.alphaF() * backdropOpacity_));
        painter.setPen(Qt::NoPen);
        painter.setBrush(circle);
        painter.drawEllipse(QRectF(QRectF(rect()).center() - QPointF(edge / 2, edge / 2), QSizeF(edge, edge)));
    }
    const QColor color = style_.resolve(palette());
    const QRectF glyph = glyphRect();
    const auto& library = SymbolLibrary::shared();
    if (replace_.state() != QAbstractAnimation::Running) {
        library.paint(painter, glyph, systemName_, color);
        return;
    }
    // The old glyph shrinks away, then the new one grows into place.
    const qreal progress = replace_.currentValue().toReal();
    const bool outgoing = progress < 0.5;
    // Example: at progress 0.25 the old glyph has phase 0.5, so scale 0.8 and half opacity; at 0.5
    // the phase is 0 and nothing shows; at 0.75 the new glyph is at 0.8 and half opacity, reaching
    // full size at 1.
    const qreal phase = outgoing ? 1 - progress * 2 : (progress - 0.5) * 2;
    const qreal scale = 0.6 + 0.4 * phase;
    painter.setOpacity(painter.opacity() * phase);
    const QSizeF size = glyph.size() * scale;
    library.paint(painter, QRectF(glyph.center() - QPointF(size.width() / 2, size.height() / 2), size),
                  outgoing ? previousName_ : systemName_, color);
}

}  // namespace velunor
