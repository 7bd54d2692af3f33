#pragma once
// Material icons drawn by name from the Material Icons font (its ligatures turn "mic" into the
// microphone glyph). Without the font the icons are blank and a warning is logged once.
#include <QColor>
#include <QIcon>
#include <QString>

class QLabel;
class QWidget;

namespace kesmira::ui {

bool icon_font_available();
// An icon of `size_px` logical pixels in one colour.
QIcon material_icon(const QString& name, const QColor& color, int size_px = 24);
// The application's own icon (drawn from the bundled SVG).
QIcon app_icon();
// A label that shows one icon.
QLabel* icon_label(const QString& name, const QColor& color, int size_px, QWidget* parent = nullptr);

}  // namespace kesmira::ui
