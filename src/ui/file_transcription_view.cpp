/*
 * Takes one media file at a time through transcription and then through an AI conversion into
 * minutes. A path from the dialog, a drop or the start button ends in on_file_picked, which raises
 * awaiting_result_ and calls the controller. The bus then reports status, progress and the end of
 * the job, and each handler posts itself to the UI thread before it touches a widget. A result, an
 * error or the cancelled status releases the screen through back_to_ready. A stored result also
 * starts two worker jobs, one for the speaker labels and one for the minutes. awaiting_result_,
 * setup_ready_ and waiting_file_ together decide what the buttons allow.
 */
#include "ui/file_transcription_view.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QUrl>
#include <utility>

#include "core/config_manager.h"
#include "core/event_bus.h"
#include "core/logging.h"
#include "core/text.h"
#include "pipeline/transcription_controller.h"
#include "pipeline/transcription_service.h"
#include "pipeline/window_error_text.h"
#include "platform/file_io.h"
#include "speech/transcript_writer.h"
#include "store/history_manager.h"
#include "ui/icons.h"
#include "ui/markdown_view.h"
#include "ui/theme.h"

namespace kesmira::ui {

namespace {
// Shared by open_file and refresh_dependency_state, so a refresh while a file is waiting puts the
// same prompt back instead of the idle text.
constexpr const char* HANDED_OVER_STATUS =
    "ファイルを受け取りました。設定を確かめて「文字起こしを開始」を押してください";
}

FileTranscriptionView::FileTranscriptionView(const ScreenContext& context, QWidget* parent)
    : TranscriptionScreen(context,
                          {QStringLiteral("ファイル文字起こし"),
                           QStringLiteral("動画・音声ファイルをAIで解析し、要約や議事録を作成します"),
                           QStringLiteral("ON：ファイルを選ぶだけで使えます。OFF：細かい設定ができます")},
                          parent) {
    setObjectName("fileScreen");
    log_prefix_ = "FileTranscriptionView: ";
    setAcceptDrops(true);
    add_model_settings();
    // The placeholder says that the models are being fetched and carries empty data; the box is
    // disabled so that it cannot be opened meanwhile.
    model_dropdown()->addItem(QStringLiteral("取得中..."), QString());
    model_dropdown()->setEnabled(false);

    auto* switches = new QHBoxLayout();
    visual_ = make_switch(
        QStringLiteral("映像情報を使用"),
        QStringLiteral("動画ファイルから10秒ごとに画像を抽出してAIに送信します（分析精度が向上します）"), advanced());
    visual_->setObjectName("visualSwitch");
    diarization_ =
        make_switch(QStringLiteral("話者分離"),
                    QStringLiteral("音声から話者を自動判別し、文字起こしに話者ラベルを付与します"), advanced());
    diarization_->setObjectName("diarizationSwitch");
    switches->addWidget(visual_);
    switches->addSpacing(24);
    switches->addWidget(diarization_);
    switches->addStretch(1);
    advanced_layout()->addLayout(switches);
    add_project_choice();

    auto* actions = new QHBoxLayout();
    pick_ = new QPushButton(this);
    pick_->setObjectName("pickButton");
    pick_->setProperty("role", "primary");
    pick_->setIconSize(QSize(20, 20));
    pick_->setToolTip(QStringLiteral("動画や音声ファイルを選んで文字起こしを開始します"));
    cancel_ = new QPushButton(material_icon("close", QColor(ThemeManager::TEXT_PRIMARY), 20),
                              QStringLiteral("キャンセル"), this);
    cancel_->setObjectName("cancelButton");
    cancel_->setToolTip(QStringLiteral("実行中の文字起こしを中止します（保存されません）"));
    // Takes space in the row only during a job: on_file_picked shows it and back_to_ready hides
    // it.
    cancel_->setVisible(false);
    picked_ = make_text(QString(), "caption", this);
    picked_->setObjectName("pickedFile");
    picked_->setWordWrap(false);
    picked_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);  // a long name never widens the window
    picked_->setVisible(false);
    start_ =
        new QPushButton(material_icon("play_arrow", QColor("#FFFFFF"), 20), QStringLiteral("文字起こしを開始"), this);
    start_->setObjectName("startButton");
    start_->setProperty("role", "primary");
    start_->setIconSize(QSize(20, 20));
    start_->setToolTip(QStringLiteral("選んだファイルの文字起こしを、いまの設定で開始します"));
    start_->setVisible(false);
    actions->addWidget(pick_);
    actions->addWidget(start_);
    actions->addWidget(cancel_);
    actions->addWidget(picked_, 1);
    column()->addLayout(actions);
    connect(pick_, &QPushButton::clicked, this, [this] {
        const auto path =
            QFileDialog::getOpenFileName(this, QStringLiteral("ファイルを選択"), QString(),
                                         QStringLiteral("動画・音声 (*.mp4 *.mkv *.mov *.avi *.webm *.mp3 *.wav *.m4a "
                                                        "*.aac *.flac *.ogg *.opus *.wma);;すべてのファイル (*)"));
        // A dismissed dialog returns an empty string, which on_file_picked ignores.
        on_file_picked(path);
    });
    connect(start_, &QPushButton::clicked, this,
            [this] { on_file_picked(std::filesystem::path(waiting_file_)); });  // a copy: it is cleared
    connect(cancel_, &QPushButton::clicked, this, [this] {
        // Disabled against a second click until on_file_picked enables it for the next job.
        // awaiting_result_ stays up here, so no other file can start before the cancelled status
        // has come back.
        cancel_->setEnabled(false);
        set_status(QStringLiteral("中止しています..."), setup::StatusColor::Grey);
        controller_.cancel_file_transcription();
    });

