/*
 * Turns the colour constants of ThemeManager into what Qt paints with: a font, status colours, a
 * style sheet and a palette. apply_theme() brings them together for the application, the palette
 * serving what the sheet has no rule for. Screens call font() and status_color() for single
 * widgets, and pick special looks through object names and the "role" property that the sheet's
 * selectors match.
 */
#include "ui/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QStyleFactory>

namespace kesmira::ui {
namespace {

// Noto Sans CJK JP carries every Japanese text of the screens; the generic family is the fallback.
QString ui_family() {
    // Looked up once, on the first call, and kept for the life of the process. The font database
    // needs the application object, so no font may be asked for before it exists.
    static const QString family = [] {
        // The order is the preference: the first installed name wins, and the generic family is
        // taken only when neither is there.
        for (const QString& name : {QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Noto Sans JP")}) {
            if (QFontDatabase::families().contains(name)) return name;
        }
        return QStringLiteral("Sans Serif");
    }();
    return family;
}

}  // namespace

QFont ThemeManager::font(int size_px, bool bold) {
    QFont f(ui_family());
    // Pixels, not points, so sizes agree with the px values in the style sheet.
    f.setPixelSize(size_px);
    f.setBold(bold);
    return f;
}

QColor ThemeManager::status_color(setup::StatusColor color) {
    switch (color) {
        case setup::StatusColor::Blue: return QColor(BLUE);
        case setup::StatusColor::Green: return QColor(GREEN);
        case setup::StatusColor::Red: return QColor(RED);
        case setup::StatusColor::Grey: return QColor(GREY);
        // Default leaves the switch and gets the primary text colour below, as would a value
        // outside the enum. With no default label, the compiler can warn when a new enumerator is
        // not handled.
        case setup::StatusColor::Default: break;
    }
    return QColor(TEXT_PRIMARY);
}

// Fills named marks in a raw string by plain text replacement. A mark includes its closing brace,
// so "{ACCENT}" does not match inside "{ACCENT_LIGHT}", and the braces of the rules stay
// untouched. A new mark in the sheet needs its own replace() at the end, or it stays in the text
// as it is. Selectors on "role" are evaluated when a widget is polished, so a role changed later
// shows only after the widget is polished again.
QString ThemeManager::style_sheet() {
    // Object names and dynamic properties pick the special cases; everything else gets the base rule.
    return QString(R"(
QWidget { color: {TEXT_PRIMARY}; background: transparent; }
QMainWindow, QDialog, #bootScreen, #errorScreen, #navColumn { background: {BACKGROUND}; }
#contentArea { background: {SURFACE}; border-top: 1px solid {BORDER}; border-left: 1px solid {BORDER}; border-top-left-radius: 24px; }
QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; border: none; }
QToolTip { color: {TEXT_PRIMARY}; background: #2A2A2A; border: 1px solid {BORDER}; }
QLabel[role="title"] { font-size: 24px; font-weight: bold; }
QLabel[role="subtitle"] { color: {TEXT_SECONDARY}; font-size: 12px; }
QLabel[role="section"] { font-weight: bold; }
QLabel[role="caption"] { color: {TEXT_SECONDARY}; font-size: 12px; }
QComboBox, QLineEdit, QPlainTextEdit, QTextEdit {
  background: #262626; border: 1px solid #3A3A3A; border-radius: 6px; padding: 4px 8px; color: {TEXT_PRIMARY};
  selection-background-color: {ACCENT};
}
QComboBox:disabled, QLineEdit:disabled { color: #6B6B6B; background: #1B1B1B; border-color: #2A2A2A; }
QComboBox QAbstractItemView { background: #262626; border: 1px solid #3A3A3A; selection-background-color: {ACCENT}; color: {TEXT_PRIMARY}; }
QPushButton {
  background: #2A2A2A; border: 1px solid #3A3A3A; border-radius: 18px; padding: 8px 18px; color: {TEXT_PRIMARY};
}
QPushButton:hover { background: #333333; }
QPushButton:disabled { color: #6B6B6B; background: #1F1F1F; border-color: #2A2A2A; }
QPushButton[role="primary"] { background: #0D47A1; border-color: #0D47A1; color: white; }
QPushButton[role="primary"]:disabled { background: #1F2A3A; border-color: #1F2A3A; color: #7A8699; }
QPushButton[role="record"] { color: #EF5350; }
QPushButton[role="record"]:disabled { color: #6B6B6B; }
QPushButton[role="stop"] { color: #BDBDBD; }
QPushButton[role="stop"]:disabled { color: #5A5A5A; }
QToolButton { border: none; border-radius: 16px; padding: 4px; }
QToolButton:hover { background: #2C2C2C; }
QToolButton:checked { background: #1A3552; }
QProgressBar { background: #2A2A2A; border: none; border-radius: 4px; }
QProgressBar::chunk { background: {ACCENT}; border-radius: 4px; }
QTabWidget::pane { border: 1px solid {BORDER}; border-radius: 8px; top: -1px; background: #181818; }
QTabBar::tab { background: transparent; color: {TEXT_SECONDARY}; padding: 8px 16px; border-bottom: 2px solid transparent; }
QTabBar::tab:selected { color: {TEXT_PRIMARY}; border-bottom: 2px solid {ACCENT}; }
QFrame[role="divider"] { background: {BORDER}; max-height: 1px; min-height: 1px; border: none; }
QScrollBar:vertical { background: transparent; width: 10px; }
QScrollBar::handle:vertical { background: #3A3A3A; border-radius: 5px; min-height: 24px; }
QScrollBar::add-line, QScrollBar::sub-line { height: 0; width: 0; }
#navRail QToolButton { color: {TEXT_SECONDARY}; font-size: 11px; border-radius: 14px; padding: 6px 2px; }
#navRail QToolButton:checked { color: {ACCENT}; font-weight: bold; background: transparent; }
#setupText { color: {TEXT_SECONDARY}; font-size: 10px; }
#levelMeter { background: #2A2A2A; }
#levelMeter::chunk { background: #4CAF50; }
)")
        .replace("{BACKGROUND}", BACKGROUND)
        .replace("{SURFACE}", SURFACE)
        .replace("{ACCENT_LIGHT}", ACCENT_LIGHT)
        .replace("{ACCENT}", ACCENT)
        .replace("{TEXT_PRIMARY}", TEXT_PRIMARY)
        .replace("{TEXT_SECONDARY}", TEXT_SECONDARY)
        .replace("{BORDER}", BORDER);
}

void ThemeManager::apply_theme(QApplication& app) {
    // Fusion draws its controls from the palette on every platform, which lets the colours below
    // take effect where a native style might ignore them. The application takes ownership of the
    // style object.
    app.setStyle(QStyleFactory::create("Fusion"));
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(BACKGROUND));
    palette.setColor(QPalette::WindowText, QColor(TEXT_PRIMARY));
    // The same shade as the input fields in the style sheet, as Button below matches its push
    // buttons. Change both places together, or controls without a rule of their own will stand
    // out.
    palette.setColor(QPalette::Base, QColor("#262626"));
    palette.setColor(QPalette::AlternateBase, QColor(SURFACE));
    palette.setColor(QPalette::Text, QColor(TEXT_PRIMARY));
    palette.setColor(QPalette::Button, QColor("#2A2A2A"));
    palette.setColor(QPalette::ButtonText, QColor(TEXT_PRIMARY));
    palette.setColor(QPalette::Highlight, QColor(ACCENT));
    palette.setColor(QPalette::HighlightedText, QColor(TEXT_PRIMARY));
    palette.setColor(QPalette::ToolTipBase, QColor("#2A2A2A"));
    palette.setColor(QPalette::ToolTipText, QColor(TEXT_PRIMARY));
    palette.setColor(QPalette::PlaceholderText, QColor(TEXT_SECONDARY));
    // Has to follow the calls above: setColor() without a group writes the active, inactive and
    // disabled colours alike, so in the reverse order these greys would be overwritten with white.
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor("#6B6B6B"));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor("#6B6B6B"));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor("#6B6B6B"));
    app.setPalette(palette);
    // The default for widgets without a font of their own; a font-size in the sheet, such as 24px
    // for titles, still overrides it.
    app.setFont(font(14));
    app.setStyleSheet(style_sheet());
}

}  // namespace kesmira::ui
