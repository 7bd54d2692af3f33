/*
 * Builds the history screen and keeps its list of meeting cards in step with the search text and
 * the project filter. Its database and file work runs on worker threads: a method reads the
 * widgets on the UI thread, hands plain values to a worker, and the answer comes back through the
 * lifeline's poster, where widgets may be touched again. Cards and the detail dialog lead into the
 * same export and delete paths, which share the pending export choice and the open dialog.
 * Construction only lays out and connects the widgets, so init_view() has to be called to fill
 * them.
 */
#include "ui/history_view.h"

#include <QCheckBox>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <filesystem>

#include "core/config_manager.h"
#include "core/local_time.h"
#include "core/logging.h"
#include "core/text.h"
#include "pipeline/history_controller.h"
#include "store/meeting_repository.h"
#include "ui/icons.h"
#include "ui/meeting_detail_dialog.h"
#include "ui/snack_bar.h"
#include "ui/theme.h"

namespace kesmira::ui {

// One decimal, never in exponent form: 12.0 gives "12.0時間".
QString format_hours(double hours) { return QString::number(hours, 'f', 1) + QStringLiteral("時間"); }

// The sign is kept apart from the digits while the commas go in; counted as a digit, the minus of
// -123 would give "-,123". It is put back after the yen mark, so -1234 reads "¥-1,234".
QString format_yen(std::int64_t yen) {
    QString digits = QString::number(yen < 0 ? -yen : yen);
    // Works from the right so that an insertion never shifts a position still to come. For 1234567
    // (7 digits) at is 4, giving "1234,567", then 1, giving "1,234,567", then -2, which ends the
    // loop. Stopping at 0 keeps 100 from becoming ",100".
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, QLatin1Char(','));
    return QStringLiteral("¥") + (yen < 0 ? QStringLiteral("-") : QString()) + digits;
}

