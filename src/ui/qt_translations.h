#pragma once
// Qt's own texts (the file dialog's "Look in", "Cancel", context menus) in Japanese, like the rest
// of the window, whatever the system's language.
class QCoreApplication;

namespace kesmira::ui {

// Installs Qt's Japanese translations (qtbase_ja from Qt's translations folder) into the
// application; false, with a warning in the log, when they are not installed.
bool install_qt_translations(QCoreApplication& app);

}  // namespace kesmira::ui