    add_status(QStringLiteral("待機中..."), setup::StatusColor::Grey);
    progress_ = new QProgressBar(this);
    progress_->setObjectName("progress");
    // Thousandths rather than percent, so the bar moves smoothly in long jobs; the progress
    // handler scales its fraction to match.
    progress_->setRange(0, 1000);
    progress_->setValue(0);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(8);
    progress_->setVisible(false);
    column()->addWidget(progress_);

    const auto [minutes, transcript] =
        add_results({QStringLiteral("AI 変換結果"), "auto_awesome", QStringLiteral("AI 変換結果"), 14, true},
                    {QStringLiteral("全文テキスト"), "list", QStringLiteral("文字起こし全文"), 12});
    // static_cast checks nothing at run time, so the order and kind of the two descriptions above
    // must keep matching these types: the rendered minutes first, the plain transcript second.
    minutes_ = static_cast<MarkdownView*>(minutes);
    transcript_ = static_cast<QPlainTextEdit*>(transcript);
    save_ = new QPushButton(material_icon("save", QColor(ThemeManager::TEXT_PRIMARY), 20), QStringLiteral("結果を保存"),
                            this);
    save_->setObjectName("saveButton");
    auto* save_row = new QHBoxLayout();
    save_row->addStretch(1);
    save_row->addWidget(save_);
    column()->addLayout(save_row);
    column()->addStretch(1);
    connect(save_, &QPushButton::clicked, this, [this] {
        const auto path = QFileDialog::getSaveFileName(this, QStringLiteral("結果を保存"), QStringLiteral("result.md"),
                                                       QStringLiteral("Markdown (*.md);;テキスト (*.txt)"));
        save_result(path);
    });

    // These come last because they rely on the widgets made above: the refresh sets the pick and
    // start buttons, the progress bar and the status line at once.
    subscribe_events();
    start_local_smart();
    refresh_dependency_state(true);
}

FileTranscriptionView::~FileTranscriptionView() = default;

