/*
 * Starts the window program and keeps the objects the event loop needs in the right order of life.
 * run_gui rejects a missing display first, sets up the log bridge and the media backend, makes the
 * QApplication and its look, and then claims the data folder's single instance, so a start that
 * hands its file over ends before a window is shown. DesktopApp is built inside the shown
 * QMainWindow, and both are torn down in reverse order once exec() returns.
 */
#include "ui/gui_entry.h"

#include <QApplication>
#include <QMainWindow>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "core/logging.h"
#include "core/paths.h"
#include "core/version.h"
#include "platform/environment.h"
#include "platform/system_info.h"
#include "ui/desktop_app.h"
#include "ui/icons.h"
#include "ui/qt_log_bridge.h"
#include "ui/qt_translations.h"
#include "ui/single_instance.h"
#include "ui/theme.h"

namespace kesmira::ui {

namespace {

// For the start-up benchmark: KESMIRA_GUI_REPORT_AFTER_MS=N prints when the main window was shown
// (wall clock, ns) and the resident memory N ms later, then quits.
void arm_start_report(DesktopApp& desktop) {
    const char* after = std::getenv("KESMIRA_GUI_REPORT_AFTER_MS");
    if (after == nullptr) return;
    const int idle_ms = std::atoi(after);
    auto report = [idle_ms] {
        // Taken before the timer starts and carried into it by value, so the wait is not counted
        // in the time printed.
        const auto shown_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        QTimer::singleShot(idle_ms, qApp, [shown_ns] {
            std::fprintf(stderr, "shown_at_ns=%lld rss_bytes=%llu\n", static_cast<long long>(shown_ns),
                         static_cast<unsigned long long>(platform::resident_memory_bytes()));
            QApplication::quit();
        });
    };
    // The shell may be running already when this is called, and its signal would then have gone by
    // unheard; that case reports at once.
    if (desktop.shell_state() == DesktopApp::Shell::Running) {
        report();
    } else {
        QObject::connect(&desktop, &DesktopApp::main_window_shown, &desktop, report);
    }
}

}  // namespace

void select_media_backend() {
    // An empty value counts as unset. A backend named by the user stays in force.
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "ffmpeg");
}

int run_gui(int argc, char** argv, const GuiOptions& options) {
    // Without a display Qt aborts the process; say what happened and what still works instead.
    if (const auto problem = platform::display_problem()) {
        KLOG_ERROR("Cannot open the window: {}", *problem);
        std::fprintf(stderr,
                     "kesmira: cannot open the window: %s. Every command works without a display; run "
                     "'kesmira --help' to see them.\n",
                     problem->c_str());
        return 1;
    }
    install_qt_log_bridge();
    select_media_backend();
    QApplication app(argc, argv);
    QApplication::setApplicationName(APP_NAME);
    QApplication::setApplicationVersion(APP_VERSION);
    QGuiApplication::setDesktopFileName(QStringLiteral("kesmira"));  // the installed kesmira.desktop
    QApplication::setWindowIcon(app_icon());
    install_qt_translations(app);
    ThemeManager::apply_theme(app);

    KLOG_INFO("GUI entry reached (platform: {})", get_platform_name());
    if (is_android()) {
        KLOG_ERROR("CRITICAL: Failed to launch application: this build has no Android shell (FORCE_ANDROID_MODE=1)");
        std::fprintf(stderr,
                     "kesmira: failed to launch the application: this build has no Android shell "
                     "(FORCE_ANDROID_MODE=1)\n");
        return 1;
    }
    // One window per data folder: a later start hands its file to the running one and ends.
    SingleInstance instance(app_paths().APP_DATA_DIR);
    // HandedOver ends with 0, since the running window takes the request; Failed ends with 1.
    // Listening goes on to build the window here.
    switch (instance.claim({.open_file = options.open_file})) {
        case SingleInstance::Claim::HandedOver:
            return 0;
        case SingleInstance::Claim::Failed:
            KLOG_ERROR("Cannot open the window: {}", instance.problem());
            std::fprintf(stderr, "kesmira: cannot open the window: %s\n", instance.problem().c_str());
            return 1;
        case SingleInstance::Claim::Listening:
            break;
    }
    // Declared outside the block below, so it outlives the DesktopApp that works in it through a
    // plain pointer.
    QMainWindow window;
    window.show();
    int code = 0;
    {
        // Built in the window so the boot screen is seen; torn down before the window.
        DesktopOptions desktop_options;
        desktop_options.open_file = options.open_file;
        auto desktop = std::make_unique<DesktopApp>(&window, std::move(desktop_options));
        instance.set_receiver([&desktop](const WindowRequest& request) { desktop->open_request(request.open_file); });
        arm_start_report(*desktop);
        code = QApplication::exec();
        // The receiver refers to the local desktop pointer, so it is taken back before the block
        // ends; a request arriving later would otherwise reach a DesktopApp already gone.
        instance.set_receiver({});
        KLOG_INFO("DesktopApp: Window closed; finishing running work.");
    }
    return code;
}

}  // namespace kesmira::ui
