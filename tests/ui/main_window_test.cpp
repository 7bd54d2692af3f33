/*
 * Checks the main window's title, sizes and product label, and that Qt's messages land in the
 * application's log buffer with their level. The window test makes the QApplication before any
 * widget, since Qt needs one first. The bridge test sets up the logger and installs the bridge
 * before it sends its probes.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include "core/logging.h"
#include "support/test_support.h"
#include "ui/main_window.h"
#include "ui/qt_log_bridge.h"

using namespace kesmira;

namespace {

QApplication& application() {
    // Static because QApplication keeps a reference to argc, which must outlive it.
    static int argc = 1;
    static char name[] = "ui_tests";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    return app;
}

}  // namespace

TEST(MainWindow, TitleSizeAndProductName) {
    test::ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
    application();
    ui::MainWindow window;
    window.show();
    EXPECT_EQ(window.windowTitle().toStdString(), "Kesmira v2.5 (Windows Specialized)");
    EXPECT_EQ(window.minimumSize(), QSize(800, 600));
    EXPECT_EQ(window.size(), QSize(1100, 850));
    auto* label = window.findChild<QLabel*>("productName");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text().toStdString(), "Kesmira");
}

TEST(QtLogBridge, QtMessagesReachTheLoggerWithTheirLevel) {
    test::ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
    test::TempDir dir;
    // Emptied first, as the line count below covers the whole buffer.
    LOG_BUFFER().clear();
    setup_logger({.logs_dir = dir.path(), .console = ConsoleLog::Off, .write_banner = false});
    ui::install_qt_log_bridge();
    qWarning("bridge probe %d", 7);
    qDebug("debug probe");  // below the buffer's level
    const auto lines = LOG_BUFFER().lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("| WARNING | Qt: bridge probe 7")) << lines[0];
}
