/*
 * Lays out the window as a narrow rail on the left and a stack of screens on the right, kept in
 * step by one shared index. DESTINATIONS, the button group's ids, screens_ and the pages of
 * content_ follow the same order, so a click hands its id to navigate, which repaints the rail,
 * switches the page and then tells the screen. The setup status arrives through the update methods
 * and is drawn at the rail's foot by a label that measures and paints its own text. The event
 * filter catches a click there and opens a dialog with the whole text.
 */
#include "ui/main_window.h"

#include "ui/ui_utils.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QTextLayout>
#include <QVBoxLayout>
#include <cmath>
#include <exception>

#include "core/logging.h"
#include "ui/icons.h"
#include "ui/theme.h"
#include "ui/transcription_screen.h"

namespace kesmira::ui {

namespace {

// A small text that wraps between words, and inside a word only when it is wider than the line
// (setup texts carry long words and file sizes), so nothing of it is cut in the narrow rail. A
// text longer than MAX_LINES lines ends in "…" there; the whole of it opens on a click.
class WrapAnywhereLabel : public QLabel {
public:
    static constexpr int MAX_LINES = 6;
    using QLabel::QLabel;
    bool hasHeightForWidth() const override { return true; }
    // Measures with the same text and the same lay_out that paintEvent uses, so the height given
    // and the lines drawn agree. Rounding up keeps a fraction of a pixel from cutting the last
    // line.
    int heightForWidth(int width) const override {
        QTextLayout layout(shown_text(width), font());
        return static_cast<int>(std::ceil(lay_out(layout, width)));
    }
    QSize sizeHint() const override { return {width(), heightForWidth(width())}; }
    QSize minimumSizeHint() const override { return {0, heightForWidth(width())}; }
    bool shortened() const { return shown_text(width()) != text(); }

protected:
    // Replaces QLabel's own drawing: tags in the text would show as plain characters, and the
    // label's alignment and word wrap settings have no effect.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        QTextLayout layout(shown_text(width()), font());
        lay_out(layout, width());
        layout.draw(&painter, QPointF(0, 0));
    }

private:
    static int line_count(const QString& text, const QFont& font, int width) {
        QTextLayout layout(text, font);
        lay_out(layout, width);
        return layout.lineCount();
    }
    // The text, or its longest beginning that fits MAX_LINES lines with "…" after it.
    QString shown_text(int width) const {
        const QString full = text();
        if (width <= 0 || line_count(full, font(), width) <= MAX_LINES) return full;
        // Binary search on the length: a beginning of fits characters is taken to fit with the
        // "…", one of beyond characters is not. With 100 characters of which 40 fit, the middles
        // tried are 50, 25, 37, 43, 40 and 41, and it ends with fits at 40 and beyond at 41. If
        // not even one character fits, the "…" is left alone.
        qsizetype fits = 0, beyond = full.size();
        while (beyond - fits > 1) {
            const qsizetype middle = (fits + beyond) / 2;
            if (line_count(full.left(middle) + QStringLiteral("…"), font(), width) <= MAX_LINES) {
                fits = middle;
            } else {
                beyond = middle;
            }
        }
        return full.left(fits).trimmed() + QStringLiteral("…");
    }

    // Breaks the text into centred lines of `width`; returns the height they take.
    static qreal lay_out(QTextLayout& layout, int width) {
        QTextOption option(Qt::AlignHCenter);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        qreal y = 0;
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // The width has to be set before height() is read, because setting it is what fills
            // the line with text.
            line.setLineWidth(width);
            line.setPosition(QPointF(0, y));
            y += line.height();
        }
        layout.endLayout();
        return y;
    }
};

struct Destination {
    const char* icon;           // not selected
    const char* selected_icon;  // selected
    const char* label;
    const char* name;  // what a screen reader says, and the tooltip
};

// An entry's position is its index in navigate, in destinations_ and in the stack, so moving or
// adding one means changing screens_ in the constructor and the index test in navigate as well.
constexpr std::array<Destination, 6> DESTINATIONS{{
    {"attach_file", "attach_file", "文字起こし", "ファイルの文字起こし"},
    {"mic_none", "mic", "録音", "ライブ録音と文字起こし"},
    {"history", "history", "履歴", "会議の履歴"},
    {"chat_bubble", "chat_bubble", "AI", "AIに質問（過去の会議と資料から答えます）"},
    {"settings", "settings", "設定", "設定"},
    {"info_outline", "info", "情報", "このアプリについて"},
}};

}  // namespace

