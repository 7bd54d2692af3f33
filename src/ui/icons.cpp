/*
 * Draws icons into pixmaps: Material ones by writing the glyph's name in the icon font, the
 * application's own by rendering the bundled SVG at several sizes. icon_label() puts the output of
 * material_icon() on a label, and both stay blank when icon_font_available() says no. That answer
 * and the resource registration are each settled once per process, on first use.
 */
#include "ui/icons.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include "core/logging.h"

// The resources live in a static library, so they are registered by hand.
static void register_resources() {
    // The static's initializer runs on the first call only, so repeated calls cost nothing. The
    // function stays outside the namespace because Q_INIT_RESOURCE declares a global function and
    // does not work inside one.
    static const bool registered = [] {
        Q_INIT_RESOURCE(resources);
        return true;
    }();
    (void)registered;
}

namespace kesmira::ui {
namespace {

constexpr const char* ICON_FAMILY = "Material Icons";

QFont icon_font(int size_px) {
    QFont font(ICON_FAMILY);
    font.setPixelSize(size_px);
    font.setStyleStrategy(QFont::NoFontMerging);  // never draw the name in a text font
    return font;
}

}  // namespace

bool icon_font_available() {
    static const bool available = [] {
        const bool found = QFontDatabase::families().contains(ICON_FAMILY);
        if (!found) {
            KLOG_WARNING("Icons: the Material Icons font is not installed (Debian package "
                         "fonts-material-design-icons-iconfont); icons stay blank.");
        }
        return found;
    }();
    return available;
}

QIcon material_icon(const QString& name, const QColor& color, int size_px) {
    QIcon icon;
    const qreal ratio = qGuiApp != nullptr ? qGuiApp->devicePixelRatio() : 1.0;
    // The second pass draws the same glyph in grey for the disabled state.
    for (const QColor& shade : {color, QColor(0x6B, 0x6B, 0x6B)}) {
        // Sized in physical pixels: 24 logical ones at ratio 2 give 48 x 48. With the ratio set,
        // the drawing below still uses logical coordinates.
        QPixmap pixmap(QSize(size_px, size_px) * ratio);
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        if (icon_font_available()) {
            QPainter painter(&pixmap);
            painter.setRenderHint(QPainter::TextAntialiasing);
            painter.setFont(icon_font(size_px));
            painter.setPen(shade);
            painter.drawText(QRect(0, 0, size_px, size_px), Qt::AlignCenter, name);
        }
        icon.addPixmap(pixmap, shade == color ? QIcon::Normal : QIcon::Disabled);
    }
    return icon;
}

QIcon app_icon() {
    register_resources();
    QSvgRenderer renderer(QStringLiteral(":/kesmira/icon.svg"));
    QIcon icon;
    if (!renderer.isValid()) return icon;
    for (const int size : {16, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QLabel* icon_label(const QString& name, const QColor& color, int size_px, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(material_icon(name, color, size_px).pixmap(size_px, size_px));
    label->setFixedSize(size_px, size_px);
    label->setProperty("icon", name);
    return label;
}

}  // namespace kesmira::ui
