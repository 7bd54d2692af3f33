/*
 * Builds the chat screen and carries a question from the input field to the chat service and back.
 * send() adds a question row and an empty answer row, then a worker asks the service and posts the
 * streamed pieces, and after them the finished reply or the error, to the UI thread. While the
 * user types, on_input_change() waits for a pause and looks up related records, and a generation
 * counter drops results that were overtaken. The project names come from a worker and the model
 * list from a load posted by the constructor, so the screen is up before either is filled. The
 * workers started here change widgets only in closures posted through the lifeline, which the
 * destructor closes first.
 */
#include "ui/chat_view.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QScrollBar>

#include "core/config_manager.h"
#include "core/logging.h"
#include "core/text.h"
#include "llm/chat_service.h"
#include "pipeline/history_controller.h"
#include "pipeline/window_error_text.h"
#include "ui/chat_message.h"
#include "ui/icons.h"
#include "ui/theme.h"
#include "ui/window_texts.h"

namespace kesmira::ui {

// Builds the widgets from top to bottom, connects them, and only then starts the loads that fill
// the selectors. The context is moved into context_, so the body must read context_ and not the
// moved-from parameter.
ChatBotView::ChatBotView(ChatContext context, QWidget* parent) : QWidget(parent), context_(std::move(context)) {
    setObjectName("chatScreen");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(10);

    auto* header = new QHBoxLayout();
    auto* titles = new QVBoxLayout();
    titles->setSpacing(2);
    titles->addWidget(make_text(QStringLiteral("AIチャット (RAG)"), "title", this));
    auto* subtitle = new QLabel(QStringLiteral("蓄積された文字起こしデータから、AIが質問に回答します (100% Local)"), this);
    subtitle->setFont(ThemeManager::font(13));
    subtitle->setWordWrap(true);
    subtitle->setStyleSheet(QStringLiteral("color: %1;").arg(ThemeManager::GREEN));
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    auto* figures = new QVBoxLayout();
    figures->setSpacing(0);
    auto* ram = new QLabel("RAM: " + QString::number(context_.hardware.ram_gb, 'f', 1) + "GB", this);
    ram->setFont(ThemeManager::font(10));
    ram->setStyleSheet(QStringLiteral("color: %1;").arg(ThemeManager::BLUE));
    auto* vram = new QLabel("VRAM: " + QString::number(context_.hardware.vram_gb, 'f', 1) + "GB", this);
    vram->setObjectName("chatVram");
    vram->setFont(ThemeManager::font(10));
    vram->setStyleSheet(QStringLiteral("color: #BA68C8;"));
    figures->addWidget(ram);
    figures->addWidget(vram);
    header->addLayout(figures);
    header->addSpacing(10);
    project_ = new QComboBox(this);
    project_->setObjectName("chatProject");
    project_->setFixedWidth(200);
    // The same string serves as label and as item data, because send() compares the data with
    // ALL_PROJECTS to tell this entry from a real project.
    project_->addItem(QString::fromUtf8(ALL_PROJECTS), QString::fromUtf8(ALL_PROJECTS));
    header->addWidget(labeled(QStringLiteral("対象プロジェクト"), project_, this), 0, Qt::AlignBottom);
    header->addSpacing(10);
    model_ = new QComboBox(this);
    model_->setObjectName("chatModel");
    model_->setFixedWidth(220);
    // A placeholder with empty data: the handler that saves the chosen model ignores an empty
    // value, so this row can't end up in the configuration.
    model_->addItem(QStringLiteral("取得中..."), QString());
    model_->setEnabled(false);
    header->addWidget(labeled(QStringLiteral("LLMモデル"), model_, this), 0, Qt::AlignBottom);
    local_smart_ = new QToolButton(this);
    local_smart_->setObjectName("chatLocalSmart");
    local_smart_->setCheckable(true);
    QIcon sparkle;
    // One pixmap for the Off state and one for On: the button changes colour by itself when its
    // checked state changes, with no code to swap icons.
    sparkle.addPixmap(material_icon("auto_awesome", QColor(ThemeManager::TEXT_SECONDARY), 24).pixmap(24, 24), QIcon::Normal, QIcon::Off);
    sparkle.addPixmap(material_icon("auto_awesome", QColor(ThemeManager::ACCENT_LIGHT), 24).pixmap(24, 24), QIcon::Normal, QIcon::On);
    local_smart_->setIcon(sparkle);
    local_smart_->setIconSize(QSize(24, 24));
    name_control(local_smart_, QStringLiteral("おまかせ設定"),
                 QStringLiteral("おまかせ設定：使っているPCに最適なモデルを自動選択します"));
    // Restores the saved state. setChecked() does not emit clicked, so this does not run
    // toggle_smart(), which is connected to that signal further down.
    local_smart_->setChecked(context_.config.get_local_smart_enabled());
    header->addWidget(local_smart_, 0, Qt::AlignBottom);
    outer->addLayout(header);

    auto* rule = new QFrame(this);
    rule->setProperty("role", "divider");
    outer->addWidget(rule);
    status_ = new QLabel(this);
    status_->setObjectName("chatStatus");
    status_->setFont(ThemeManager::font(12));
    status_->setWordWrap(true);
    outer->addWidget(status_);
    set_status(QStringLiteral("待機中..."));

    auto* container = new QFrame(this);
    container->setObjectName("chatContainer");
    container->setStyleSheet(QStringLiteral("#chatContainer { background: #161616; border-radius: 15px; }"));
    auto* container_layout = new QVBoxLayout(container);
    container_layout->setContentsMargins(20, 20, 8, 20);
    scroll_ = new QScrollArea(container);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    conversation_ = new QWidget(scroll_);
    conversation_->setObjectName("conversation");
    conversation_layout_ = new QVBoxLayout(conversation_);
    conversation_layout_->setContentsMargins(0, 0, 12, 0);
    conversation_layout_->setSpacing(20);
    // The stretch must stay the last item of the layout. It pushes the rows to the top, and
    // add_message() counts on it when it inserts at count() - 1.
    conversation_layout_->addStretch(1);
    scroll_->setWidget(conversation_);
    container_layout->addWidget(scroll_);
    outer->addWidget(container, 1);
    // A growing conversation stays scrolled to its newest row.
    connect(scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this,
            [this](int, int maximum) { scroll_->verticalScrollBar()->setValue(maximum); });

    preview_scroll_ = new QScrollArea(this);
    preview_scroll_->setObjectName("previewRow");
    preview_scroll_->setWidgetResizable(true);
    preview_scroll_->setFrameShape(QFrame::NoFrame);
    preview_scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    preview_scroll_->setFixedHeight(40);
    preview_ = new QWidget(preview_scroll_);
    auto* preview_layout = new QHBoxLayout(preview_);
    preview_layout->setContentsMargins(0, 0, 0, 0);
    preview_layout->setSpacing(10);
    preview_scroll_->setWidget(preview_);
    // Hidden until show_preview() has records to show, so the empty row takes no space above the
    // input.
    preview_scroll_->setVisible(false);
    outer->addWidget(preview_scroll_);

    auto* input_row = new QHBoxLayout();
    input_row->setSpacing(10);
    input_ = new QLineEdit(this);
    input_->setObjectName("chatInput");
    input_->setPlaceholderText(QStringLiteral("文字起こしデータについて質問してください..."));
    input_->setMinimumHeight(44);
    input_->setAccessibleName(QStringLiteral("AIへの質問"));
    input_->setStyleSheet(QStringLiteral("QLineEdit#chatInput { border-radius: 20px; padding: 8px 16px; }"));
    input_row->addWidget(input_, 1);
    send_ = new QToolButton(this);
    send_->setObjectName("sendButton");
    send_->setIcon(material_icon("send", QColor("#FFFFFF"), 22));
    send_->setIconSize(QSize(22, 22));
    send_->setFixedSize(44, 44);
    name_control(send_, QStringLiteral("質問を送信"));
    send_->setStyleSheet(QStringLiteral("QToolButton#sendButton { background: %1; border-radius: 22px; }"
                                        "QToolButton#sendButton:disabled { background: #1F2A3A; }")
                             .arg(ThemeManager::ACCENT));
    input_row->addWidget(send_);
    outer->addLayout(input_row);

    // The button and Enter share send(). Disabling the button does not stop Enter, which is why
    // send() also checks answering_ itself.
    connect(send_, &QToolButton::clicked, this, &ChatBotView::send);
    connect(input_, &QLineEdit::returnPressed, this, &ChatBotView::send);
    connect(input_, &QLineEdit::textChanged, this, &ChatBotView::on_input_change);
    // activated is emitted for a choice by the user, not when code fills the list or sets the
    // index, so loading models does not overwrite the saved one. Entries that stand for a state
    // and not a model are filtered out before saving.
    connect(model_, &QComboBox::activated, this, [this](int) {
        const auto model = combo_value(model_);
        if (!model.empty() && model != "loading" && model != "__no_models__") {
            context_.config.set_last_model(model, context_.config.get_active_provider());
        }
    });

    // The helper keeps to this controller, so the controller is made first. The members are
    // declared in the same order, which means the helper is destroyed before the controller.
    local_smart_controller_ = std::make_unique<setup::LocalSmartController>(context_.config, context_.local_smart);
    smart_helper_ = std::make_unique<LocalSmartUIHelper>(context_.config, *local_smart_controller_, context_.workers, nullptr,
                                                         model_, status_, nullptr, local_smart_);
    connect(local_smart_, &QToolButton::clicked, this, [this] {
        smart_helper_->toggle_smart([this](const std::string& p) { refresh_models(p); });
    });
    load_projects();
    // The saved Local Smart state, then the model list, after the window is up.
    lifeline_.post([this] { smart_helper_->initial_load([this](const std::string& p) { refresh_models(p); }); });
}

// The body runs before any member is destroyed, so the lifeline is closed while the widgets and
// the helper still exist.
ChatBotView::~ChatBotView() { lifeline_.close(); }

void ChatBotView::set_status(const QString& text, setup::StatusColor color) { show_status(status_, text, color); }

// Reads the names on a worker and appends them in a posted closure, below the all-projects entry
// from the constructor. The worker itself uses only the history pointer and the poster; the view
// is touched in the closure.
void ChatBotView::load_projects() {
    // The project list is read once: a project added later appears when the screen is built again.
    context_.workers.run([history = &context_.history, poster = lifeline_.poster(), this] {
        std::vector<std::string> projects;
        try {
            // A failure is logged and leaves the list empty. The closure below is still posted, so
            // the selector then offers just the all-projects entry.
            projects = history->get_projects();
        } catch (const std::exception& e) {
            KLOG_WARNING("ChatBotView: Could not list projects: {}", e.what());
        }
        poster.post([this, projects] {
            // The label may differ from the stored name, so the raw name goes into the item data,
            // where send() reads it. Empty names are skipped because send() treats an empty value
            // as no project chosen.
            for (const auto& name : projects) {
                if (!name.empty()) project_->addItem(project_label(name), QString::fromStdString(name));
            }
            // Means that the attempt is over, not that it succeeded: it is set after a failed read
            // too.
            projects_loaded_ = true;
        });
    });
}

void ChatBotView::refresh_models(const std::string& provider) {
    // Asked again (the address or key may be fixed): the old word goes; a new failure says it again.
    if (models_unavailable_) {
        // The flag tells whether the no-models message was put up. While it is false, a refresh
        // leaves the status line as it is.
        models_unavailable_ = false;
        set_status(QStringLiteral("待機中..."), setup::StatusColor::Grey);
    }
    // Local Smart calls this from its threads too.
    lifeline_.post([this, provider] {
        // An empty result comes back through the callback, which posts once more so that
        // handle_empty_models() can change the selector and the status on the UI thread.
        sync_llm_models(context_.workers, context_.config, provider, model_, nullptr,
                        [this](const std::string& p) { lifeline_.post([this, p] { handle_empty_models(p); }); },
                        context_.fetch_models);
    });
}

// Puts the selector into its no-models state: one disabled entry, with the reason as its tooltip
// and in the status line. The flag set here lets the next refresh_models() take that message away.
void ChatBotView::handle_empty_models(const std::string& provider) {
    KLOG_WARNING("ChatBotView: No models found for {}", provider);
    // Clearing and refilling changes the current index; the blocker keeps the selector's signals
    // from reporting these steps to listeners.
    const QSignalBlocker quiet(model_);
    model_->clear();
    model_->addItem(no_models_entry(), QStringLiteral("__no_models__"));
    // Row 0 is the entry just added, since clear() removed the others.
    model_->setItemData(0, provider_unavailable_text(provider), Qt::ToolTipRole);
    model_->setCurrentIndex(0);
    model_->setEnabled(false);
    models_unavailable_ = true;
    set_status(provider_unavailable_text(provider), setup::StatusColor::Red);
}

void ChatBotView::init_view() {
    // With Local Smart on, the model list is left alone here; it is then refreshed through the
    // callbacks given to smart_helper_ in the constructor.
    if (!smart_helper_->enabled()) refresh_models(context_.config.get_active_provider());
    update();
}

// Collects the rows from the layout itself, in the order shown, so no second list has to be kept
// in step. The stretch at the end has no widget; its null pointer fails the cast and is skipped.
std::vector<ChatMessage*> ChatBotView::messages() const {
    std::vector<ChatMessage*> found;
    for (int i = 0; i < conversation_layout_->count(); ++i) {
        if (auto* message = qobject_cast<ChatMessage*>(conversation_layout_->itemAt(i)->widget())) found.push_back(message);
    }
    return found;
}

// Inserts above the trailing stretch. In an empty conversation count() is 1 and the row goes to
// index 0; after one question and its answer count() is 3 and the next row goes to index 2. The
// conversation widget owns the message.
ChatMessage* ChatBotView::add_message(const QString& text, bool is_user) {
    auto* message = new ChatMessage(text, is_user, conversation_);
    conversation_layout_->insertWidget(conversation_layout_->count() - 1, message);
    return message;
}

// Takes one question through its whole course. Everything read from widgets is copied here on the
// UI thread, before the worker starts, so later changes to the selectors do not affect a running
// answer.
void ChatBotView::send() {
    const std::string question(strip(input_->text().toStdString()));
    // Returns before anything is changed, so text typed while an answer is running stays in the
    // field when Enter is pressed.
    if (question.empty() || answering_) return;
    KLOG_INFO("ChatBotView: User sent query: {}", question);
    add_message(QString::fromStdString(question), true);
    // Clearing emits textChanged, and on_input_change() then finds a text that is too short: it
    // cancels a waiting preview and hides the row.
    input_->clear();
    set_status(QStringLiteral("AIが思考中..."), setup::StatusColor::Default);
    // Set before the worker starts. Both posted endings below, success and failure, must reset it
    // and enable the button again, or no further question could be sent.
    answering_ = true;
    send_->setEnabled(false);
    // The row starts empty and fills as pieces arrive. QPointer becomes null if the row is
    // destroyed first, so each closure checks it before use.
    QPointer<ChatMessage> answer = add_message(QString(), false);
    const std::string chosen = combo_value(project_);
    // The all-projects entry and an empty value both become an empty list; a chosen project "A"
    // becomes a list with just "A".
    const std::vector<std::string> projects = chosen.empty() || chosen == ALL_PROJECTS ? std::vector<std::string>{}
                                                                                        : std::vector<std::string>{chosen};
    const std::string model = combo_value(model_);
    context_.workers.run([chat = &context_.chat, question, projects, model, answer, poster = lifeline_.poster(), this] {
        try {
            auto result = chat->answer(question, projects, model, [&poster, answer](std::string_view piece) {
                // The piece is only a view of the service's text, and the closure runs later, so
                // the text is copied into a QString before posting.
                poster.post([answer, text = QString::fromUtf8(piece.data(), static_cast<qsizetype>(piece.size()))] {
                    if (answer) answer->append_text(text);
                });
            });
            // Posted after the pieces. The status and answering_ are updated even if the answer
            // row is gone, so the screen does not stay blocked by a missing row.
            poster.post([this, answer, result = std::move(result)] {
                if (answer) {
                    answer->finish(QString::fromStdString(result.reply));
                    answer->set_sources(result.sources, context_.open_meeting, result.source_locations);
                }
                set_status(QStringLiteral("回答完了"), setup::StatusColor::Green);
                answering_ = false;
                send_->setEnabled(true);
            });
        } catch (const std::exception& e) {
            KLOG_ERROR("ChatView: The answer failed: {}", e.what());
            // The first part is the message for the answer row; the detail goes into its tooltip,
            // where it is available without filling the conversation.
            const auto [shown, detail] = pipeline::split_detail(pipeline::window_error_text(e));
            const std::string message = "エラーが発生しました: " + shown;
            poster.post([this, answer, message, detail] {
                if (answer) {
                    answer->fail(QString::fromStdString(message));
                    answer->setToolTip(QString::fromStdString(detail));
                }
                set_status(QStringLiteral("エラー発生"), setup::StatusColor::Red);
                answering_ = false;
                send_->setEnabled(true);
            });
        }
    });
}

// Runs at every change of the text. Fewer than 3 characters after stripping hide the preview at
// once: "ab" clears it, "abc" schedules a lookup.
void ChatBotView::on_input_change() {
    const std::string text(strip(input_->text().toStdString()));
    if (utf8_length(text) < 3) {
        preview_debouncer_.cancel();
        ++preview_generation_;  // a preview already on its way is not shown
        show_preview({});
        return;
    }
    preview_debouncer_.run([this] { update_context_preview(); });
}

// Reads the field again, since this runs after the pause and not at the keystroke that scheduled
// it.
void ChatBotView::update_context_preview() {
    const std::string text(strip(input_->text().toStdString()));
    if (text.empty()) return;
    // Each lookup takes the next number. If lookup 4 is still running when lookup 5 starts, the
    // result of 4 finds preview_generation_ at 5 and is dropped, even if it arrives last.
    const int generation = ++preview_generation_;
    ++previews_started_;
    context_.workers.run([chat = &context_.chat, text, generation, poster = lifeline_.poster(), this] {
        try {
            auto records = chat->preview(text);
            poster.post([this, records = std::move(records), generation] {
                if (generation == preview_generation_) show_preview(records);
            });
        } catch (const std::exception& e) {
            // Nothing is posted on failure, so the row keeps what it showed before. A preview is
            // only a help, hence the debug level and no message on screen.
            KLOG_DEBUG("Context preview update failed: {}", e.what());
        }
    });
}

// Rebuilds the row from nothing at each call. An empty list hides it, which is how
// on_input_change() clears a preview.
void ChatBotView::show_preview(const std::vector<store::MeetingRecord>& records) {
    auto* layout = preview_->layout();
    while (layout->count() > 0) {
        // takeAt() hands the item to the caller, so it is deleted here; the item does not own its
        // widget, which is released separately. The stretch from the last build has no widget and
        // loses only its item.
        auto* item = layout->takeAt(0);
        if (auto* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    if (records.empty()) {
        preview_scroll_->setVisible(false);
        return;
    }
    auto* caption = new QLabel(QStringLiteral("🔍 関連:"), preview_);
    caption->setFont(ThemeManager::font(11));
    caption->setStyleSheet(QStringLiteral("color: %1;").arg(ThemeManager::GREY));
    layout->addWidget(caption);
    for (const auto& record : records) {
        // A missing title and an empty one look the same to the user: both show 無題.
        const auto title = record.title.value_or("");
        auto* chip = new QLabel(title.empty() ? QStringLiteral("無題") : QString::fromStdString(title), preview_);
        chip->setObjectName("previewChip");
        chip->setFont(ThemeManager::font(11));
        // Records that have minutes get a blue chip, the others a grey one.
        const bool has_minutes = !record.minutes.value_or("").empty();
        chip->setStyleSheet(QStringLiteral("background: %1; border-radius: 10px; padding: 3px 10px;")
                                .arg(has_minutes ? "#0D47A1" : "#37474F"));
        layout->addWidget(chip);
    }
    // layout() returns the base class, which has no addStretch(). The cast holds because the
    // constructor gave preview_ a QHBoxLayout.
    static_cast<QHBoxLayout*>(layout)->addStretch(1);
    preview_scroll_->setVisible(true);
}

}  // namespace kesmira::ui
