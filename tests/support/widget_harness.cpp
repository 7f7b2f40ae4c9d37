/*
 * Implements the widget-test helpers. They cover fixed palettes, offscreen layout at a width,
 * rendering at a device pixel ratio, saving renders, and sampling and comparing colours. A test
 * usually calls showAtWidth, then render, then pixelAt, and checks the result with colorNear.
 * pixelAt takes points in widget units because render records its scale as the image's device
 * pixel ratio. over composites two colours, so a test can predict how a translucent colour looks
 * on its background. None of these functions keeps state between calls.
 */
#include "tests/support/widget_harness.h"

#include <QApplication>
#include <QDir>
#include <QLayout>
#include <QStyle>
#include <cmath>

namespace velunor::testing {

// VELUNOR_BUNDLE_DIR is a macro from the build; the path is returned as it is and is not checked.
std::filesystem::path stagedBundle() { return VELUNOR_BUNDLE_DIR; }

QPalette lightPalette() { return QApplication::style()->standardPalette(); }

// Starts from the light palette, so roles not set here keep their light values. Active and
// Inactive get the full dark set; Disabled gets only the window colour and greyed text.
QPalette darkPalette() {
    QPalette palette = lightPalette();
    const QColor window(0x26, 0x27, 0x2b), text(0xec, 0xec, 0xee), base(0x1c, 0x1d, 0x20);
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Window, window);
        palette.setColor(group, QPalette::WindowText, text);
        palette.setColor(group, QPalette::Base, base);
        palette.setColor(group, QPalette::AlternateBase, window);
        palette.setColor(group, QPalette::Text, text);
        palette.setColor(group, QPalette::Button, QColor(0x33, 0x34, 0x38));
        palette.setColor(group, QPalette::ButtonText, text);
        palette.setColor(group, QPalette::ToolTipBase, base);
        palette.setColor(group, QPalette::ToolTipText, text);
    }
    palette.setColor(QPalette::Disabled, QPalette::Window, window);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x80, 0x80, 0x84));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x84));
    return palette;
}

void showAtWidth(QWidget& widget, int width) {
    // WA_DontShowOnScreen lets show() polish and lay out the widget without a window on any
    // screen.
    widget.setAttribute(Qt::WA_DontShowOnScreen, true);
    widget.show();
    // Wrapped text changes heights, which changes the layouts above it: settle, then fit again.
    for (int round = 0; round < 3; ++round) {
        // Height-for-width widgets are asked for their height at exactly this width. The max with
        // minimumSizeHint keeps the widget from being resized below what its layout allows.
        const int height = widget.hasHeightForWidth() ? widget.heightForWidth(width) : widget.sizeHint().height();
        widget.resize(width, std::max(height, widget.minimumSizeHint().height()));
        if (widget.layout()) widget.layout()->activate();
        QApplication::processEvents();
    }
}

QImage render(QWidget& widget, qreal scale, Background background) {
    // The pixel size is the widget size times scale, rounded: a 101×40 widget at scale 1.5 gives
    // 152×60. The device pixel ratio then lets the widget paint in its own units.
    QImage image(QSize(std::lround(widget.width() * scale), std::lround(widget.height() * scale)),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    // Starts transparent, so with Background::none every pixel the widget does not paint keeps
    // alpha 0.
    image.fill(Qt::transparent);
    widget.render(&image, {}, {},
                  background == Background::window ? QWidget::DrawWindowBackground | QWidget::DrawChildren
                                                   : QWidget::DrawChildren);
    return image;
}

std::filesystem::path saveRender(const QImage& image, const QString& name, const QString& folder) {
    // VELUNOR_BINARY_DIR comes from the build. Missing folders are created, and a render with the
    // same name replaces the earlier file.
    const std::filesystem::path directory =
        std::filesystem::path(VELUNOR_BINARY_DIR) / "screenshots" / folder.toStdString();
    std::filesystem::create_directories(directory);
    const auto path = directory / (name.toStdString() + ".png");
    image.save(QString::fromStdString(path.string()), "PNG");
    return path;
}

// Converts widget units to device pixels by flooring: at ratio 2, point (3.4, 5.9) reads pixel (6,
// 11).
QColor pixelAt(const QImage& image, QPointF point) {
    const qreal scale = image.devicePixelRatio();
    return image.pixelColor(static_cast<int>(std::floor(point.x() * scale)),
                            static_cast<int>(std::floor(point.y() * scale)));
}

QColor pixelAt(const QImage& image, const QWidget& root, const QWidget& widget, QPointF point) {
    // mapTo works on integer points, so the fraction is split off and added back. (2.5, 3.25)
    // rounds to (3, 3) with a remainder of (-0.5, 0.25). In a child at (10, 20) that gives (13,
    // 23) + (-0.5, 0.25) = (12.5, 23.25).
    return pixelAt(image, widget.mapTo(&root, point.toPoint()) + (point - point.toPoint()));
}

QColor over(const QColor& top, const QColor& bottom) {
    // Source-over on unpremultiplied colours. Half-transparent red over opaque blue gives a = 0.5,
    // b = 0.5 and alpha = 1, so the result is (0.5, 0, 0.5), fully opaque.
    const double a = top.alphaF(), b = bottom.alphaF() * (1 - a), alpha = a + b;
    // When both colours are fully transparent the result is transparent black, and the division
    // below is never reached.
    if (alpha <= 0) return QColor(0, 0, 0, 0);
    auto mix = [&](double t, double u) { return (t * a + u * b) / alpha; };
    return QColor::fromRgbF(static_cast<float>(mix(top.redF(), bottom.redF())),
                            static_cast<float>(mix(top.greenF(), bottom.greenF())),
                            static_cast<float>(mix(top.blueF(), bottom.blueF())), static_cast<float>(alpha));
}

::testing::AssertionResult colorNear(const QColor& actual, const QColor& expected, int tolerance) {
    // Channels are compared on the 0-255 scale. Alpha counts as well, so the right RGB at another
    // opacity still fails.
    const int channels[][2] = {{actual.red(), expected.red()},
                               {actual.green(), expected.green()},
                               {actual.blue(), expected.blue()},
                               {actual.alpha(), expected.alpha()}};
    for (const auto& channel : channels)
        if (std::abs(channel[0] - channel[1]) > tolerance)
            return ::testing::AssertionFailure() << actual.name(QColor::HexArgb).toStdString() << " is not within "
                                                 << tolerance << " of " << expected.name(QColor::HexArgb).toStdString();
    return ::testing::AssertionSuccess();
}

}  // namespace velunor::testing
