// Helpers for widget tests on the offscreen platform: fixed light and dark palettes, laying a widget
// out at a width, rendering it, saving renders for a person to look at, and pixel samples with a
// tolerance (fonts rasterize differently per machine, so renders are never compared whole).
#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPalette>
#include <QString>
#include <QWidget>
#include <filesystem>

namespace velunor::testing {

// The application bundle the build stages (Velunor.app in the build tree).
std::filesystem::path stagedBundle();

// Light: the palette every test starts with. Dark: a dark desktop palette with the same accent.
QPalette lightPalette();
QPalette darkPalette();

// Shows widget without putting it on a screen, width wide and as tall as it wants to be at that
// width, with every layout inside it done.
void showAtWidth(QWidget& widget, int width);

// The widget as drawn, at scale device pixels per unit. A window is drawn on its background; without
// it, what the widget does not draw stays transparent.
enum class Background { window, none };
QImage render(QWidget& widget, qreal scale = 1.0, Background background = Background::window);

// Writes image to <build>/screenshots/<folder>/<name>.png and returns the path.
std::filesystem::path saveRender(const QImage& image, const QString& name, const QString& folder = "ui");

// The colour at a point given in the widget's units, whatever the image's scale.
QColor pixelAt(const QImage& image, QPointF point);
// A widget's colour at a point of its own, found in the render of an ancestor.
QColor pixelAt(const QImage& image, const QWidget& root, const QWidget& widget, QPointF point);

// top drawn over bottom.
QColor over(const QColor& top, const QColor& bottom);

// Each of the four channels within tolerance of the expected colour.
::testing::AssertionResult colorNear(const QColor& actual, const QColor& expected, int tolerance = 6);

}  // namespace velunor::testing