namespace {

// The "role" property is what the QPushButton[role="text"] rules in a card's style sheet match on;
// without it the button would miss the card's flat look and its hover colour.
QPushButton* text_button(const QString& icon, const QString& text, QWidget* parent, const char* color = ThemeManager::ACCENT_LIGHT) {
    auto* button = new QPushButton(material_icon(icon, QColor(color), 18), text, parent);
    button->setProperty("role", "text");
    button->setIconSize(QSize(18, 18));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// value is an output: the number's label is made here and its pointer written into the caller's
// member, so the constructor can set a text in hours_ and cost_ only after both calls. The
// returned box owns the label.
QWidget* savings_column(const QString& caption, const char* color, QLabel*& value, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* title = new QLabel(caption, box);
    title->setFont(ThemeManager::font(12));
    title->setStyleSheet(QStringLiteral("color: %1;").arg(color));
    title->setAlignment(Qt::AlignCenter);
    value = new QLabel(box);
    value->setFont(ThemeManager::font(22, true));
    value->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    column->addWidget(value);
    return box;
}

}  // namespace

// Makes every widget the other methods rely on, so none of them has to check for null. Apart from
// the index timer, nothing is read from the history until init_view() or a change by the user.
HistoryView::HistoryView(HistoryContext context, QWidget* parent) : QWidget(parent), context_(std::move(context)) {
    setObjectName("historyScreen");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(12);

    outer->addWidget(make_text(QStringLiteral("会議履歴 ＆ ROIダッシュボード"), "title", this));
    outer->addWidget(make_text(QStringLiteral("過去の資産を活用し、どれだけの時間とコストが削減されたかを確認できます。"),
                               "subtitle", this));

    auto* banner = new QFrame(this);
    banner->setObjectName("savingsBanner");
    banner->setStyleSheet(QStringLiteral("#savingsBanner { background: rgba(0, 0, 0, 0.35); border: 1px solid rgba(255, 255, 255, 0.08);"
                                         " border-radius: 12px; }"));
    auto* banner_row = new QHBoxLayout(banner);
    banner_row->setContentsMargins(20, 14, 20, 14);
    banner_row->addWidget(savings_column(QStringLiteral("節約された合計時間"), "#81D4FA", hours_, banner), 1);
    auto* divider = new QFrame(banner);
    divider->setFixedWidth(1);
    divider->setStyleSheet(QStringLiteral("background: rgba(255, 255, 255, 0.15);"));
    banner_row->addWidget(divider);
    banner_row->addWidget(savings_column(QStringLiteral("削減コスト (SaaS換算)"), "#A5D6A7", cost_, banner), 1);
    // Zeros stand in until the first listing arrives; show_listing() then overwrites both labels.
    hours_->setText(format_hours(0.0));
    cost_->setText(format_yen(0));
    hours_->setObjectName("savedHours");
    cost_->setObjectName("savedCost");
    outer->addWidget(banner);

    auto* search_row = new QHBoxLayout();
    search_ = new QLineEdit(this);
    search_->setObjectName("historySearch");
    search_->setPlaceholderText(QStringLiteral("プロジェクト名、内容、キーワードで検索..."));
    auto* search_icon =
        search_->addAction(material_icon("search", QColor(ThemeManager::TEXT_SECONDARY), 18), QLineEdit::LeadingPosition);
    search_icon->setText(QStringLiteral("検索"));
    search_icon->setToolTip(QStringLiteral("入力した言葉で検索します"));
    search_->setClearButtonEnabled(true);
    search_row->addWidget(labeled(QStringLiteral("キーワード検索 (FTS5)"), search_, this), 1);
    auto* refresh = make_icon_button(QStringLiteral("refresh"), QStringLiteral("一覧を更新"), this);
    refresh->setObjectName("historyRefresh");
    search_row->addWidget(refresh, 0, Qt::AlignBottom);
    outer->addLayout(search_row);

    auto* filter_row = new QHBoxLayout();
    project_ = new QComboBox(this);
    project_->setObjectName("historyProject");
    project_->setFixedWidth(250);
    project_->setPlaceholderText(QStringLiteral("すべて"));
    filter_row->addWidget(labeled(QStringLiteral("プロジェクトで絞り込み"), project_, this));
    clear_filter_ = make_icon_button(QStringLiteral("filter_alt_off"), QStringLiteral("絞り込みを解除"), this);
    clear_filter_->setObjectName("clearFilter");
    clear_filter_->setVisible(false);
    filter_row->addWidget(clear_filter_, 0, Qt::AlignBottom);
    filter_row->addStretch(1);
    outer->addLayout(filter_row);

    // An index of an older version is rebuilt in the background; search works meanwhile. The
    // controller keeps the latest progress, so polling it costs the UI thread nothing.
    index_status_ = new QLabel(this);
    index_status_->setObjectName("indexRebuild");
    index_status_->setStyleSheet(QStringLiteral("color: %1;").arg(ThemeManager::TEXT_SECONDARY));
    index_status_->setVisible(false);
    outer->addWidget(index_status_);
    auto* index_poll = new QTimer(this);
    // Runs every half second on the UI thread until the rebuild has failed or finished, and stops
    // its own timer in both cases. The error is tested first, so a state that is both failed and
    // finished is reported as a failure.
    connect(index_poll, &QTimer::timeout, this, [this, index_poll] {
        const auto state = context_.history.index_rebuild_state();
        if (!state.error.empty()) {
            // Shown until the next start, which takes the rebuild up again; the cause (a full
            // disk, say) is in the tooltip and the log.
            index_poll->stop();
            index_status_->setStyleSheet(QStringLiteral("color: %1;").arg(ThemeManager::RED));
            index_status_->setText(
                QStringLiteral("⚠️ 検索インデックスの更新に失敗しました。次回の起動時に続きから再開します"
                               "（それまでは以前のインデックスで検索できます）。"));
            index_status_->setToolTip(QString::fromStdString(state.error));
            index_status_->setVisible(true);
            return;
        }
        if (state.finished) {
            index_poll->stop();
            // Must be read before the label is hidden, as it would be false afterwards. A rebuild
            // that was already finished at the first poll never showed the label and causes no
            // refresh.
            const bool was_shown = index_status_->isVisible();
            index_status_->setVisible(false);
            // Results on screen for a search may have come from the earlier index, so they are
            // fetched again. With an empty search box, or one holding only spaces, the list is
            // left alone.
            if (was_shown && state.finished && !search_->text().trimmed().isEmpty()) refresh_list();
            return;
        }
        // The Japanese locale groups the digits, so 12345 of 20000 shows as "12,345 / 20,000 件".
        // Both values go into one arg() call, which fills %1 and %2 in a single pass.
        index_status_->setText(QStringLiteral("検索インデックスを更新しています… %1 / %2 件（その間も検索できます）")
                                   .arg(QLocale(QLocale::Japanese).toString(static_cast<qlonglong>(state.done)),
                                        QLocale(QLocale::Japanese).toString(static_cast<qlonglong>(state.total))));
        index_status_->setVisible(true);
    });
    index_poll->start(500);

    auto* rule = new QFrame(this);
    rule->setProperty("role", "divider");
    outer->addWidget(rule);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    list_ = new QWidget(scroll);
    list_->setObjectName("historyList");
    list_layout_ = new QVBoxLayout(list_);
    list_layout_->setContentsMargins(0, 0, 12, 0);
    list_layout_->setSpacing(10);
    // This stretch stays the last item for the life of the view. It pushes the cards to the top,
    // clear_list() stops when it alone is left, and new widgets have to be inserted in front of
    // it.
    list_layout_->addStretch(1);
    scroll->setWidget(list_);
    outer->addWidget(scroll, 1);

    // Each keystroke goes through the debouncer instead of starting a database read of its own.
    connect(search_, &QLineEdit::textChanged, this, [this] { search_debouncer_.run([this] { refresh_list(); }); });
    connect(search_, &QLineEdit::returnPressed, this, [this] {
        // Enter searches at once; the run still waiting from the last keystroke is dropped, or the
        // same text would be searched a second time.
        search_debouncer_.cancel();
        refresh_list();
    });
    connect(refresh, &QToolButton::clicked, this, [this] { refresh_list(); });
    connect(project_, &QComboBox::currentIndexChanged, this, [this](int) { refresh_list(); });
    connect(clear_filter_, &QToolButton::clicked, this, [this] {
        {
            // Clearing the selection would emit currentIndexChanged and start a refresh besides
            // the one below. The inner braces end the blocking before refresh_list() is called, so
            // later choices by the user are heard again.
            const QSignalBlocker quiet(project_);
            project_->setCurrentIndex(-1);
        }
        clear_filter_->setVisible(false);
        refresh_list();
    });
}

// The lifeline closes first because posted callbacks use this view. The dialog is deleted here by
// hand: left to QWidget's clean-up of children, it would outlive this class's members, which its
// actions reach through the captured pointer.
HistoryView::~HistoryView() {
    lifeline_.close();
    if (dialog_) delete dialog_.data();
}

// The two reads are independent and may finish in either order: filling the dropdown is silent and
// does not start another refresh.
void HistoryView::init_view() {
    reload_projects();
    refresh_list();
}

// The worker uses only the controller, which therefore has to outlive the task; the captured view
// pointer is for the posted part alone. If the read fails, the dropdown keeps the entries it had.
void HistoryView::reload_projects() {
    auto& history = context_.history;
    context_.workers.run([&history, poster = lifeline_.poster(), this] {
        std::vector<std::string> projects;
        try {
            projects = history.get_projects();
        } catch (const std::exception& e) {
            KLOG_WARNING("HistoryView: Could not list projects: {}", e.what());
            return;
        }
        poster.post([this, projects] {
            // Taken when the answer arrives, not when the reload began, so a project picked while
            // the names were being read stays selected.
            const auto keep = combo_value(project_);
            // Emptying the dropdown and restoring its selection would otherwise emit
            // currentIndexChanged and start refreshes nobody asked for.
            const QSignalBlocker quiet(project_);
            project_->clear();
            // The stored name travels as the item's data beside the label shown, so filtering does
            // not depend on how project_label() words it.
            for (const auto& name : projects) project_->addItem(project_label(name), QString::fromStdString(name));
            // With nothing chosen before, or a chosen name that is no longer listed, the dropdown
            // goes back to its placeholder for all projects.
            if (keep.empty() || !set_combo_value(project_, keep)) project_->setCurrentIndex(-1);
            clear_filter_->setVisible(project_->currentIndex() >= 0);
        });
    });
}

// Takes the search and filter from the widgets here, on the UI thread, since the worker must not
// touch them. Blank input and an unselected project become nullopt, meaning no restriction, rather
// than a search for an empty string.
void HistoryView::refresh_list() {
    const std::string query(strip(search_->text().toStdString()));
    const std::optional<std::string> search = query.empty() ? std::nullopt : std::optional(query);
    const std::string project = project_->currentIndex() >= 0 ? combo_value(project_) : std::string();
    const std::optional<std::string> filter = project.empty() ? std::nullopt : std::optional(project);
    clear_filter_->setVisible(filter.has_value());
    KLOG_INFO("Refreshing history with project='{}' and query='{}'", project, query);
    // Marks this call as the newest. If the user types twice, the calls get 1 and 2; when the
    // answer of 1 is posted the member already holds 2, so it is thrown away and only the answer
    // of 2 is shown. The counter is read and changed on the UI thread alone and needs no lock.
    const int generation = ++refresh_generation_;
    ++refreshes_started_;
    auto& history = context_.history;
    // One refresh at a time, and only the newest one's cards are shown: two never mix.
    context_.workers.run([&history, search, filter, generation, mutex = refresh_mutex_, poster = lifeline_.poster(), this] {
        // The lambda carries its own copy of the mutex pointer, so the worker does not go through
        // the view to reach it. The wait can be long, which is why the view is checked for being
        // alive only once the lock is held.
        std::lock_guard lock(*mutex);
        if (!poster.alive()) return;
        Listing listing;
        try {
            // The savings are read before the meetings on purpose of order: when the search text
            // is rejected by the next call, listing.roi is already filled and the banner still
            // shows the right totals above the error.
            listing.roi = history.get_roi_metrics();
            listing.records = history.get_filtered_meetings(filter, search);
        } catch (const store::InvalidSearchQuery& e) {
            // Text the search cannot parse is the user's input and not a failure of the program,
            // so it is shown in the list but not logged as an error. This handler has to stand
            // before the general one to be reached.
            listing.error = std::string("検索できませんでした: ") + e.what();
        } catch (const std::exception& e) {
            KLOG_ERROR("HistoryView: Refresh failed: {}", e.what());
            listing.error = std::string("履歴を読み込めませんでした: ") + e.what();
        }
        poster.post([this, listing, generation] {
            if (generation != refresh_generation_) return;  // a newer refresh is on its way
            show_listing(listing);
        });
    });
}

// Empties the list except for the closing stretch, hence the count of 1. takeAt() hands over the
// layout item but not its widget, so the two are released separately.
void HistoryView::clear_list() {
    while (list_layout_->count() > 1) {
        auto* item = list_layout_->takeAt(0);
        if (auto* widget = item->widget()) {
            // Out of the list at once; deleted when the event that may be using it is over.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
}

// Replaces the whole list; runs on the UI thread and only for the newest refresh. An error is
// tested before emptiness, because a failed read also has no records and would otherwise claim
// there is no history.
void HistoryView::show_listing(const Listing& listing) {
    clear_list();
    hours_->setText(format_hours(listing.roi.time_saved_hours));
    cost_->setText(format_yen(listing.roi.cost_avoided_jpy));
    if (listing.error) {
        auto* message = new QLabel(QString::fromStdString(*listing.error), list_);
        message->setObjectName("historyError");
        message->setWordWrap(true);
        message->setStyleSheet(QStringLiteral("color: %1;").arg(ThemeManager::RED));
        list_layout_->insertWidget(0, message);
    } else if (listing.records.empty()) {
        auto* empty = new QLabel(QStringLiteral("履歴がありません。"), list_);
        empty->setObjectName("historyEmpty");
        empty->setStyleSheet(QStringLiteral("color: %1; font-style: italic;").arg(ThemeManager::GREY));
        list_layout_->insertWidget(0, empty);
    } else {
        int index = 0;
        // Counting up from 0 keeps the records in the order the controller returned them and
        // leaves the stretch last.
        for (const auto& record : listing.records) list_layout_->insertWidget(index++, make_card(record));
    }
    // Counts only listings that reached the screen: a refresh overtaken by a newer one raises
    // refreshes_started_ but not this, so the two can differ for good. Both this and the signal
    // come after the cards are in place, so a listener finds the finished list.
    ++refreshes_shown_;
    update();
    emit list_shown();
}

// Builds one card owned by list_. The record lives only as long as the listing being shown, so the
// button handlers capture the id and title by value and never the record itself.
QWidget* HistoryView::make_card(const store::MeetingRecord& record) {
    auto* card = new QFrame(list_);
    card->setObjectName("meetingCard");
    card->setProperty("meetingId", static_cast<qlonglong>(record.id));
    card->setStyleSheet(QStringLiteral("#meetingCard { background: #232323; border: 1px solid #2E2E2E; border-radius: 12px; }"
                                       "QPushButton[role=\"text\"] { background: transparent; border: none; color: %1; padding: 6px 10px; }"
                                       "QPushButton[role=\"text\"]:hover { background: #2C2C2C; }")
                            .arg(ThemeManager::ACCENT_LIGHT));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(16, 12, 12, 8);
    column->setSpacing(6);

    // Null and empty minutes count alike: the card then gets the voice icon in the secondary
    // colour instead of the document icon.
    const bool has_minutes = !record.minutes.value_or("").empty();
    const QString title = QString::fromStdString(record.title.value_or("Untitled"));
    auto* entry = new QHBoxLayout();
    entry->setSpacing(14);
    entry->addWidget(icon_label(has_minutes ? "description" : "record_voice_over",
                                QColor(has_minutes ? ThemeManager::ACCENT_LIGHT : ThemeManager::TEXT_SECONDARY), 28, card),
                     0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(3);
    auto* title_label = new QLabel(title, card);
    title_label->setObjectName("cardTitle");
    title_label->setFont(ThemeManager::font(16, true));
    title_label->setWordWrap(true);
    texts->addWidget(title_label);
    auto* date = new QLabel(QStringLiteral("日時: ") + QString::fromStdString(utc_to_local_text(record.timestamp)), card);
    date->setObjectName("cardDate");
    date->setFont(ThemeManager::font(12));
    date->setStyleSheet(QStringLiteral("color: %1;").arg(ThemeManager::TEXT_SECONDARY));
    texts->addWidget(date);
    auto* chips = new QHBoxLayout();
    chips->setSpacing(6);
    const auto project = record.project_name.value_or("");
    if (!project.empty()) {
        auto* chip = new QLabel(project_label(project), card);
        chip->setObjectName("projectChip");
        chip->setFont(ThemeManager::font(10));
        chip->setStyleSheet(QStringLiteral("background: #0D47A1; color: white; border-radius: 8px; padding: 2px 8px;"));
        chips->addWidget(chip);
    }
    const auto category = record.category.value_or("");
    if (!category.empty()) {
        auto* tag = new QLabel(QStringLiteral(" ") + QString::fromStdString(category), card);
        tag->setObjectName("categoryTag");
        QFont italic = ThemeManager::font(10);
        italic.setItalic(true);
        tag->setFont(italic);
        tag->setStyleSheet(QStringLiteral("color: %1;").arg(ThemeManager::TEXT_SECONDARY));
        chips->addWidget(tag);
    }
    chips->addStretch(1);
    texts->addLayout(chips);
    entry->addLayout(texts, 1);
    column->addLayout(entry);

    const auto id = record.id;
    auto* actions = new QHBoxLayout();
    actions->setSpacing(2);
    actions->addStretch(1);
    auto* details = text_button("photo_library", QStringLiteral("詳細を表示"), card);
    details->setObjectName("cardDetails");
    actions->addWidget(details);
    connect(details, &QPushButton::clicked, this, [this, id] { show_details(id); });
    // Goes by the stored path alone. Whether the file is still on the disk is not looked at here,
    // as this runs on the UI thread for every card.
    if (!record.audio_path.value_or("").empty()) {
        auto* audio = text_button("download", QStringLiteral("音声を書き出し"), card);
        audio->setObjectName("cardExportAudio");
        actions->addWidget(audio);
        connect(audio, &QPushButton::clicked, this, [this, id] { start_export(id, ExportKind::Audio); });
    }
    auto* md = text_button("share", QStringLiteral("ナレッジ共有(MD)"), card);
    md->setObjectName("cardExportMarkdown");
    actions->addWidget(md);
    connect(md, &QPushButton::clicked, this, [this, id] { start_export(id, ExportKind::Markdown); });
    auto* word = text_button("text_snippet", QStringLiteral("議事録をWordで書き出し"), card);
    word->setObjectName("cardExportWord");
    actions->addWidget(word);
    connect(word, &QPushButton::clicked, this, [this, id] { start_export(id, ExportKind::Word); });
    // A document has no spoken segments to export.
    if (record.source_type.value_or("meeting") == "meeting") {
        // A record with no source_type counts as a meeting and gets this button too.
        auto* speakers = text_button("description", QStringLiteral("生テキスト書き出し(話者付き)"), card);
        speakers->setObjectName("cardExportSpeakers");
        actions->addWidget(speakers);
        connect(speakers, &QPushButton::clicked, this, [this, id] { start_export(id, ExportKind::SpeakerText); });
    }
    actions->addSpacing(8);
    auto* remove = new QToolButton(card);
    remove->setObjectName("cardDelete");
    remove->setIcon(material_icon("delete", QColor(ThemeManager::RED), 22));
    remove->setIconSize(QSize(22, 22));
    name_control(remove, QStringLiteral("「") + title + QStringLiteral("」を削除"),
                 QStringLiteral("この履歴を削除"));
    actions->addWidget(remove);
    connect(remove, &QToolButton::clicked, this, [this, id, title] { confirm_delete(id, title); });
    column->addLayout(actions);
    return card;
}

// Loads everything the dialog needs on a worker and opens it only when all of it is there. A read
// that throws and a meeting that no longer exists both leave details empty, and then no dialog
// opens.
void HistoryView::show_details(std::int64_t meeting_id) {
    KLOG_INFO("Showing details for meeting ID: {}", meeting_id);
    auto& history = context_.history;
    context_.workers.run([&history, meeting_id, poster = lifeline_.poster(), this] {
        std::optional<pipeline::MeetingDetails> details;
        try {
            details = history.get_meeting_details(meeting_id);
        } catch (const std::exception& e) {
            KLOG_ERROR("HistoryView: Could not load meeting {}: {}", meeting_id, e.what());
        }
        if (!details) return;  // gone in the meantime
        // The images and the recording are looked at here, off the window's thread.
        auto images = MeetingDetailDialog::load_images(details->visual_contexts);
        std::error_code ec;
        const auto audio = details->meeting.audio_path.value_or("");
        // The error_code form makes an unreadable or missing path come out as false instead of
        // throwing on the worker.
        const bool audio_available = !audio.empty() && std::filesystem::is_regular_file(audio, ec);
        poster.post([this, details = std::move(*details), images = std::move(images), audio_available]() mutable {
            // Two quick clicks load two meetings and post two dialogs; closing the earlier one
            // here leaves a single dialog for dialog_ to track.
            if (dialog_) dialog_->close_dialog();  // its player goes with it
            DetailActions actions;
            actions.export_meeting = [this](std::int64_t id, ExportKind kind) { start_export(id, kind); };
            actions.delete_meeting = [this](std::int64_t id, const QString& title) { confirm_delete(id, title); };
            // An edit can bring in a new project name as well as change a card, so the dropdown
            // and the list are both read again.
            actions.saved = [this] {
                reload_projects();
                refresh_list();
            };
            dialog_ = new MeetingDetailDialog(
                DetailContext{context_.history, context_.controller, context_.config, context_.workers, context_.fetch_models},
                std::move(details), std::move(images), audio_available, std::move(actions), this);
            // open() returns at once and does not run a nested event loop, so the posted callback
            // ends and other posts go on being handled.
            dialog_->open();
        });
    });
}

// The folder chooser answers later through a callback that carries only the folder, so the meeting
// and the kind wait in members until on_folder_picked(). There is room for one choice: a further
// call before the answer replaces both.
void HistoryView::start_export(std::int64_t meeting_id, ExportKind kind) {
    selected_meeting_id_ = meeting_id;
    export_kind_ = kind;
    // The chooser belongs to the detail dialog when one is open, so that it comes up over that
    // dialog and not behind it.
    QWidget* parent = dialog_ ? static_cast<QWidget*>(dialog_.data()) : window();
    context_.pick_folder(parent, QStringLiteral("書き出し先のフォルダを選択"),
                         [poster = lifeline_.poster(), this](const QString& folder) {
                             poster.post([this, folder] { on_folder_picked(folder); });
                         });
}

void HistoryView::on_folder_picked(const QString& folder) {
    // An empty folder means the chooser was cancelled; nothing is exported then.
    if (folder.isEmpty() || !selected_meeting_id_) return;
    const auto id = *selected_meeting_id_;
    const auto kind = export_kind_;
    // The choice is used up here, so another answer without a new start_export() does nothing. The
    // id and kind were copied first, and the worker keeps those copies even if the user starts the
    // next export meanwhile.
    selected_meeting_id_.reset();
    auto& history = context_.history;
    const std::filesystem::path target = folder.toStdString();
    ++exports_started_;
    context_.workers.run([&history, id, kind, target, poster = lifeline_.poster(), this] {
        pipeline::ExportResult result;
        switch (kind) {
            case ExportKind::Audio: result = history.export_audio(id, target); break;
            case ExportKind::Markdown: result = history.export_meeting_as_md(id, target); break;
            case ExportKind::SpeakerText: result = history.export_transcript_with_speakers(id, target); break;
            case ExportKind::Word: result = history.export_meeting_as_docx(id, target); break;
        }
        // An export reports a pair: first tells success and picks the colour of the message,
        // second is the text shown to the user in either case.
        poster.post([this, result] {
            show_snack_bar(this, QString::fromStdString(result.second), result.first ? SnackKind::Info : SnackKind::Error);
        });
    });
}

// Deletes nothing itself. It finds out on a worker what would become of the recording, then has
// the question put to the user; cards and the detail dialog both come through here.
void HistoryView::confirm_delete(std::int64_t meeting_id, const QString& title) {
    KLOG_INFO("Opening delete confirmation for ID: {}", meeting_id);
    // Whether the recording may go with the meeting is a look at the store and the disk.
    auto& history = context_.history;
    context_.workers.run([&history, meeting_id, title, poster = lifeline_.poster(), this] {
        const auto recording = history.recording_on_delete(meeting_id);
        poster.post([this, meeting_id, title, recording] { show_delete_confirmation(meeting_id, title, recording); });
    });
}

void HistoryView::show_delete_confirmation(std::int64_t meeting_id, const QString& title,
                                           const pipeline::RecordingOnDelete& recording) {
    QWidget* parent = dialog_ ? static_cast<QWidget*>(dialog_.data()) : static_cast<QWidget*>(this);
    auto* confirm = new QDialog(parent);
    confirm->setObjectName("deleteDialog");
    confirm->setWindowTitle(QStringLiteral("履歴の削除"));
    // The dialog frees itself and its children when it closes, so no member refers to it and
    // nothing may use its widgets afterwards.
    confirm->setAttribute(Qt::WA_DeleteOnClose);
    auto* column = new QVBoxLayout(confirm);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(16);
    auto* heading = new QLabel(QStringLiteral("履歴の削除"), confirm);
    heading->setFont(ThemeManager::font(20, true));
    column->addWidget(heading);
    auto* text = new QLabel(QStringLiteral("「%1」を削除してもよろしいですか?\nこの操作は取り消せません。").arg(title), confirm);
    text->setObjectName("deleteText");
    text->setWordWrap(true);
    column->addWidget(text);
    QCheckBox* with_recording = nullptr;
    // Three cases: no path gives no note at all, a path that is not removable gives only the note
    // that the file stays, and a removable one adds the checkbox. The box starts unticked, so the
    // recording is kept unless the user asks otherwise.
    if (!recording.path.empty()) {
        const QString path = QString::fromStdString(recording.path.string());
        auto* note = new QLabel(QStringLiteral("録音ファイルは削除されず、次の場所に残ります:\n%1").arg(path), confirm);
        note->setObjectName("deleteRecordingNote");
        note->setWordWrap(true);
        note->setTextInteractionFlags(Qt::TextSelectableByMouse);
        note->setStyleSheet(QStringLiteral("color: %1;").arg(ThemeManager::TEXT_SECONDARY));
        column->addWidget(note);
        if (recording.removable) {
            with_recording = new QCheckBox(QStringLiteral("録音ファイルも削除する"), confirm);
            with_recording->setObjectName("deleteRecording");
            column->addWidget(with_recording);
            // The note is the connection's context object, so the handler is disconnected when the
            // label it writes to is destroyed.
            connect(with_recording, &QCheckBox::toggled, note, [note, path](bool checked) {
                note->setText(checked ? QStringLiteral("録音ファイルも削除されます:\n%1").arg(path)
                                      : QStringLiteral("録音ファイルは削除されず、次の場所に残ります:\n%1").arg(path));
            });
        }
    }
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("キャンセル"), confirm);
    cancel->setObjectName("deleteCancel");
    auto* remove = new QPushButton(material_icon("delete", QColor(ThemeManager::RED), 18), QStringLiteral("削除する"), confirm);
    remove->setObjectName("deleteConfirm");
    remove->setStyleSheet(QStringLiteral("color: %1;").arg(ThemeManager::RED));
    buttons->addWidget(cancel);
    buttons->addWidget(remove);
    column->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, confirm, &QDialog::reject);
    // with_recording is null when no checkbox was offered, which counts as keeping the file. The
    // choice is read before accept(), because closing the dialog leads to the checkbox being
    // deleted.
    connect(remove, &QPushButton::clicked, this, [this, confirm, meeting_id, title, with_recording, recording] {
        const auto choice = with_recording != nullptr && with_recording->isChecked() ? pipeline::RecordingChoice::Delete
                                                                                     : pipeline::RecordingChoice::Keep;
        confirm->accept();
        auto& history = context_.history;
        context_.workers.run([&history, meeting_id, title, choice, recording, poster = lifeline_.poster(), this] {
            const bool ok = history.delete_meeting(meeting_id, choice);
            std::error_code ec;
            // Looks at the disk after the deletion instead of trusting the choice, so the message
            // tells what really happened: if Delete was chosen but the file is still there, the
            // user is told that it remains, and where.
            const bool recording_left = !recording.path.empty() && std::filesystem::exists(recording.path, ec);
            poster.post([this, ok, meeting_id, title, recording, recording_left] {
                // On failure the list and an open detail dialog stay as they are, since the
                // meeting is still to be shown.
                if (!ok) {
                    show_snack_bar(this, QStringLiteral("削除に失敗しました"), SnackKind::Error);
                    return;
                }
                // Compares ids because the deletion ran in the background and the dialog now open
                // may show another meeting, which must stay open.
                if (dialog_ && dialog_->meeting_id() == meeting_id) dialog_->close_dialog();
                refresh_list();
                QString message = QStringLiteral("「%1」を削除しました").arg(title);
                if (recording_left) {
                    message += QStringLiteral("（録音ファイルは残っています: %1）")
                                   .arg(QString::fromStdString(recording.path.string()));
                } else if (!recording.path.empty()) {
                    message += QStringLiteral("（録音ファイルも削除しました）");
                }
                show_snack_bar(this, message);
            });
        });
    });
    confirm->open();
}

}  // namespace kesmira::ui
