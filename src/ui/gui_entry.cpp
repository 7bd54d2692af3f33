#include "ui/gui_entry.h"

#include <QApplication>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "core/logging.h"
#include "core/paths.h"
#include "core/version.h"
#include "platform/environment.h"
#include "ui/main_window.h"
#include "ui/qt_log_bridge.h"

namespace kesmira::ui {

int run_gui(int argc, char** argv) {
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
    QApplication app(argc, argv);
    QApplication::setApplicationName(APP_NAME);
    QApplication::setApplicationVersion(APP_VERSION);

    KLOG_INFO("GUI entry reached (platform: {})", get_platform_name());
    std::unique_ptr<MainWindow> window;
    try {
        if (is_android()) throw std::runtime_error("this build has no Android shell (FORCE_ANDROID_MODE=1)");
        window = std::make_unique<MainWindow>();
        window->show();
    } catch (const std::exception& e) {
        KLOG_ERROR("CRITICAL: Failed to launch application: {}", e.what());
        std::fprintf(stderr, "kesmira: failed to launch the application: %s\n", e.what());
        return 1;
    }
    return QApplication::exec();
}

}  // namespace kesmira::ui
