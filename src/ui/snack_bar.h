#pragma once
// The short message at the bottom of the window that goes by itself ("保存しました"). One per
// window: a newer message replaces the one shown. UI thread only.
#include <QString>

class QLabel;
class QWidget;

namespace kesmira::ui {

enum class SnackKind { Info, Error };

inline constexpr int SNACK_DURATION_MS = 3000;

// Shows `text` over the bottom of `anchor`'s window for `duration_ms`; returns the label shown
// (object name "snackBar"). Errors are shown on red.
QLabel* show_snack_bar(QWidget* anchor, const QString& text, SnackKind kind = SnackKind::Info,
                       int duration_ms = SNACK_DURATION_MS);

}  // namespace kesmira::ui
