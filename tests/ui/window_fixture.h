#pragma once
// A desktop window over the fake services, for the tests of one screen.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMainWindow>
#include <memory>

#include "desktop_fakes.h"
#include "qt_application.h"
#include "ui/desktop_app.h"
#include "ui/ui_utils.h"

namespace kesmira::test {

class WindowTest : public ::testing::Test, protected DesktopFakes {
protected:
    void SetUp() override {
        application();
        ui::clear_model_cache();  // the lists are kept per process
    }
    void TearDown() override {
        app.reset();
        window.reset();
    }
    ui::DesktopApp& start() {
        window = std::make_unique<QMainWindow>();
        window->resize(1100, 850);
        window->show();
        app = std::make_unique<ui::DesktopApp>(window.get(), options());
        return *app;
    }
    // The text of the snack bar shown over `widget`'s window, "" when none is shown.
    static std::string snack(QWidget* widget) {
        auto* label = widget->window()->findChild<QLabel*>("snackBar", Qt::FindDirectChildrenOnly);
        return label != nullptr && label->isVisible() ? label->text().toStdString() : std::string();
    }
    // Answers the oldest folder request.
    void answer_folder(const QString& folder) {
        ASSERT_FALSE(folder_requests.empty());
        auto done = std::move(folder_requests.front());
        folder_requests.erase(folder_requests.begin());
        done(folder);
    }

    // Declared last so they go first: the window before the fake services it uses.
    std::unique_ptr<QMainWindow> window;
    std::unique_ptr<ui::DesktopApp> app;
};

}  // namespace kesmira::test
