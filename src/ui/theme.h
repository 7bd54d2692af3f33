#pragma once
// The window's colours and the one style sheet that paints every control with them. All colour
// and font choices of the screens live here, so the dark theme holds on every widget.
#include <QColor>
#include <QFont>
#include <QString>

#include "setup/local_smart_controller.h"

class QApplication;

namespace kesmira::ui {

class ThemeManager {
public:
    static constexpr const char* BACKGROUND = "#111111";
    static constexpr const char* SURFACE = "#1E1E1E";
    static constexpr const char* ACCENT = "#0078D4";
    static constexpr const char* ACCENT_LIGHT = "#47A1EB";
    static constexpr const char* TEXT_PRIMARY = "#FFFFFF";
    static constexpr const char* TEXT_SECONDARY = "#A1A1AA";
    static constexpr const char* BORDER = "#2E2E2E";

    // Status colours of the screens' status lines.
    static constexpr const char* GREEN = "#4CAF50";
    static constexpr const char* RED = "#EF5350";
    static constexpr const char* BLUE = "#42A5F5";
    static constexpr const char* GREY = "#9E9E9E";
    static constexpr const char* BOOT_TEXT = "#90CAF9";  // the boot screen's light blue

    // Dark palette, fonts and the style sheet, for the whole application.
    static void apply_theme(QApplication& app);
    static QString style_sheet();
    static QColor status_color(setup::StatusColor color);
    // The user-interface font (Noto Sans CJK JP where installed) at a size in logical pixels.
    static QFont font(int size_px, bool bold = false);
};

}  // namespace kesmira::ui
