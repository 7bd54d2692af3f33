/*
 * Qt messages arrive at handle_qt_message, which maps their type to an spdlog level, builds a
 * component name from the category and passes both on with the source position. Installing the
 * handler replaces Qt's current one for the whole process.
 */
#include "ui/qt_log_bridge.h"

#include <QtGlobal>
#include <QString>

#include "core/logging.h"

namespace kesmira::ui {
namespace {

spdlog::level::level_enum level_of(QtMsgType type) {
    switch (type) {
        case QtDebugMsg: return spdlog::level::debug;
        case QtInfoMsg: return spdlog::level::info;
        case QtWarningMsg: return spdlog::level::warn;
        case QtCriticalMsg: return spdlog::level::err;
        case QtFatalMsg: return spdlog::level::critical;
    }
    return spdlog::level::info;
}

void handle_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    std::string component = "Qt";
    if (context.category != nullptr && std::string_view(context.category) != "default") {
        component += std::string("(") + context.category + ")";
    }
    log_foreign(level_of(type), component, message.toStdString(), context.file, context.line, context.function);
    // Qt aborts once the handler returns from a fatal message, so buffered lines must be flushed
    // here.
    if (type == QtFatalMsg) logger()->flush();
}

}  // namespace

void install_qt_log_bridge() { qInstallMessageHandler(handle_qt_message); }

}  // namespace kesmira::ui
