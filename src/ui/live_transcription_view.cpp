#include "ui/live_transcription_view.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

#include "core/app_state.h"
#include "core/config_manager.h"
#include "core/logging.h"
#include "core/text.h"
#include "pipeline/transcription_controller.h"
#include "pipeline/transcription_service.h"
#include "pipeline/window_error_text.h"
#include "ui/icons.h"
#include "ui/markdown_view.h"
#include "ui/theme.h"

namespace kesmira::ui {

namespace {

// The state value is compared as a whole, so one of another type counts as not recording.
bool is_recording(pipeline::TranscriptionController& controller) {
    return controller.app_state().get("is_recording") == StateValue(true);
}

}  // namespace

LiveTranscriptionView::LiveTranscriptionView(const ScreenContext& context, QWidget* parent)
    : TranscriptionScreen(context,
                          {QStringLiteral("リアルタイム録音 & 文字起こし"),
                           QStringLiteral("会議や動画の音声をリアルタイムで解析し、終了時に議事録を生成します"),
                           QStringLiteral("ON：録音ボタンだけで使えます。OFF：細かい設定ができます")},
                          parent) {
    setObjectName("liveScreen");
    log_prefix_ = "LiveTranscriptionView: ";
    auto* divider = new QFrame(this);
    divider->setProperty("role", "divider");
    column()->insertWidget(1, divider);
    add_model_settings();

    auto* sources = new QHBoxLayout();
    sources->setSpacing(16);
    source_ = new QComboBox(advanced());
    source_->setObjectName("audioSource");
    source_->setFixedWidth(200);
    source_->addItem(QStringLiteral("システム音 (録画推奨)"), QStringLiteral("system"));
    source_->addItem(QStringLiteral("マイク入力"), QStringLiteral("microphone"));
    source_->addItem(QStringLiteral("システム音+マイク(Mix)"), QStringLiteral("mixed"));
    set_combo_value(source_, config_.get_audio_source());
    source_->setToolTip(QStringLiteral("録音元を選びます。会議には「システム音+マイク」がおすすめです"));
    connect(source_, &QComboBox::activated, this, [this](int) { config_.set_audio_source(combo_value(source_)); });
    sources->addWidget(labeled(QStringLiteral("録音ソース"), source_, advanced()));
    capture_ = make_switch(QStringLiteral("画面録画中"), QStringLiteral("画面も録画します（処理が重くなります）"), advanced());
    capture_->setObjectName("screenCapture");
    capture_->setChecked(config_.get_visual_capture_enabled());
    connect(capture_, &QCheckBox::toggled, this, [this](bool on) { config_.set_visual_capture_enabled(on); });
    sources->addWidget(capture_, 0, Qt::AlignBottom);
    sources->addStretch(1);
    advanced_layout()->addLayout(sources);
    add_project_choice();

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(12);
    start_ = new QPushButton(this);
    start_->setObjectName("startButton");
    start_->setProperty("role", "record");
    start_->setIconSize(QSize(20, 20));
    start_->setToolTip(QStringLiteral("録音を開始します"));
    stop_ = new QPushButton(material_icon("stop", QColor("#BDBDBD"), 20), QStringLiteral("録音停止"), this);
    stop_->setObjectName("stopButton");
    stop_->setProperty("role", "stop");
    stop_->setIconSize(QSize(20, 20));
    stop_->setToolTip(QStringLiteral("録音を停止し、文字起こしを開始します"));
    stop_->setEnabled(false);
    level_ = new QProgressBar(this);
    level_->setObjectName("levelMeter");
    level_->setRange(0, 100);
    level_->setValue(0);
    level_->setTextVisible(false);
    level_->setFixedSize(140, 8);
    level_->setToolTip(QStringLiteral("入力レベル（録音中に音が届いているか確認できます）"));
    buttons->addWidget(start_);
    buttons->addWidget(stop_);
    buttons->addSpacing(8);
    buttons->addWidget(icon_label("graphic_eq", QColor(ThemeManager::TEXT_SECONDARY), 18, this));
    buttons->addWidget(level_);
    delay_ = new QLabel(this);
    delay_->setObjectName("liveDelay");
    delay_->setProperty("role", "caption");
    delay_->hide();
    buttons->addSpacing(8);
    buttons->addWidget(delay_);
    buttons->addStretch(1);
    column()->addLayout(buttons);
    // A model this machine cannot run as fast as people speak: said before the recording starts.
    speed_warning_ = new QLabel(this);
    speed_warning_->setObjectName("liveSpeedWarning");
    speed_warning_->setWordWrap(true);
    speed_warning_->setStyleSheet(QStringLiteral("color: %1;").arg(QString::fromUtf8("#FFA726")));
    speed_warning_->hide();
    column()->addWidget(speed_warning_);
    stream_banner_ = new QLabel(this);
    stream_banner_->setObjectName("liveStreamBanner");
    stream_banner_->setWordWrap(true);
    stream_banner_->hide();
    column()->addWidget(stream_banner_);
    connect(whisper_dropdown(), &QComboBox::currentIndexChanged, this, [this](int) { update_speed_warning(); });
    connect(start_, &QPushButton::clicked, this, &LiveTranscriptionView::toggle_recording);
    connect(stop_, &QPushButton::clicked, this, &LiveTranscriptionView::toggle_recording);

    add_status(QStringLiteral("機材準備完了..."), setup::StatusColor::Green);
    const auto [log, minutes] =
        add_results({QStringLiteral("ライブ・ログ"), "list", QStringLiteral("生文字起こしログ (リアルタイム更新)"), 12},
                    {QStringLiteral("AI 変換結果 (停止後に生成)"), "auto_awesome", QStringLiteral("AI 解析・議事録プレビュー"), 14, true});
    log_ = static_cast<QPlainTextEdit*>(log);
    minutes_ = static_cast<MarkdownView*>(minutes);
    column()->addStretch(1);

    // The meter reads the recorder's latest block peak ten times a second.
    level_timer_.setInterval(100);
    connect(&level_timer_, &QTimer::timeout, this, [this] {
        const float peak = controller_.service().live_input_level();
        level_->setValue(static_cast<int>(std::clamp(peak, 0.0f, 1.0f) * 100.0f + 0.5f));
        show_delay(controller_.service().live_delay());
    });

    vm_ = std::make_unique<pipeline::LiveTranscriptionViewModel>(config_, controller_);
    vm_->on_status_changed = [this](const std::string& text) {
        post([this, text] { set_status(QString::fromStdString(text)); });
    };
    vm_->on_segment_added = [this](const std::string& text) {
        post([this, text] { add_final_text(QString::fromStdString(text)); });
    };
    vm_->on_provisional_changed = [this](const std::string& text) {
        post([this, text] { set_provisional_tail(QString::fromStdString(text)); });
    };
    vm_->on_capture_stream_changed = [this](const CaptureStreamChange& change) {
        post([this, change] { show_stream_change(change); });
    };
    vm_->on_transcription_finished = [this](const TranscriptionFinished& payload) {
        post([this, payload] { finished(payload); });
    };
    vm_->on_error = [this](const std::string& message) {
        post([this, message] {
            if (!session_) return;  // another screen's failure
            set_error(QStringLiteral("⚠️ エラー: "), message);
            idle_state();
        });
    };

    start_local_smart();
    idle_state();
    refresh_dependency_state(true);
}

// The timer and the view model hold lambdas that capture this screen, so both are silenced while
// its widgets still exist.
LiveTranscriptionView::~LiveTranscriptionView() {
    level_timer_.stop();
    vm_.reset();  // no callback after this
}

// Reads the tail back from the document instead of keeping a copy. With "Hello world" as final
// text and "again" as the tail, tail_start_ is 11, the text from there is " again", and "again" is
// returned.
QString LiveTranscriptionView::provisional_tail() const {
    if (tail_start_ < 0) return {};
    QString tail = log_->toPlainText().mid(tail_start_);
    if (tail.startsWith(QLatin1Char(' '))) tail.remove(0, 1);  // the space that joins it to the log
    return tail;
}

// Deletes everything from tail_start_ to the end, so nothing but the tail may ever stand behind
// that position. Resetting it to -1 makes a second call harmless.
void LiveTranscriptionView::remove_tail() {
    if (tail_start_ < 0) return;
    QTextCursor cursor(log_->document());
    cursor.setPosition(tail_start_);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    tail_start_ = -1;
}

QString LiveTranscriptionView::following_log(const QString& piece) const {
    // What the piece needs after the log's last character: a space between words of scripts written
    // with spaces, none between Japanese sentences.
    const QTextDocument* document = log_->document();
    // An empty document still counts one character, which makes this 0 and leaves nothing to join
    // to.
    int at = document->characterCount() - 1;  // the document ends in a paragraph separator
    std::string last;
    if (at > 0) {
        // A character outside the basic plane takes two UTF-16 units. Both are taken, since half a
        // pair cannot be converted to UTF-8.
        const int from = at >= 2 && document->characterAt(at - 1).isLowSurrogate() ? at - 2 : at - 1;
        QString tail;
        for (int i = from; i < at; ++i) tail += document->characterAt(i);
        last = tail.toStdString();
    }
    // The piece is joined to the last character alone and that character is cut off again, which
    // leaves the piece with any space it needs: "d" and "again" give "d again", so " again" is
    // returned. This depends on append_spoken_text() leaving the existing bytes untouched.
    std::string joined = last;
    append_spoken_text(joined, piece.toStdString());
    return QString::fromStdString(joined.substr(last.size()));
}

void LiveTranscriptionView::add_final_text(const QString& text) {
    // Final text goes before the running utterance's provisional tail, which stays after it.
    const QString tail = provisional_tail();
    // The tail was read before this call, which deletes it and forgets its position.
    remove_tail();
    QTextCursor cursor(log_->document());
    cursor.movePosition(QTextCursor::End);
    // The explicit plain format keeps final text from taking on the tail's grey italics.
    cursor.insertText(following_log(text), QTextCharFormat());
    // Setting the tail anew works out its joining space against the text just added: log "A", tail
    // "c" and final "b" end as "A b c".
    if (!tail.isEmpty()) set_provisional_tail(tail);
    log_->moveCursor(QTextCursor::End);
    log_->ensureCursorVisible();
}

// Replaces the whole tail; an empty text just removes it.
void LiveTranscriptionView::set_provisional_tail(const QString& text) {
    remove_tail();
    if (text.isEmpty()) return;
    // Worked out after the old tail is gone, otherwise the new one would be joined to the text it
    // replaces.
    const QString shown = following_log(text);
    QTextCursor cursor(log_->document());
    cursor.movePosition(QTextCursor::End);
    // Taken before the insertion, so the tail includes its joining space and remove_tail() deletes
    // that too.
    tail_start_ = cursor.position();
    QTextCharFormat lighter;
    lighter.setForeground(QColor(ThemeManager::TEXT_SECONDARY));
    lighter.setFontItalic(true);
    cursor.insertText(shown, lighter);
    log_->moveCursor(QTextCursor::End);
    log_->ensureCursorVisible();
}

// Called on every timer tick. An engine held by a file takes precedence over the backlog figure,
// and with neither to report the label is hidden.
void LiveTranscriptionView::show_delay(const pipeline::TranscriptionService::LiveDelay& delay) {
    QString text;
    if (delay.engine_held_by_file) {
        text = QStringLiteral("⏳ ファイルの文字起こしがエンジンを使用中のため、文字起こしが待機しています");
    } else if (delay.backlog_s >= SHOWN_BACKLOG_S) {
        // Rounded to whole seconds: 7.6 shows as 8.
        text = QStringLiteral("⏳ 文字起こしの遅れ: %1 秒").arg(static_cast<int>(std::lround(delay.backlog_s)));
    }
    delay_->setText(text);
    delay_->setVisible(!text.isEmpty());
}

void LiveTranscriptionView::show_stream_change(const CaptureStreamChange& change) {
    if (!session_) return;
    const bool back = change.kind == CaptureStreamChange::Kind::Restored;
    stream_banner_->setText(QString::fromStdString(pipeline::capture_stream_text(change)));
    stream_banner_->setStyleSheet(QStringLiteral("color: %1; font-weight: bold;")
                                      .arg(QString::fromUtf8(back ? "#FFA726" : ThemeManager::RED)));
    stream_banner_->show();
    // The server is not coming back: stop as the stop button would, so what was captured is stored.
    if (change.kind == CaptureStreamChange::Kind::GaveUp && is_recording(controller_)) {
        vm_->stop_recording();
        stop_->setEnabled(false);
    }
}

void LiveTranscriptionView::update_speed_warning() {
    std::optional<std::string> warning;
    try {
        const auto advice = context_.advice ? context_.advice()
                                            : setup::ResourceAdvisor::advise(context_.hardware.ram_gb, context_.hardware.vram_gb,
                                                                             context_.config.get_whisper_cache_dir());
        warning = setup::live_lag_warning(advice, combo_value(whisper_dropdown()));
    } catch (const std::exception& e) {
        KLOG_WARNING("LiveTranscriptionView: The speed advice cannot be read: {}", e.what());
    }
    speed_warning_->setText(QString::fromStdString(warning.value_or("")));
    speed_warning_->setVisible(warning.has_value());
}

// Matches the start button to the setup phase. While setup is working, starting is blocked;
// afterwards the button is restored only if no recording or session is under way, so a phase
// change cannot re-enable it in the middle of one. A failed setup still allows a start and differs
// only in its status line.
void LiveTranscriptionView::refresh_dependency_state(bool initial) {
    update_speed_warning();
    const auto phase = context_.setup_phase();
    if (phase == SetupPhase::Working) {
        start_->setEnabled(false);
        start_->setText(QStringLiteral("セットアップ中..."));
        start_->setIcon(material_icon("download", QColor(ThemeManager::TEXT_SECONDARY), 20));
        show_setup_status(initial, QStringLiteral("⚠️ AI 文字起こしコンポーネントを準備中です..."));
    } else if (!is_recording(controller_) && !session_) {
        start_->setEnabled(true);
        start_->setText(QStringLiteral("録音開始"));
        start_->setIcon(material_icon("mic", QColor(ThemeManager::RED), 20));
        if (phase == SetupPhase::Failed) {
            show_setup_status(initial, QString::fromUtf8(SETUP_FAILED_STATUS), setup::StatusColor::Default);
        } else {
            show_setup_status(initial, QStringLiteral("機材準備完了..."), setup::StatusColor::Green);
        }
    }
    if (!initial) update();
}

void LiveTranscriptionView::init_view() {
    TranscriptionScreen::init_view();
    // The flag is cleared only by the dialog's button, so closing the dialog in another way brings
    // it back the next time the view is initialised.
    if (config_.get_first_run()) show_welcome();
}

void LiveTranscriptionView::show_welcome() {
    if (welcome_open_) return;
    // Keeps a second init_view() from stacking another dialog. The finished signal resets it
    // however the dialog is closed.
    welcome_open_ = true;
    auto* dialog = new QDialog(this);
    dialog->setObjectName("welcomeDialog");
    dialog->setWindowTitle(QStringLiteral("Kesmira へようこそ"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->setSpacing(14);
    layout->addWidget(make_text(QStringLiteral("Kesmira へようこそ"), "title", dialog));
    auto* body = make_text(QStringLiteral("録音ボタンを押すだけで、会議の文字起こしと議事録が自動で作成されます。\n\n"
                                          "「かんたんモード」をOFFにすると、音声ソースやAIモデルの詳細設定ができます。"),
                           "body", dialog);
    body->setMinimumWidth(440);
    layout->addWidget(body);
    auto* begin = new QPushButton(QStringLiteral("はじめる"), dialog);
    begin->setObjectName("welcomeBegin");
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    row->addWidget(begin);
    layout->addLayout(row);
    connect(begin, &QPushButton::clicked, dialog, [this, dialog] {
        config_.set_first_run_completed();
        dialog->accept();
    });
    connect(dialog, &QDialog::finished, this, [this] { welcome_open_ = false; });
    emit welcome_opening();
    // open() returns at once, so the dialog has to live on the heap and delete itself on closing.
    dialog->open();
}

void LiveTranscriptionView::toggle_recording() {
    const bool recording = is_recording(controller_);
    KLOG_INFO("LiveTranscriptionView: Toggle recording button clicked ({})", recording ? "Recording" : "Idle");
    if (recording) {
        KLOG_INFO("LiveTranscriptionView: Stopping recording.");
        // session_ stays true here: the remaining text and the minutes are still to come, and
        // finished() or an error ends the session.
        vm_->stop_recording();
        stop_->setEnabled(false);  // the stop button only ever stops; the result re-enables the start
        update();
        return;
    }
    if (session_) return;  // the last recording is still being finished
    // Comes before the start, because an error is ignored while session_ is false, and because
    // clearing the log later could wipe the first text.
    recording_state();
    // Simple mode fixes the project and records the mixed source, whatever the hidden settings
    // hold; the model choices are still read from their dropdowns.
    const std::string project = simple_mode_ ? std::string("その他") : chosen_project();
    KLOG_INFO("LiveTranscriptionView: Project: {}", project);
    const std::string source = simple_mode_ ? std::string(AUDIO_SOURCE_MIXED) : combo_value(source_);
    vm_->start_recording(combo_value(whisper_dropdown()), source, project, combo_value(provider_dropdown()),
                         combo_value(model_dropdown()));
}

void LiveTranscriptionView::recording_state() {
    session_ = true;
    start_->setEnabled(false);
    stop_->setEnabled(true);
    simple_switch()->setEnabled(false);
    for (QWidget* control : std::initializer_list<QWidget*>{source_, provider_dropdown(), whisper_dropdown(),
                                                            project_dropdown(), new_project_field(), local_smart_button()}) {
        control->setEnabled(false);
    }
    log_->clear();
    tail_start_ = -1;
    stream_banner_->hide();
    results()->setCurrentIndex(0);
    level_timer_.start();
    update();
}

// Ends a session after a result or an error, and also sets up the screen at construction. It
// leaves the log's final text and the status line alone.
void LiveTranscriptionView::idle_state() {
    session_ = false;
    level_timer_.stop();
    level_->setValue(0);
    set_provisional_tail({});  // never kept: the stored text is the final one
    delay_->hide();
    // Setup may still be working when a session ends, so the start button is not simply enabled.
    start_->setEnabled(context_.setup_phase() != SetupPhase::Working);
    stop_->setEnabled(false);
    simple_switch()->setEnabled(true);
    const bool locked = smart_helper_ && smart_helper_->enabled();  // Local Smart keeps its selectors locked
    source_->setEnabled(true);
    project_dropdown()->setEnabled(true);
    new_project_field()->setEnabled(true);
    local_smart_button()->setEnabled(true);
    provider_dropdown()->setEnabled(!locked);
    whisper_dropdown()->setEnabled(!locked);
}

void LiveTranscriptionView::finished(const TranscriptionFinished& payload) {
    // A stored file's result (meeting id, no minutes) belongs to the file screen.
    if (!session_ || (payload.meeting_id && !payload.transformed)) return;
    if (payload.transformed) {
        minutes_->set_markdown(QString::fromStdString(*payload.transformed));
        results()->setCurrentIndex(1);
        set_status(QStringLiteral("✨ すべての処理が完了しました"), setup::StatusColor::Green);
        idle_state();
        update();
        return;
    }
    level_timer_.stop();
    level_->setValue(0);
    set_provisional_tail({});
    delay_->hide();
    const std::string& text = payload.text;
    std::optional<std::int64_t> meeting_id = payload.meeting_id;
    if (!meeting_id) {
        const auto current = controller_.app_state().get("current_meeting_id");
        if (const auto* id = std::get_if<std::int64_t>(&current)) meeting_id = *id;
    }
    if (utf8_length(strip(text)) >= 50) {
        std::optional<llm::MinutesTemplate> chosen;
        try {
            // A few small files: read here, like the project list.
            chosen = llm::installed_template(combo_value(template_dropdown()));
        } catch (const std::exception& e) {
            set_status(QString::fromStdString("AI変換エラー: " + pipeline::window_error_text(e)), setup::StatusColor::Red);
            return;
        }
        vm_->trigger_ai_transformation(meeting_id, text, combo_value(provider_dropdown()), combo_value(model_dropdown()),
                                       chosen);
        return;
    }
    if (const auto problems = controller_.service().live_problems(); problems.model_window_text && strip(text).empty()) {
        // The real cause, not a short transcript: the audio is kept to be transcribed later.
        if (problems.kept_without_transcript) {
            minutes_->set_markdown(QString::fromStdString(
                "録音の音声は保存されましたが、文字起こしはされていません。\n\n" + *problems.model_window_text +
                "\n\nモデルを用意できたら、履歴からこの録音を文字起こしできます。"));
            set_status(QStringLiteral("⚠️ 音声を保存しました (モデルを用意できず文字起こし未実施)"), setup::StatusColor::Red);
        } else {
            minutes_->set_markdown(QString::fromStdString("文字起こしはされていません。\n\n" + *problems.model_window_text));
            set_status(QStringLiteral("⚠️ モデルを用意できず文字起こしできませんでした"), setup::StatusColor::Red);
        }
        idle_state();
        update();
        return;
    }
    minutes_->set_markdown(QString::fromStdString("文字起こしデータが短すぎるため、AI変換はスキップされました。\n\n" + text));
    set_status(QStringLiteral("⚠️ 文字起こし完了 (AI変換スキップ)"));
    idle_state();
    update();
}

}  // namespace kesmira::ui
