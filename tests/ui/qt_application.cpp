#include "qt_application.h"

#include <gtest/gtest.h>

#include <memory>

#include "ui/gui_entry.h"
#include "ui/qt_translations.h"
#include "ui/theme.h"

namespace kesmira::test {

namespace {

// Made on first use and ended after the last test, before the process exits: Qt's clean-up must
// not run from the exit handlers, after the libraries it uses have gone.
class QtEnvironment : public ::testing::Environment {
public:
    void TearDown() override { app.reset(); }
    QApplication& get() {
        if (!app) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
            ui::select_media_backend();  // as the window program does
            app = std::make_unique<QApplication>(argc, argv);
            ui::ThemeManager::apply_theme(*app);
            ui::install_qt_translations(*app);
        }
        return *app;
    }

private:
    int argc = 1;
    char name[9] = "ui_tests";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> app;
};

QtEnvironment* const environment = static_cast<QtEnvironment*>(::testing::AddGlobalTestEnvironment(new QtEnvironment));

}  // namespace

QApplication& application() {
    return environment->get();
}

}  // namespace kesmira::test