// Each handler copies its payload into the posted closure, as the reference it receives belongs to
// the caller and the closure runs later. The posted part is the only one that touches widgets.
void FileTranscriptionView::subscribe_events() {
    auto& bus = controller_.bus();
    keep(bus.on_job_status(StatusJob::File, [this](const std::string& text) {
        post([this, text] {
            // A cancelled job ends with this status text and not through finished or failed, so
            // the exact comparison is what releases the screen. Without a job of this screen the
            // text is shown like any other status.
            if (text == pipeline::CANCELLED_STATUS && awaiting_result_) {
                back_to_ready();
                set_status(QString::fromStdString(text), setup::StatusColor::Grey);
                return;
            }
            set_status(QString::fromStdString(text));
        });
    }));
    keep(bus.on_progress([this](double fraction) {
        post([this, fraction] {
            progress_->setVisible(true);
            // Clamped to the bar's range and cut to a whole number: 0.4567 gives 456, and 1.2
            // gives 1000.
            progress_->setValue(static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 1000));
        });
    }));
    keep(bus.on_finished(
        [this](const TranscriptionFinished& payload) { post([this, payload] { finished(payload); }); }));
    keep(bus.on_error([this](const std::string& message) { post([this, message] { failed(message); }); }));
}

// ready speaks of the setup alone; a running job also disables both buttons, but the pick button
// then keeps its normal label. The start button appears as soon as a file is waiting, even if it
// cannot be pressed yet.
void FileTranscriptionView::set_pick_ready(bool ready) {
    pick_->setEnabled(ready && !awaiting_result_);
    start_->setVisible(!waiting_file_.empty());
    start_->setEnabled(ready && !awaiting_result_);
    if (ready) {
        pick_->setText(QStringLiteral("ファイルを選択して開始"));
        pick_->setIcon(material_icon("upload_file", QColor("#FFFFFF"), 20));
    } else {
        pick_->setText(QStringLiteral("自動セットアップ中..."));
        pick_->setIcon(material_icon("download", QColor("#FFFFFF"), 20));
    }
}

// Called once from the constructor and again when the setup's state may have changed. While the
// setup works, its notice is shown; once it has ended, a running job keeps its own status line,
// and only an idle screen gets the failure text, the prompt for a waiting file or the idle text.
void FileTranscriptionView::refresh_dependency_state(bool initial) {
    // A setup that has ended without the AI engine no longer holds transcription back.
    const auto phase = context_.setup_phase();
    setup_ready_ = phase != SetupPhase::Working;
    set_pick_ready(setup_ready_);
    // The bar also follows the setup's downloads; with none of this screen's work it goes away.
    if (setup_ready_ && !awaiting_result_) progress_->setVisible(false);
    if (!setup_ready_) {
        show_setup_status(initial,
                          QStringLiteral("⚠️ AI 文字起こしコンポーネントを準備中です..."),
                          setup::StatusColor::Default);
    } else if (!awaiting_result_) {
        if (phase == SetupPhase::Failed) {
            show_setup_status(initial, QString::fromUtf8(SETUP_FAILED_STATUS), setup::StatusColor::Default);
        } else {
            show_setup_status(
                initial, waiting_file_.empty() ? QStringLiteral("待機中...") : QString::fromUtf8(HANDED_OVER_STATUS),
                setup::StatusColor::Grey);
        }
    }
    if (!initial) update();
}

// A later file replaces one still waiting. During a job the label goes on naming the running file,
// and back_to_ready puts the waiting name there afterwards; the start button is visible but
// disabled until then.
void FileTranscriptionView::open_file(const std::filesystem::path& path) {
    if (path.empty()) return;
    KLOG_INFO("FileTranscriptionView: File handed over: {}", path.string());
    // Picked, not started: the user may want other settings first. The path keeps its bytes; only
    // what is shown is decoded.
    waiting_file_ = path;
    const QString shown = QFile::decodeName(path.c_str());
    picked_->setToolTip(shown);
    picked_->setVisible(true);
    if (!awaiting_result_) {
        picked_->setText(QFileInfo(shown).fileName());
        if (setup_ready_) set_status(QString::fromUtf8(HANDED_OVER_STATUS), setup::StatusColor::Grey);
    }
    set_pick_ready(setup_ready_);
}