MainWindow::MainWindow(const MainScreens& screens, QWidget* parent) : QWidget(parent) {
    setObjectName("mainWindow");
    // Put in the rail's order, which is not the order of the fields in MainScreens: there settings
    // stands before history and chat.
    screens_ = {screens.file, screens.live, screens.history, screens.chat, screens.settings, screens.about};
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto* nav_column = new QWidget(this);
    nav_column->setObjectName("navColumn");
    nav_column->setAttribute(Qt::WA_StyledBackground);
    nav_column->setFixedWidth(80);
    auto* nav_layout = new QVBoxLayout(nav_column);
    nav_layout->setContentsMargins(0, 20, 0, 20);
    nav_layout->setSpacing(0);
    auto* rail = new QWidget(nav_column);
    rail->setObjectName("navRail");
    rail->setMinimumWidth(80);
    auto* rail_layout = new QVBoxLayout(rail);
    rail_layout->setContentsMargins(4, 0, 4, 0);
    rail_layout->setSpacing(6);
    group_ = new QButtonGroup(this);
    group_->setExclusive(true);
    for (size_t i = 0; i < DESTINATIONS.size(); ++i) {
        auto* button = new QToolButton(rail);
        button->setObjectName(QStringLiteral("nav%1").arg(i));
        button->setCheckable(true);
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        button->setIconSize(QSize(24, 24));
        button->setFixedSize(72, 56);
        button->setToolTip(QString::fromUtf8(DESTINATIONS[i].name));
        button->setAccessibleName(QString::fromUtf8(DESTINATIONS[i].name));
        group_->addButton(button, static_cast<int>(i));
        rail_layout->addWidget(button, 0, Qt::AlignHCenter);
        destinations_[i] = button;
    }
    rail_layout->addStretch(1);
    nav_layout->addWidget(rail, 1);

    setup_area_ = new QWidget(nav_column);
    setup_area_->setObjectName("setupArea");
    auto* setup_layout = new QVBoxLayout(setup_area_);
    setup_layout->setContentsMargins(4, 0, 4, 0);
    setup_layout->setSpacing(4);
    // The rail is 80 wide: the icon sits above the text, which wraps anywhere.
    setup_layout->addWidget(icon_label("download_for_offline", QColor(ThemeManager::ACCENT), 20, setup_area_), 0,
                            Qt::AlignHCenter);
    setup_text_ = new WrapAnywhereLabel(QStringLiteral("..."), setup_area_);
    setup_text_->setObjectName("setupText");
    // The fixed width lets update_setup_status work out the text's height at once, while the area
    // is still hidden and not laid out.
    setup_text_->setFixedWidth(72);
    setup_layout->addWidget(setup_text_, 0, Qt::AlignHCenter);
    setup_bar_ = new QProgressBar(setup_area_);
    setup_bar_->setObjectName("setupBar");
    setup_bar_->setRange(0, 1000);
    setup_bar_->setTextVisible(false);
    setup_bar_->setFixedSize(60, 4);
    setup_bar_->setVisible(false);
    setup_layout->addWidget(setup_bar_, 0, Qt::AlignHCenter);
    setup_area_->setVisible(false);
    setup_area_->setCursor(Qt::PointingHandCursor);
    // A plain QWidget has no clicked signal. The labels inside leave mouse events unhandled, so a
    // release on them passes up to the area too.
    setup_area_->installEventFilter(this);
    nav_layout->addWidget(setup_area_);
    row->addWidget(nav_column);

    auto* content = new QWidget(this);
    content->setObjectName("contentArea");
    content->setAttribute(Qt::WA_StyledBackground);
    auto* content_layout = new QVBoxLayout(content);
    content_layout->setContentsMargins(30, 30, 30, 30);
    content_ = new QStackedWidget(content);
    // The stack becomes the parent of the screens and so deletes them; a null pointer in
    // MainScreens would fail here.
    for (QWidget* screen : screens_) content_->addWidget(screen);
    content_layout->addWidget(content_);
    row->addWidget(content, 1);

    // idClicked comes from the user's clicks and not from setChecked, so navigate can check the
    // button itself without being called again.
    connect(group_, &QButtonGroup::idClicked, this, &MainWindow::navigate);
    // At first the file screen, without its arrival call.
    destinations_[0]->setChecked(true);
    paint_destinations(0);
    content_->setCurrentIndex(0);
}

void MainWindow::paint_destinations(int selected) {
    for (size_t i = 0; i < DESTINATIONS.size(); ++i) {
        const bool on = static_cast<int>(i) == selected;
        auto* button = destinations_[i];
        button->setIcon(material_icon(on ? DESTINATIONS[i].selected_icon : DESTINATIONS[i].icon,
                                      QColor(on ? ThemeManager::ACCENT : ThemeManager::TEXT_SECONDARY), 24));
        // Labels only under the selected destination.
        button->setText(on ? QString::fromUtf8(DESTINATIONS[i].label) : QString());
        button->setToolButtonStyle(on ? Qt::ToolButtonTextUnderIcon : Qt::ToolButtonIconOnly);
    }
}

int MainWindow::current_index() const {
    return content_->currentIndex();
}

