#include "ui/main_window.h"

#include <QLabel>
#include <QVBoxLayout>

#include "core/version.h"

namespace kesmira::ui {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(WINDOW_TITLE);
    resize(1100, 850);
    setMinimumSize(800, 600);

    auto* central = new QWidget(this);
    central->setContentsMargins(0, 0, 0, 0);
    auto* layout = new QVBoxLayout(central);
    auto* name = new QLabel(APP_NAME, central);
    name->setObjectName("productName");
    name->setAlignment(Qt::AlignCenter);
    QFont font = name->font();
    font.setPointSize(28);
    font.setBold(true);
    name->setFont(font);
    layout->addWidget(name);
    setCentralWidget(central);
}

}  // namespace kesmira::ui
