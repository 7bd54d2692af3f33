#pragma once
// An on/off switch: a rounded track with a knob, the label to its right. A QCheckBox underneath,
// so it has the same signals, keyboard handling and accessibility.
#include <QCheckBox>

namespace kesmira::ui {

class ToggleSwitch : public QCheckBox {
    Q_OBJECT
public:
    explicit ToggleSwitch(const QString& label, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
};

}  // namespace kesmira::ui
