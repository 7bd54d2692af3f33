/*
 * Loads the qtbase catalogue into a translator and installs it only when the load succeeds.
 */
#include "ui/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "core/logging.h"

namespace kesmira::ui {

bool install_qt_translations(QCoreApplication& app) {
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto* translator = new QTranslator(&app);  // lives as long as the application
    if (!translator->load(QLocale(QLocale::Japanese, QLocale::Japan), QStringLiteral("qtbase"), QStringLiteral("_"),
                          folder)) {
        KLOG_WARNING("Qt's Japanese translations (qtbase_ja) were not found in {}; Qt's own dialogs stay in English.",
                     folder.toStdString());
        // Without this, the unused translator would stay with the application until exit.
        delete translator;
        return false;
    }
    // installTranslator does not take ownership; the parent given above keeps the translator
    // alive.
    QCoreApplication::installTranslator(translator);
    return true;
}

}  // namespace kesmira::ui
