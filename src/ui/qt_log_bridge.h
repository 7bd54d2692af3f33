#pragma once

namespace kesmira::ui {

// Routes Qt's own messages (qDebug, qWarning, …) into the application logger with their levels.
void install_qt_log_bridge();

}  // namespace kesmira::ui