// encodeName turns the text into the bytes used for file names, and the path overload then makes
// all the checks.
void FileTranscriptionView::on_file_picked(const QString& path) {
    if (path.isEmpty()) return;
    on_file_picked(std::filesystem::path(QFile::encodeName(path).toStdString()));
}

// The single way into a transcription. It returns without a word when the path is empty, a job is
// running or the setup is still working, so callers need not check these first.
void FileTranscriptionView::on_file_picked(const std::filesystem::path& path) {
    if (path.empty() || awaiting_result_ || !setup_ready_) return;
    // path must not refer to waiting_file_ itself, since this would empty it before it is read
    // below; the start button therefore passes a copy. Picking or dropping another file also
    // discards the waiting one.
    waiting_file_.clear();
    start_->setVisible(false);
    // Raised before the controller is called, because finished and failed drop whatever arrives
    // while it is down.
    awaiting_result_ = true;
    const QString shown = QFile::decodeName(path.c_str());
    picked_->setText(QFileInfo(shown).fileName());
    picked_->setToolTip(shown);
    picked_->setVisible(true);
    pick_->setEnabled(false);
    // The last job may have left the button disabled by its own click.
    cancel_->setEnabled(true);
    cancel_->setVisible(true);
    transcript_->clear();
    minutes_->clear_markdown();
    // Simple mode does not read the advanced controls: speakers are told apart even if the switch
    // is off, no project is set and no images are used.
    const bool diarize = simple_mode_ ? true : diarization_->isChecked();
    const std::string project = simple_mode_ ? std::string() : chosen_project();
    const bool visual = !simple_mode_ && visual_->isChecked();
    KLOG_INFO("FileTranscriptionView: File picked: {} (diarization={}, project={})", path.string(), diarize,
              project.empty() ? "その他" : project);
    controller_.start_file_transcription(path.string(), combo_value(whisper_dropdown()), "", diarize, project,
                                         visual);
}

// The common end of a job, whether it finished, failed or was cancelled. The flag must fall before
// set_pick_ready, which reads it to enable the buttons. The status line is left to the caller, as
// each ending has its own words.
void FileTranscriptionView::back_to_ready() {
    awaiting_result_ = false;
    if (!waiting_file_.empty()) {  // handed over meanwhile
        picked_->setText(QFileInfo(QFile::decodeName(waiting_file_.c_str())).fileName());
    }
    progress_->setVisible(false);
    cancel_->setVisible(false);
    set_pick_ready(setup_ready_);
}

void FileTranscriptionView::finished(const TranscriptionFinished& payload) {
    // Live recordings (no meeting id) and the live screen's transformation (minutes attached)
    // also announce results; only a stored file's result is this screen's.
    if (!awaiting_result_ || !payload.meeting_id || payload.transformed) return;
    transcript_->setPlainText(QString::fromStdString(payload.text));
    // The screen is released before the minutes are written, so busy() is already false while the
    // two worker jobs below run.
    back_to_ready();
    // The last stage's word (title generation …) ends with the job; the AI conversion, if it
    // runs, says its own.
    set_status(QStringLiteral("処理完了 (履歴に保存しました)"), setup::StatusColor::Green);
    reload_projects();
    if (payload.meeting_id) show_speakers(*payload.meeting_id);
    start_ai_conversion(payload.text, payload.meeting_id);
}

// Replaces the plain transcript only if there is something to add. If the meeting is gone, has no
// segments or has no speaker in them, the text set by finished stays.
void FileTranscriptionView::show_speakers(std::int64_t meeting_id) {
    // The stored segments carry the speakers; the full text is shown with a label per turn.
    auto* history = &controller_.service().history();
    // The worker part uses captured values only; this is touched in the posted part, on the UI
    // thread.
    context_.workers.run([this, history, meeting_id, poster = lifeline_poster()] {
        const auto meeting = history->get_meeting(meeting_id);
        if (!meeting || !meeting->segments) return;
        const auto& segments = *meeting->segments;
        // One segment with a speaker is enough: of three segments with a single label the text is
        // written anew, with none it is not.
        const bool labelled =
            std::any_of(segments.begin(), segments.end(), [](const Segment& s) { return s.speaker.has_value(); });
        if (!labelled) return;
        speech::TranscriptionResult result;
        result.segments = segments;
        const auto text = speech::write_transcript(result, speech::TranscriptFormat::Text);
        poster.post([this, text] { transcript_->setPlainText(QString::fromStdString(text)); });
    });
}

