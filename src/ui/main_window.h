#pragma once
#include <functional>
// The running application's layout: the navigation rail with the setup status under it on the
// left, the current screen on the right. UI thread only.
#include <QButtonGroup>
#include <QLabel>
#include <QProgressBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QWidget>
#include <array>

namespace kesmira::ui {

struct MainScreens {
    QWidget* file = nullptr;
    QWidget* live = nullptr;
    QWidget* settings = nullptr;
    QWidget* history = nullptr;
    QWidget* chat = nullptr;
    QWidget* about = nullptr;
};

class MainWindow : public QWidget {
    Q_OBJECT
public:
    explicit MainWindow(const MainScreens& screens, QWidget* parent = nullptr);

    // `detail` is the failure's own words, shown only in the details dialog.
    void update_setup_status(const QString& status, bool is_critical = true, const QString& detail = {});
    // What 再試行 in the setup's details does; no button without it.
    void set_setup_retry(std::function<void()> retry) { setup_retry_ = std::move(retry); }
    void update_setup_progress(double fraction);
    // Shows the destination at `index` (the rail's order) and tells its screen.
    void navigate(int index);

    int current_index() const;
    QToolButton* destination(int index) const { return destinations_.at(static_cast<size_t>(index)); }
    QWidget* setup_area() const { return setup_area_; }
    QLabel* setup_text() const { return setup_text_; }
    QProgressBar* setup_bar() const { return setup_bar_; }
    QWidget* current_screen() const { return content_->currentWidget(); }
    // The whole setup text in a dialog (a click on the status area opens it).
    void show_setup_details();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void paint_destinations(int selected);

    std::array<QWidget*, 6> screens_{};
    std::array<QToolButton*, 6> destinations_{};
    QButtonGroup* group_ = nullptr;
    QStackedWidget* content_ = nullptr;
    QWidget* setup_area_ = nullptr;
    QLabel* setup_text_ = nullptr;
    QString setup_detail_;
    std::function<void()> setup_retry_;
    QProgressBar* setup_bar_ = nullptr;
};

// A screen of a later release: its title and a short note, so the destination is not empty.
class PendingView : public QWidget {
    Q_OBJECT
public:
    PendingView(const QString& title, const QString& note, QWidget* parent = nullptr);
};

}  // namespace kesmira::ui
