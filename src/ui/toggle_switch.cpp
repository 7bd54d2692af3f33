/*
 * Paints a checkbox as a sliding switch, reading the checked, enabled and focus state afresh on
 * each repaint. sizeHint reserves the room that paintEvent fills, so a change to the track, the
 * gap or the margin has to be made in both.
 */
#include "ui/toggle_switch.h"

#include <QPainter>
#include <QPainterPath>

#include "ui/theme.h"

namespace kesmira::ui {

namespace {
constexpr int TRACK_W = 36;
constexpr int TRACK_H = 20;
constexpr int GAP = 8;
}  // namespace

ToggleSwitch::ToggleSwitch(const QString& label, QWidget* parent) : QCheckBox(label, parent) {
    setCursor(Qt::PointingHandCursor);
}

QSize ToggleSwitch::sizeHint() const {
    const QFontMetrics metrics(font());
    const int text_w = text().isEmpty() ? 0 : GAP + metrics.horizontalAdvance(text());
    // The 2 leaves one pixel on either side of the track for the focus ring. A label 50 wide gives
    // 36 + 8 + 50 + 2 = 96.
    return {TRACK_W + text_w + 2, std::max(TRACK_H, metrics.height()) + 4};
}

// Makes the whole widget clickable; the inherited test follows the style's own checkbox geometry,
// not what is drawn here.
bool ToggleSwitch::hitButton(const QPoint& pos) const { return rect().contains(pos); }

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool on = isChecked();
    const bool enabled = isEnabled();
    const QRectF track(1, (height() - TRACK_H) / 2.0, TRACK_W, TRACK_H);
    QColor track_color = on ? QColor(ThemeManager::ACCENT) : QColor("#3A3A3A");
    if (!enabled) track_color = on ? QColor("#1F3A55") : QColor("#262626");
    painter.setPen(Qt::NoPen);
    painter.setBrush(track_color);
    painter.drawRoundedRect(track, TRACK_H / 2.0, TRACK_H / 2.0);
    const double knob = TRACK_H - 6;
    // QRectF::right() is x plus width, here 37, so the 14-pixel knob starts at 20 when on and at 4
    // when off.
    const double x = on ? track.right() - knob - 3 : track.left() + 3;
    painter.setBrush(enabled ? QColor(on ? "#FFFFFF" : "#BDBDBD") : QColor("#5A5A5A"));
    painter.drawEllipse(QRectF(x, track.top() + 3, knob, knob));
    if (hasFocus()) {
        painter.setPen(QPen(QColor(ThemeManager::ACCENT_LIGHT), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(track.adjusted(-1, -1, 1, 1), TRACK_H / 2.0 + 1, TRACK_H / 2.0 + 1);
    }
    if (!text().isEmpty()) {
        painter.setPen(enabled ? palette().color(QPalette::WindowText) : QColor("#6B6B6B"));
        painter.setFont(font());
        painter.drawText(QRectF(track.right() + GAP, 0, width() - track.right() - GAP, height()),
                         Qt::AlignVCenter | Qt::AlignLeft, text());
    }
}

}  // namespace kesmira::ui
