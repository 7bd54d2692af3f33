// Every control a user can reach has a Japanese name a screen reader says (what AT-SPI reads from
// Qt's accessibility interface) and a tooltip where it shows no text of its own.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTextEdit>
#include <algorithm>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "ui/history_view.h"
#include "ui/main_window.h"
#include "ui/meeting_detail_dialog.h"
#include "window_fixture.h"

using namespace kesmira;
using namespace kesmira::ui;
using test::eventually;

namespace {

bool is_control(const QWidget* widget) {
    return qobject_cast<const QAbstractButton*>(widget) || qobject_cast<const QComboBox*>(widget) ||
           qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QAbstractSlider*>(widget) ||
           qobject_cast<const QAbstractSpinBox*>(widget) || qobject_cast<const QTabBar*>(widget) ||
           qobject_cast<const QPlainTextEdit*>(widget) || qobject_cast<const QTextEdit*>(widget);
}

bool has_japanese(const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x3000; });
}

// "where: what is missing" for each control without a Japanese name, or icon-only without a
// tooltip. Hidden controls count too: they show up as the screen changes.
std::vector<std::string> unnamed_controls(QWidget* root, const std::string& where) {
    std::vector<std::string> found;
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.push_back(root);
    for (QWidget* widget : widgets) {
        if (!is_control(widget)) continue;
        // Parts of a composite control (a combo box's line edit, a scroll area's bars) are named
        // by the control they belong to.
        if (qobject_cast<QComboBox*>(widget->parentWidget()) || qobject_cast<QAbstractSlider*>(widget)) continue;
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
        QString name = face != nullptr ? face->text(QAccessible::Name) : QString();
        // On Linux a combo box's name is its current item; AT-SPI names it by the label it is
        // "labelled by".
        if (face != nullptr && qobject_cast<QComboBox*>(widget) != nullptr) {
            name = widget->accessibleName();
            for (const auto& [label, relation] : face->relations(QAccessible::Label)) name += label->text(QAccessible::Name);
        }
        const auto* button = qobject_cast<QAbstractButton*>(widget);
        const bool icon_only = button != nullptr && button->text().trimmed().isEmpty();
        const std::string label = where + " " + widget->metaObject()->className() + " '" +
                                  widget->objectName().toStdString() + "'";
        if (!has_japanese(name)) found.push_back(label + ": name '" + name.toStdString() + "'");
        if (icon_only && !has_japanese(widget->toolTip())) found.push_back(label + ": no tooltip");
    }
    return found;
}

class Accessibility : public test::WindowTest {};

}  // namespace

TEST_F(Accessibility, EveryControlOfEveryScreenAndDialogHasAJapaneseName) {
    store::NewMeeting meeting;
    meeting.title = "定例";
    meeting.transcript = "来期の予算について確認します。";
    meeting.project_name = "営業";
    meeting.transcript_segments = std::vector<Segment>{{0.0, 3.0, "来期の予算について確認します。", 0}};
    const auto id = history.add_meeting(meeting);

    auto& desktop = start();
    auto* main = desktop.main_window();
    // Each screen shown once, so whatever it builds on first show is there; then the whole window.
    for (int screen = 0; screen < 6; ++screen) {
        main->navigate(screen);
        QCoreApplication::processEvents();
    }
    std::vector<std::string> unnamed = unnamed_controls(main, "window");

    // The history's cards and the detail dialog, with every tab.
    main->navigate(2);
    auto* history_view = desktop.history_view();
    ASSERT_TRUE(eventually([&] { return !history_view->list()->findChildren<QWidget*>("meetingCard").empty(); }));
    for (auto* card : history_view->list()->findChildren<QWidget*>("meetingCard")) {
        if (card->property("meetingId").toLongLong() == id) card->findChild<QPushButton*>("cardDetails")->click();
    }
    ASSERT_TRUE(eventually([&] { return history_view->detail_dialog() != nullptr; }));
    const auto dialog_found = unnamed_controls(history_view->detail_dialog(), "detail dialog");
    unnamed.insert(unnamed.end(), dialog_found.begin(), dialog_found.end());
    history_view->detail_dialog()->close_dialog();

    main->update_setup_status(QStringLiteral("Ollama のセットアップに失敗しました"), true, QStringLiteral("tar: exit 2"));
    main->set_setup_retry([] {});
    main->show_setup_details();
    auto* details = main->findChild<QDialog*>("setupDetails");
    ASSERT_NE(details, nullptr);
    const auto setup_found = unnamed_controls(details, "setup details");
    unnamed.insert(unnamed.end(), setup_found.begin(), setup_found.end());
    details->reject();

    std::string list;
    for (const auto& line : unnamed) list += "\n  " + line;
    std::printf("unnamed controls: %zu\n", unnamed.size());
    EXPECT_TRUE(unnamed.empty()) << unnamed.size() << " unnamed:" << list;
}