// The bus is shared, so an error that arrives while no file of this screen is running is not shown
// here.
void FileTranscriptionView::failed(const std::string& message) {
    if (!awaiting_result_) return;
    set_error(QStringLiteral("エラー: "), message);
    back_to_ready();
}

// Writes the minutes on a worker. A stripped text shorter than 10, such as はい, is not worth
// converting: no job starts, and the status from finished remains.
void FileTranscriptionView::start_ai_conversion(const std::string& text, std::optional<std::int64_t> meeting_id) {
    if (utf8_length(strip(text)) < 10) return;
    set_status(QStringLiteral("🧠 AI 変換処理を開始します..."));
    // The choices are read now, on the UI thread, since a worker may not touch widgets; later
    // changes to the dropdowns do not affect this job.
    const auto provider = combo_value(provider_dropdown());
    const auto model = combo_value(model_dropdown());
    const auto template_name = combo_value(template_dropdown());
    auto* minutes = &controller_.minutes_service();
    context_.workers.run([this, minutes, text, provider, model, meeting_id, template_name, poster = lifeline_poster()] {
        // Marks the work as StatusJob::File, the job whose status subscribe_events listens to.
        const StatusJobScope job(StatusJob::File);
        try {
            // Inside the try, so that a failed template lookup reaches the user in the same way as
            // a failed conversion.
            const auto chosen = llm::installed_template(template_name);
            const auto result = minutes->generate_minutes_sync(text, provider, model, meeting_id, chosen);
            poster.post([this, result] {
                minutes_->set_markdown(QString::fromStdString(result));
                results()->setCurrentIndex(0);
                set_status(QStringLiteral("処理完了"));
            });
        } catch (const std::exception& e) {
            KLOG_ERROR("AI conversion error: {}", e.what());
            const std::string message = pipeline::window_error_text(e);
            // Only the status changes: the transcription is already stored and shown, and the
            // screen was released before this job began.
            poster.post([this, message] { set_error(QStringLiteral("AI変換エラー: "), message); });
        }
    });
}

// Saves the Markdown source of the minutes, not the transcript. The chosen extension changes
// nothing in the content, so a .txt file gets the same Markdown. True comes back only after the
// write succeeded; a failure is logged and shown.
bool FileTranscriptionView::save_result(const QString& path) {
    if (path.isEmpty()) return false;
    try {
        platform::write_file_atomically(path.toStdString(), minutes_->markdown().toStdString());
        set_status(QStringLiteral("保存しました: ") + path, setup::StatusColor::Green);
        return true;
    } catch (const std::exception& e) {
        KLOG_ERROR("FileTranscriptionView: Could not save {}: {}", path.toStdString(), e.what());
        set_error(QStringLiteral("保存できませんでした: "), pipeline::window_error_text(e));
        return false;
    }
}

void FileTranscriptionView::dragEnterEvent(QDragEnterEvent* event) {
    const auto urls = event->mimeData()->urls();
    // The pick button's state stands for both conditions, setup ended and no job running, because
    // set_pick_ready combines them. A drag without URLs gives an empty list and is refused by the
    // size check.
    if (urls.size() == 1 && urls.front().isLocalFile() && pick_->isEnabled()) event->acceptProposedAction();
}

void FileTranscriptionView::dropEvent(QDropEvent* event) {
    const auto urls = event->mimeData()->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile()) return;
    event->acceptProposedAction();
    // A drop starts the transcription at once, unlike open_file. on_file_picked checks the state
    // again, which may have changed since the drag entered.
    on_file_picked(urls.front().toLocalFile());
}

}  // namespace kesmira::ui
