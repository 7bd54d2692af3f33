/*
 * Lays a message over the window as a direct child label outside any layout. The first call for a
 * window builds the label with its placer and timer as children; later calls find it by object
 * name and only change text, colour and position. The timer hides the label rather than deleting
 * it, which is what makes the reuse work.
 */
#include "ui/snack_bar.h"

#include <QEvent>
#include <algorithm>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "ui/theme.h"

namespace kesmira::ui {
namespace {

// Keeps the label at the bottom centre of its window when the window is resized.
class SnackPlacer : public QObject {
public:
    // Owned by the label, so the filter ends with it and label_ cannot dangle.
    SnackPlacer(QLabel* label, QWidget* host) : QObject(label), label_(label) { host->installEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize) place(label_, static_cast<QWidget*>(watched));
        return false;
    }
    static void place(QLabel* label, QWidget* host) {
        // In an 800 px window a 200 px hint gives max(320, 240) = 320, placed at x = 240; a 900 px
        // hint is cut to 760 and wraps. In a 100 px window the result of 60 is raised to 120.
        const int width = std::min(host->width() - 40, std::max(320, label->sizeHint().width() + 40));
        label->setFixedWidth(std::max(width, 120));
        label->adjustSize();
        label->move((host->width() - label->width()) / 2, host->height() - label->height() - 24);
    }

private:
    QLabel* label_;
};

}  // namespace

QLabel* show_snack_bar(QWidget* anchor, const QString& text, SnackKind kind, int duration_ms) {
    QWidget* host = anchor->window();
    auto* label = host->findChild<QLabel*>(QStringLiteral("snackBar"), Qt::FindDirectChildrenOnly);
    if (label == nullptr) {
        label = new QLabel(host);
        label->setObjectName("snackBar");
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignVCenter | Qt::AlignLeft);
        label->setFont(ThemeManager::font(14));
        new SnackPlacer(label, host);
        auto* timer = new QTimer(label);
        timer->setObjectName("snackTimer");
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, label, &QLabel::hide);
    }
    label->setText(text);
    label->setProperty("kind", kind == SnackKind::Error ? "error" : "info");
    label->setStyleSheet(QStringLiteral("QLabel#snackBar { background: %1; color: white; border-radius: 8px; padding: 12px 18px; }")
                             .arg(kind == SnackKind::Error ? "#C62828" : "#323232"));
    SnackPlacer::place(label, host);
    label->show();
    label->raise();
    auto* timer = label->findChild<QTimer*>(QStringLiteral("snackTimer"));
    // Starting a running timer restarts it, so a replacing message gets its full time.
    timer->start(duration_ms);
    return label;
}

}  // namespace kesmira::ui