// The page is switched before init_view runs, so a screen that throws there is still the one on
// view and the rail agrees with it; the exception ends in the log instead of leaving a Qt slot.
void MainWindow::navigate(int index) {
    try {
        KLOG_INFO("Navigation changed to index: {}", index);
        if (index < 0 || index >= static_cast<int>(screens_.size())) return;
        destinations_[static_cast<size_t>(index)]->setChecked(true);
        paint_destinations(index);
        content_->setCurrentIndex(index);
        // The last screen, about, gets no arrival call; neither does a screen that is not a
        // NavigableView, for which the cast gives null.
        if (index != 5) {
            if (auto* view = dynamic_cast<NavigableView*>(screens_[static_cast<size_t>(index)])) view->init_view();
        }
        KLOG_INFO("Updating main window/page...");
        update();
    } catch (const std::exception& e) {
        KLOG_ERROR("Error in navigation: {}", e.what());
    }
}

// The detail is replaced on each call, so a status without one also clears an earlier failure and
// its retry button. A status that is not critical, or is "Ready", hides the area but leaves the
// last text in the label.
void MainWindow::update_setup_status(const QString& status, bool is_critical, const QString& detail) {
    setup_detail_ = detail;
    if (is_critical && status != QStringLiteral("Ready")) {
        setup_text_->setText(status);
        setup_text_->setToolTip(status + QStringLiteral("\n（クリックで詳細）"));
        // A new text can take another number of lines, up to MAX_LINES, so the height is fixed
        // again each time.
        setup_text_->setFixedHeight(setup_text_->heightForWidth(setup_text_->width()));
        setup_area_->setVisible(true);
    } else {
        setup_area_->setVisible(false);
    }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == setup_area_ && event->type() == QEvent::MouseButtonRelease) {
        show_setup_details();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void MainWindow::show_setup_details() {
    // The rail is narrow: the whole setup text, wrapped at a readable width and selectable.
    auto* dialog = new QDialog(this);
    dialog->setObjectName("setupDetails");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("AI環境のセットアップ"));
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(20, 20, 20, 16);
    column->setSpacing(14);
    auto* text = new QLabel(setup_text_->text(), dialog);
    text->setObjectName("setupDetailsText");
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setMinimumWidth(420);
    text->setMaximumWidth(560);
    column->addWidget(text);
    if (!setup_detail_.isEmpty()) {
        // The failure's own words (often a program's English), for whoever helps the user.
        auto* heading = new QLabel(QStringLiteral("詳細（エラーの原文）"), dialog);
        heading->setProperty("role", "subtitle");
        column->addWidget(heading);
        auto* raw = new QLabel(setup_detail_, dialog);
        raw->setObjectName("setupDetailsRaw");
        raw->setWordWrap(true);
        raw->setTextInteractionFlags(Qt::TextSelectableByMouse);
        raw->setMaximumWidth(560);
        raw->setAccessibleName(QStringLiteral("エラーの原文"));
        column->addWidget(raw);
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    buttons->button(QDialogButtonBox::Close)->setText(QStringLiteral("閉じる"));
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    // A detail marks a failure, so a setup that is merely running offers no retry.
    if (setup_retry_ && !setup_detail_.isEmpty()) {
        auto* retry = buttons->addButton(QStringLiteral("再試行"), QDialogButtonBox::ActionRole);
        retry->setObjectName("setupRetry");
        retry->setToolTip(QStringLiteral("AI環境のセットアップをもう一度実行します"));
        connect(retry, &QPushButton::clicked, dialog, [this, dialog] {
            // Closed first, so a new setup does not start under a dialog with the old error. The
            // dialog's deletion waits for the event loop, so the lambda can still go on to the
            // next line.
            dialog->accept();
            setup_retry_();
        });
    }
    column->addWidget(buttons);
    name_inner_controls(dialog);
    dialog->open();
}

void MainWindow::update_setup_progress(double fraction) {
    // 0, 1 and values outside that range hide the bar, and NaN too, since its comparisons fail.
    // 0.25 becomes 250 of the bar's 1000 steps; a fraction of a step is dropped.
    if (fraction > 0.0 && fraction < 1.0) {
        setup_bar_->setValue(static_cast<int>(fraction * 1000));
        setup_bar_->setVisible(true);
    } else {
        setup_bar_->setVisible(false);
    }
}

PendingView::PendingView(const QString& title, const QString& note, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    // Keeps the title and the note together at the top instead of spreading them over the height.
    column->setAlignment(Qt::AlignTop);
    auto* heading = new QLabel(title, this);
    heading->setProperty("role", "title");
    column->addWidget(heading);
    auto* text = new QLabel(note, this);
    text->setProperty("role", "subtitle");
    text->setWordWrap(true);
    column->addWidget(text);
}

}  // namespace kesmira::ui
