/*
 * Shows one stored meeting in a dialog of five tabs, with its title, project, export and delete
 * controls around them. details_ is the dialog's own copy: the tabs are built from it, and saving
 * or regenerating runs on context_.workers and posts back through lifeline_, where a success
 * updates details_ and the widgets. Playback works by request: play_from notes a start in
 * pending_start_, start_when_ready carries it out once the media can seek, and follow_position
 * moves the highlighted row as the player reports. Pausing stops the player and keeps the place in
 * paused_at_ms_.
 */
#include "ui/meeting_detail_dialog.h"

#include <QApplication>
#include <QAudioDevice>
#include <QAudioOutput>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <set>

#include "core/config_manager.h"
#include "core/local_time.h"
#include "core/logging.h"
#include "core/text.h"
#include "llm/minutes_service.h"
#include "pipeline/transcription_controller.h"
#include "pipeline/window_error_text.h"
#include "ui/history_view.h"
#include "ui/window_texts.h"
#include "ui/icons.h"
#include "ui/markdown_view.h"
#include "ui/snack_bar.h"
#include "ui/theme.h"
#include "ui/transcription_screen.h"

namespace kesmira::ui {

// Eight colours that repeat: speaker 9 gets the same as speaker 1. In C++ the remainder of a
// negative number is negative or zero, so 8 is added before the second %: -1 gives -1, then 7,
// which is the last colour.
const char* speaker_color(int speaker) {
    static constexpr const char* COLORS[] = {"#4FC3F7", "#81C784", "#FFB74D", "#E57373",
                                             "#BA68C8", "#4DD0E1", "#AED581", "#FFD54F"};
    return COLORS[((speaker % 8) + 8) % 8];
}

namespace {

// A row of the interactive transcript: the whole row takes the click.
class SegmentRow : public QFrame {
public:
    SegmentRow(std::function<void()> on_click, QWidget* parent) : QFrame(parent), on_click_(std::move(on_click)) {
        setCursor(Qt::PointingHandCursor);
        setObjectName("segmentRow");
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && on_click_) on_click_();
    }

private:
    std::function<void()> on_click_;
};

QString seconds_text(double seconds) {
    return QString::number(seconds, 'f', 1) + QStringLiteral("s");
}

QToolButton* coloured_button(const QString& icon, const char* color, const QString& tooltip, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setIcon(material_icon(icon, QColor(color), 22));
    button->setIconSize(QSize(22, 22));
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    return button;
}

// Set on the list that holds the rows. The last rule matches the current property that highlight
// sets, and stands after the hover rule so that the current row keeps its colour under the
// pointer.
constexpr const char* ROW_STYLE =
    "#segmentRow { border-radius: 6px; background: transparent; }"
    "#segmentRow:hover { background: #262626; }"
    "#segmentRow[current=\"true\"] { background: #1A3552; }";

}  // namespace

// Works on QImage alone, which Qt lets other threads use; pixmaps are made later in
// build_images_tab. The order of the contexts is kept, but the result can be shorter, as a file
// that is missing or cannot be decoded is left out.
std::vector<MeetingDetailDialog::Image> MeetingDetailDialog::load_images(
    const std::vector<store::VisualContextRecord>& contexts) {
    std::vector<Image> images;
    for (const auto& context : contexts) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(context.image_path, ec)) continue;
        QImage image(QString::fromStdString(context.image_path));
        if (image.isNull()) continue;
        // Shown 150 wide: a small copy is all the dialog keeps.
        images.push_back({image.scaledToWidth(300, Qt::SmoothTransformation), context.timestamp});
    }
    return images;
}

// Builds the whole dialog once from details_; the images are read during construction and not
// kept. audio_available is taken as given, and true promises that the meeting has an audio_path,
// which ensure_player reads without a test.
MeetingDetailDialog::MeetingDetailDialog(DetailContext context, pipeline::MeetingDetails details,
                                         std::vector<Image> images, bool audio_available, DetailActions actions,
                                         QWidget* parent)
    : QDialog(parent),
      context_(std::move(context)),
      details_(std::move(details)),
      actions_(std::move(actions)),
      audio_available_(audio_available) {
    setObjectName("meetingDetail");
    setAttribute(Qt::WA_DeleteOnClose);
    // A missing title becomes "Untitled" here; the title field below shows it as empty instead, so
    // saving does not store the word.
    setWindowTitle(QString::fromStdString(details_.meeting.title.value_or("Untitled")));
    // Read before the tabs are built: the speaker tab fills its fields from names_ and the
    // playback rows take their labels from it.
    names_ = speaker_names_from_json(details_.meeting.speaker_names);
    const auto& meeting = details_.meeting;

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(10);

    auto* title_row = new QHBoxLayout();
    title_row->setSpacing(10);
    title_row->addWidget(icon_label("edit_note", QColor(ThemeManager::ACCENT_LIGHT), 26, this));
    title_ = new QLineEdit(QString::fromStdString(meeting.title.value_or("")), this);
    title_->setObjectName("detailTitle");
    title_->setFont(ThemeManager::font(18, true));
    title_row->addWidget(labeled(QStringLiteral("タイトル"), title_, this), 1);
    auto* save = coloured_button("save", ThemeManager::ACCENT_LIGHT, QStringLiteral("メタデータを保存"), this);
    save->setObjectName("detailSave");
    title_row->addWidget(save, 0, Qt::AlignBottom);
    auto* close = coloured_button("close", ThemeManager::TEXT_PRIMARY, QStringLiteral("閉じる"), this);
    close->setObjectName("detailClose");
    title_row->addWidget(close, 0, Qt::AlignBottom);
    column->addLayout(title_row);

    tabs_ = new QTabWidget(this);
    tabs_->setObjectName("detailTabs");
    // 800 × 600 where there is room; less on a small screen, where the texts scroll.
    tabs_->setMinimumSize(560, 300);
    const QColor tab_icon(ThemeManager::TEXT_SECONDARY);
    tabs_->addTab(build_text_tab(transcript_, QString::fromStdString(meeting.transcript.value_or("")),
                                 QStringLiteral("コピー"), QStringLiteral("文字起こしをコピーしました")),
                  material_icon("text_snippet", tab_icon, 18), QStringLiteral("文字起こし"));
    tabs_->addTab(build_speaker_tab(), material_icon("record_voice_over", tab_icon, 18),
                  QStringLiteral("話者付き生テキスト"));
    tabs_->addTab(build_minutes_tab(), material_icon("auto_awesome", tab_icon, 18), QStringLiteral("AI議事録"));
    tabs_->addTab(build_images_tab(images), material_icon("image", tab_icon, 18), QStringLiteral("画像コンテキスト"));
    tabs_->addTab(build_playback_tab(), material_icon("play_circle", tab_icon, 18),
                  QStringLiteral("インタラクティブ再生"));
    column->addWidget(tabs_, 1);

    auto* rule = new QFrame(this);
    rule->setProperty("role", "divider");
    column->addWidget(rule);

    auto* bottom = new QHBoxLayout();
    bottom->setSpacing(10);
    bottom->addWidget(icon_label("folder_open", QColor(ThemeManager::TEXT_SECONDARY), 22, this), 0, Qt::AlignBottom);
    const auto project = meeting.project_name.value_or("");
    project_ = new QLineEdit(project.empty() ? QStringLiteral("その他") : project_label(project), this);
    project_->setObjectName("detailProject");
    project_->setFixedWidth(200);
    bottom->addWidget(labeled(QStringLiteral("プロジェクト"), project_, this));
    bottom->addStretch(1);
    auto* date =
        new QLabel(QStringLiteral("📅 日時: ") + QString::fromStdString(utc_to_local_text(meeting.timestamp)), this);
    date->setObjectName("detailDate");
    date->setFont(ThemeManager::font(12));
    date->setStyleSheet(QStringLiteral("color: %1;").arg(ThemeManager::GREY));
    bottom->addWidget(date, 0, Qt::AlignBottom);
    bottom->addStretch(1);
    auto* export_audio = coloured_button("download", ThemeManager::BLUE, QStringLiteral("音声をエクスポート"), this);
    export_audio->setObjectName("detailExportAudio");
    auto* export_md = coloured_button("share", ThemeManager::GREEN, QStringLiteral("ナレッジをMDで書き出し"), this);
    export_md->setObjectName("detailExportMarkdown");
    auto* export_word = coloured_button("text_snippet", ThemeManager::BLUE, QStringLiteral("議事録をWordで書き出し"), this);
    export_word->setObjectName("detailExportWord");
    export_word->setAccessibleName(QStringLiteral("議事録をWordで書き出し"));
    auto* remove = coloured_button("delete", ThemeManager::RED, QStringLiteral("削除"), this);
    remove->setObjectName("detailDelete");
    for (auto* button : {export_audio, export_md, export_word, remove}) bottom->addWidget(button, 0, Qt::AlignBottom);
    column->addLayout(bottom);

    // The handlers keep a copy of the id. The actions are optional: calling an empty std::function
    // would throw, so each is tested first.
    const auto id = meeting.id;
    connect(save, &QToolButton::clicked, this, &MeetingDetailDialog::save_metadata);
    connect(close, &QToolButton::clicked, this, &MeetingDetailDialog::close_dialog);
    connect(export_audio, &QToolButton::clicked, this, [this, id] {
        if (actions_.export_meeting) actions_.export_meeting(id, ExportKind::Audio);
    });
    connect(export_md, &QToolButton::clicked, this, [this, id] {
        if (actions_.export_meeting) actions_.export_meeting(id, ExportKind::Markdown);
    });
    connect(export_word, &QToolButton::clicked, this, [this, id] {
        if (actions_.export_meeting) actions_.export_meeting(id, ExportKind::Word);
    });
    connect(remove, &QToolButton::clicked, this, [this, id] {
        if (actions_.delete_meeting) actions_.delete_meeting(id, title_->text());
    });
    // Opening the playback tab is what makes the player; ensure_player returns at once if there is
    // one. Without a sound output the attempt, and its notice, come again with each opening.
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
        if (tabs_->widget(index) == playback_tab_ && playable()) ensure_player();
    });
    // Inside the window it belongs to: on a 1366 × 768 laptop that is less than 880 × 800.
    QSize size(880, 800);
    // A parent window of 1366 × 768 leaves 1326 × 728, so the dialog becomes 880 × 728. The
    // minimum applied next wins over this, so the dialog may be larger than a very small window.
    if (parent != nullptr) size = size.boundedTo(parent->window()->size() - QSize(40, 40));
    resize(size.expandedTo(minimumSizeHint()));
    name_inner_controls(this);
}

MeetingDetailDialog::~MeetingDetailDialog() {
    // The posted results use the dialog, so lifeline_ is closed before anything of it goes. The
    // player is stopped here because, as a child object, it is deleted by the base class after
    // this class's own members are gone, while its signals lead to methods that use them.
    lifeline_.close();
    if (player_ != nullptr) player_->stop();
}

// True when there is audio and at least one segment. The playback methods dereference the optional
// segments on the strength of this test, so it has to stay as strict as it is.
bool MeetingDetailDialog::playable() const {
    return audio_available_ && details_.meeting.segments && !details_.meeting.segments->empty();
}

// Makes a page with a copy button over a read-only text. The field parameter is an output: the
// caller's member pointer is set here and can be used as soon as this returns, as
// build_speaker_tab does.
QWidget* MeetingDetailDialog::build_text_tab(QPlainTextEdit*& field, const QString& text, const QString& copy_tip,
                                             const QString& copied) {
    auto* page = new QWidget(tabs_);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(12, 8, 12, 12);
    auto* copy_row = new QHBoxLayout();
    copy_row->addStretch(1);
    auto* copy = make_icon_button(QStringLiteral("content_copy"), copy_tip, page);
    copy->setObjectName("copyButton");
    copy_row->addWidget(copy);
    layout->addLayout(copy_row);
    field = new QPlainTextEdit(text, page);
    field->setReadOnly(true);
    // The accessible name is chosen by how copy_tip begins, so the speaker tab's tooltip must go
    // on starting with 話者.
    field->setAccessibleName(copy_tip.startsWith(QStringLiteral("話者")) ? QStringLiteral("話者付きの文字起こし")
                                                                        : QStringLiteral("文字起こし全文"));
    field->setFont(ThemeManager::font(14));
    field->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background: #161616; border: none; border-radius: 10px; padding: 10px; }"));
    layout->addWidget(field, 1);
    QPlainTextEdit* shown = field;
    connect(copy, &QToolButton::clicked, this, [this, shown, copied] {
        // Read at the click, not when the tab is built, so the speaker tab copies the names saved
        // since.
        QApplication::clipboard()->setText(shown->toPlainText());
        show_snack_bar(this, copied);
    });
    return page;
}

QWidget* MeetingDetailDialog::build_speaker_tab() {
    QWidget* page = build_text_tab(speaker_text_, QString(), QStringLiteral("話者付きをコピー"),
                                   QStringLiteral("話者付き文字起こしをコピーしました"));
    show_speaker_text();
    // A set drops duplicates and sorts, so the name fields come in ascending speaker number.
    // Segments without a speaker do not count, and with no speaker at all the tab has the text
    // alone.
    std::set<int> speakers;
    for (const auto& segment : details_.meeting.segments.value_or(std::vector<Segment>{})) {
        if (segment.speaker) speakers.insert(*segment.speaker);
    }
    if (speakers.empty()) return page;
    // Names for the speakers, above the text.
    auto* names = new QFrame(page);
    names->setObjectName("speakerNames");
    names->setStyleSheet(QStringLiteral("#speakerNames { background: #1C1C1C; border-radius: 10px; }"));
    auto* grid = new QGridLayout(names);
    grid->setContentsMargins(12, 10, 12, 10);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(6);
    auto* caption = make_text(QStringLiteral("話者に名前を付けると、表示と書き出しに使われます"), "caption", names);
    grid->addWidget(caption, 0, 0, 1, 4);
    int slot = 0;
    for (const int speaker : speakers) {
        // Two speakers to a row under the caption, with a label and a field for each: slot 0 goes
        // to row 1, columns 0 and 1; slot 1 to row 1, columns 2 and 3; slot 2 to row 2, columns 0
        // and 1.
        const int row = 1 + slot / 2;
        const int col = (slot % 2) * 2;
        auto* label = new QLabel(QString::fromStdString(speaker_label(speaker)), names);
        label->setStyleSheet(QStringLiteral("color: %1; font-weight: bold;").arg(speaker_color(speaker)));
        auto* field = new QLineEdit(names);
        field->setObjectName(QStringLiteral("speakerName%1").arg(speaker));
        field->setPlaceholderText(QStringLiteral("名前を入力"));
        field->setAccessibleName(QString::fromStdString(speaker_label(speaker)) + QStringLiteral("の名前"));
        field->setMaxLength(static_cast<int>(MAX_SPEAKER_NAME_CHARS));
        if (const auto found = names_.find(speaker); found != names_.end())
            field->setText(QString::fromStdString(found->second));
        grid->addWidget(label, row, col);
        grid->addWidget(field, row, col + 1);
        name_fields_[speaker] = field;
        connect(field, &QLineEdit::returnPressed, this, &MeetingDetailDialog::save_speaker_names);
        ++slot;
    }
    save_names_ = new QPushButton(material_icon("badge", QColor(ThemeManager::TEXT_PRIMARY), 18),
                                  QStringLiteral("名前を保存"), names);
    save_names_->setObjectName("saveSpeakerNames");
    // The first row below the fields: 3 speakers take rows 1 and 2, and 1 + (3 + 1) / 2 puts the
    // button in row 3.
    grid->addWidget(save_names_, 1 + (slot + 1) / 2, 3, Qt::AlignRight);
    connect(save_names_, &QPushButton::clicked, this, &MeetingDetailDialog::save_speaker_names);
    // The cast holds because build_text_tab gives its page a QVBoxLayout; with another layout type
    // there it would be undefined behaviour. Index 0 puts the names above the copy button.
    static_cast<QVBoxLayout*>(page->layout())->insertWidget(0, names);
    return page;
}

void MeetingDetailDialog::show_speaker_text() {
    speaker_text_->setPlainText(QString::fromStdString(pipeline::speaker_marked_text(details_.meeting)));
}

QWidget* MeetingDetailDialog::build_minutes_tab() {
    auto* page = new QWidget(tabs_);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(12, 8, 12, 12);
    auto* row = new QHBoxLayout();
    row->setSpacing(10);
    row->addStretch(1);
    provider_ = new QComboBox(page);
    provider_->setObjectName("detailProvider");
    provider_->setFixedWidth(150);
    for (const auto& id : PROVIDER_IDS()) provider_->addItem(QString::fromStdString(id), QString::fromStdString(id));
    // The box is hidden, but regenerate reads the provider from it. The model list is loaded for
    // the same id at the end of this method, so the two have to agree.
    set_combo_value(provider_, "ollama_local");
    provider_->setVisible(false);
    provider_->setAccessibleName(QStringLiteral("AIの提供元"));
    row->addWidget(provider_);
    model_ = new QComboBox(page);
    model_->setObjectName("detailModel");
    model_->setFixedWidth(200);
    row->addWidget(labeled(QStringLiteral("モデル"), model_, page));
    template_ = new QComboBox(page);
    template_->setObjectName("detailTemplate");
    template_->setFixedWidth(160);
    template_->setToolTip(QStringLiteral("再生成する議事録の形式"));
    template_->setAccessibleName(QStringLiteral("議事録テンプレート"));
    {
        // A few small files, read like the rest of the dialog's data.
        const auto catalog = llm::load_installed_templates();
        // The first entry carries an empty name as its data, and it is the one fallen back to when
        // the project has no template or its template is not in the list.
        template_->addItem(QStringLiteral("自由形式"), QString());
        for (const auto& name : catalog.names()) template_->addItem(QString::fromStdString(name), QString::fromStdString(name));
        const auto stored = details_.meeting.project_name.value_or("");
        const auto chosen = llm::template_name_for_project(context_.config, stored.empty() ? "その他" : stored);
        if (!chosen || !set_combo_value(template_, *chosen)) template_->setCurrentIndex(0);
    }
    row->addWidget(labeled(QStringLiteral("テンプレート"), template_, page));
    regenerate_ =
        new QPushButton(material_icon("refresh", QColor("#FFFFFF"), 18), QStringLiteral("AI議事録を再生成"), page);
    regenerate_->setObjectName("regenerateButton");
    regenerate_->setProperty("role", "primary");
    row->addWidget(regenerate_, 0, Qt::AlignBottom);
    auto* copy = make_icon_button(QStringLiteral("content_copy"), QStringLiteral("コピー"), page);
    copy->setObjectName("copyMinutes");
    row->addWidget(copy, 0, Qt::AlignBottom);
    layout->addLayout(row);
    minutes_ = new MarkdownView(page);
    minutes_->setObjectName("detailMinutes");
    minutes_->setAccessibleName(QStringLiteral("AI議事録"));
    minutes_->setStyleSheet(
        QStringLiteral("QTextBrowser { background: #161616; border: none; border-radius: 10px; padding: 10px; }"));
    const auto minutes = details_.meeting.minutes.value_or("");
    minutes_->set_markdown(QString::fromStdString(minutes.empty() ? "(未生成)" : minutes));
    layout->addWidget(minutes_, 1);

    connect(regenerate_, &QPushButton::clicked, this, &MeetingDetailDialog::regenerate);
    connect(copy, &QToolButton::clicked, this, [this] {
        QApplication::clipboard()->setText(minutes_->markdown());
        show_snack_bar(this, QStringLiteral("議事録をコピーしました"));
    });
    connect(provider_, &QComboBox::activated, this, [this](int) {
        sync_llm_models(context_.workers, context_.config, combo_value(provider_), model_, nullptr, {},
                        context_.fetch_models);
    });
    sync_llm_models(context_.workers, context_.config, "ollama_local", model_, nullptr, {}, context_.fetch_models);
    return page;
}

QWidget* MeetingDetailDialog::build_images_tab(const std::vector<Image>& images) {
    auto* page = new QWidget(tabs_);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(12, 12, 12, 12);
    if (images.empty()) {
        auto* none = new QLabel(QStringLiteral("画像データはありません。"), page);
        none->setObjectName("noImages");
        none->setStyleSheet(QStringLiteral("color: %1;").arg(ThemeManager::GREY));
        layout->addWidget(none);
        layout->addStretch(1);
        return page;
    }
    auto* caption = new QLabel(QStringLiteral("ビデオから抽出されたフレーム:"), page);
    QFont italic = ThemeManager::font(12);
    italic.setItalic(true);
    caption->setFont(italic);
    layout->addWidget(caption);
    auto* scroll = new QScrollArea(page);
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* strip_widget = new QWidget(scroll);
    auto* strip_row = new QHBoxLayout(strip_widget);
    strip_row->setSpacing(12);
    for (const auto& image : images) {
        auto* cell = new QVBoxLayout();
        auto* picture = new QLabel(strip_widget);
        picture->setObjectName("contextImage");
        const QPixmap pixmap = QPixmap::fromImage(image.image).scaledToWidth(150, Qt::SmoothTransformation);
        picture->setPixmap(pixmap);
        picture->setFixedSize(pixmap.size());
        auto* time = new QLabel(seconds_text(image.timestamp_s), strip_widget);
        time->setFont(ThemeManager::font(10));
        cell->addWidget(picture);
        cell->addWidget(time);
        cell->addStretch(1);
        strip_row->addLayout(cell);
    }
    strip_row->addStretch(1);
    scroll->setWidget(strip_widget);
    layout->addWidget(scroll, 1);
    return page;
}

// The text of a row's time label, as rich text: the time alone, or the speaker's name and the time
// in the speaker's colour. The index must be that of an existing segment, as nothing is checked
// here. The name can hold what the user typed, so it is escaped; "A<B" could else be read as a
// tag. The three values go in with a single arg call, so a name with %3 in it is not taken for a
// place marker.
QString MeetingDetailDialog::row_label(int index) const {
    const auto& segment = (*details_.meeting.segments)[static_cast<size_t>(index)];
    const QString time = QStringLiteral("[%1]").arg(seconds_text(segment.start));
    if (!segment.speaker) return time;
    return QStringLiteral("<span style=\"color:%1\">[%2] %3</span>")
        .arg(QString::fromLatin1(speaker_color(*segment.speaker)),
             QString::fromStdString(speaker_label(*segment.speaker, names_)).toHtmlEscaped(), time);
}

// Without a timeline the page holds just a notice and rows_ stays empty, which play_segment,
// relabel_rows and highlight allow for.
QWidget* MeetingDetailDialog::build_playback_tab() {
    playback_tab_ = new QWidget(tabs_);
    auto* layout = new QVBoxLayout(playback_tab_);
    layout->setContentsMargins(12, 12, 12, 12);
    if (!playable()) {
        auto* none = new QLabel(QStringLiteral("このデータにはタイムライン情報がありません。"), playback_tab_);
        none->setObjectName("noTimeline");
        none->setStyleSheet(QStringLiteral("color: %1;").arg(ThemeManager::GREY));
        layout->addWidget(none);
        layout->addStretch(1);
        return playback_tab_;
    }
    auto* controls = new QHBoxLayout();
    controls->addStretch(1);
    auto* play = coloured_button("play_arrow", ThemeManager::GREEN, QStringLiteral("再生"), playback_tab_);
    play->setObjectName("playButton");
    auto* pause = coloured_button("pause", ThemeManager::TEXT_PRIMARY, QStringLiteral("一時停止"), playback_tab_);
    pause->setObjectName("pauseButton");
    controls->addWidget(play);
    controls->addWidget(pause);
    auto* hint = new QLabel(QStringLiteral("テキストをクリックするとその時点から再生します"), playback_tab_);
    QFont italic = ThemeManager::font(12);
    italic.setItalic(true);
    hint->setFont(italic);
    hint->setStyleSheet(QStringLiteral("color: %1;").arg(ThemeManager::TEXT_SECONDARY));
    controls->addWidget(hint);
    controls->addStretch(1);
    layout->addLayout(controls);

    rows_scroll_ = new QScrollArea(playback_tab_);
    rows_scroll_->setWidgetResizable(true);
    auto* list = new QWidget(rows_scroll_);
    list->setStyleSheet(QString::fromUtf8(ROW_STYLE));
    auto* rows = new QVBoxLayout(list);
    rows->setSpacing(5);
    rows->setContentsMargins(0, 0, 8, 0);
    const auto& segments = *details_.meeting.segments;
    for (int i = 0; i < static_cast<int>(segments.size()); ++i) {
        // One row is made for each segment with none skipped, so rows_[i] and segments[i] belong
        // together. play_segment, relabel_rows and highlight depend on that.
        auto* row = new SegmentRow([this, i] { play_segment(i); }, list);
        auto* cells = new QHBoxLayout(row);
        cells->setContentsMargins(8, 6, 8, 6);
        auto* time = new QLabel(row_label(i), row);
        time->setObjectName("rowTime");
        time->setFont(ThemeManager::font(11));
        time->setTextFormat(Qt::RichText);
        time->setFixedWidth(120);
        time->setWordWrap(true);
        time->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* text = new QLabel(QString::fromStdString(segments[static_cast<size_t>(i)].text), row);
        text->setObjectName("rowText");
        text->setFont(ThemeManager::font(14));
        text->setWordWrap(true);
        text->setAttribute(Qt::WA_TransparentForMouseEvents);
        cells->addWidget(time, 0, Qt::AlignTop);
        cells->addWidget(text, 1);
        rows->addWidget(row);
        rows_.push_back(row);
    }
    rows->addStretch(1);
    rows_scroll_->setWidget(list);
    layout->addWidget(rows_scroll_, 1);
    // After a pause this holds the place to resume; without one it is empty and the player starts
    // from where it stands. It is passed by value, as play_from clears the member.
    connect(play, &QToolButton::clicked, this, [this] { play_from(paused_at_ms_); });
    connect(pause, &QToolButton::clicked, this, &MeetingDetailDialog::pause);
    return playback_tab_;
}

void MeetingDetailDialog::relabel_rows() {
    for (int i = 0; i < static_cast<int>(rows_.size()); ++i) {
        if (auto* time = rows_[static_cast<size_t>(i)]->findChild<QLabel*>("rowTime")) time->setText(row_label(i));
    }
}

void MeetingDetailDialog::ensure_player() {
    if (player_ != nullptr || !playable()) return;
    // Without any sound output (no sound server reachable) Qt's media backend crashes as it
    // plays, so there is no player then; the user hears why.
    if (QMediaDevices::audioOutputs().isEmpty()) {
        KLOG_WARNING("MeetingDetailDialog: No audio output device; playback is unavailable");
        show_snack_bar(
            this, QStringLiteral("音声の出力先が見つからないため再生できません。サウンドの設定を確認してください。"),
            SnackKind::Error);
        return;
    }
    // Made when the playback tab opens, so the media has loaded by the time the user clicks.
    player_ = new QMediaPlayer(this);
    audio_output_ = new QAudioOutput(this);
    audio_output_->setVolume(1.0f);
    player_->setAudioOutput(audio_output_);
    // Connected before the source is set below, so that no report of the loading is missed.
    // Loading and seekability may arrive in either order; start_when_ready is tried on both.
    connect(player_, &QMediaPlayer::positionChanged, this, &MeetingDetailDialog::follow_position);
    connect(player_, &QMediaPlayer::mediaStatusChanged, this, [this] { start_when_ready(); });
    connect(player_, &QMediaPlayer::seekableChanged, this, [this] { start_when_ready(); });
    connect(player_, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error, const QString& message) {
        // A request still waiting is dropped, so that a later status change does not start it
        // after the error.
        pending_start_.reset();
        KLOG_WARNING("MeetingDetailDialog: Playback failed: {}", message.toStdString());
        show_snack_bar(this, playback_error_text(error), SnackKind::Error);
    });
    // The file goes to the player as an open device, not as a URL: Qt 6.4's FFmpeg backend hands
    // FFmpeg the percent-encoded URL, so a path holding 「その他」 or a space names no file.
    const QString path = QString::fromStdString(*details_.meeting.audio_path);
    auto* file = new QFile(path, player_);  // the player's child, so it outlives the player's reads
    if (!file->open(QIODevice::ReadOnly)) {
        KLOG_WARNING("MeetingDetailDialog: Cannot open the recording '{}': {}", path.toStdString(),
                     file->errorString().toStdString());
        show_snack_bar(this, playback_error_text(QMediaPlayer::ResourceError), SnackKind::Error);
        return;
    }
    player_->setSourceDevice(file, QUrl::fromLocalFile(path));
}

// Needs a player, and is called by start_when_ready while it is stopped. The old output is
// detached before it is deleted, and the volume has to be set again on the new one.
void MeetingDetailDialog::renew_audio_output() {
    // A sound stream left open across a stop went on with its own clock: after a pause its next
    // seconds were now and then played into nothing. A fresh stream starts where it is fed.
    player_->setAudioOutput(nullptr);
    if (audio_output_ != nullptr) audio_output_->deleteLater();
    audio_output_ = new QAudioOutput(this);
    audio_output_->setVolume(1.0f);
    player_->setAudioOutput(audio_output_);
}

// EndOfMedia counts as loaded, so that a row can be clicked after the recording has played to its
// end. A loaded file that cannot seek yet is not ready. player_ must not be null.
bool MeetingDetailDialog::media_ready() const {
    const auto status = player_->mediaStatus();
    const bool loaded = status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferingMedia ||
                        status == QMediaPlayer::BufferedMedia || status == QMediaPlayer::EndOfMedia;
    return loaded && player_->isSeekable();
}

void MeetingDetailDialog::pause() {
    // Cleared even when nothing plays yet, so that pause also cancels a start that is waiting for
    // the media to load.
    pending_start_.reset();
    if (player_ == nullptr || player_->playbackState() != QMediaPlayer::PlayingState) return;
    // Stopped, not paused, and resumed from where it stood (see start_when_ready).
    paused_at_ms_ = player_->position();
    player_->stop();
}

void MeetingDetailDialog::play_from(std::optional<qint64> position_ms) {
    if (!playable()) return;
    ensure_player();
    paused_at_ms_.reset();
    // The latest request wins; it starts once the media can seek, never before: playing first and
    // seeking later sounds the wrong place.
    pending_start_ = position_ms;
    start_when_ready();
}

// Called by play_from and again on each change of the media's status or seekability; it does
// nothing until a request, a player and ready media have come together.
void MeetingDetailDialog::start_when_ready() {
    if (!pending_start_ || player_ == nullptr || !media_ready()) return;
    // Taken out before the player is touched: the calls below can emit signals that lead back
    // here, and with pending_start_ empty the inner call returns at once.
    const std::optional<qint64> position = *pending_start_;
    pending_start_.reset();
    // Every start is made from a stopped player: there a seek lands where asked, while a seek in
    // a playing or paused stream was now and then heard late or at another place.
    if (position && player_->playbackState() != QMediaPlayer::StoppedState) player_->stop();
    // A play request without a position while the player is running skips both the stop and the
    // renewal, so the sound goes on without a break.
    if (player_->playbackState() == QMediaPlayer::StoppedState) renew_audio_output();
    if (position) {
        // Target and clock are set before setPosition, so that the first position reported after
        // it is already judged against them.
        seek_target_ms_ = *position;
        seek_clock_.start();
        player_->setPosition(*position);
    }
    player_->play();
}

void MeetingDetailDialog::play_segment(int index) {
    if (!playable() || index < 0 || index >= static_cast<int>(rows_.size())) return;
    const double start = (*details_.meeting.segments)[static_cast<size_t>(index)].start;
    // Seconds to whole milliseconds: 12.5 becomes 12500. The row is marked straight away, as the
    // player may still be loading.
    play_from(static_cast<qint64>(start * 1000.0));
    highlight(index);
}

void MeetingDetailDialog::follow_position(qint64 position_ms) {
    // Positions from before a seek took effect would move the highlight back for a moment, and a
    // stopped player reports the start.
    if (pending_start_ || paused_at_ms_) return;
    if (seek_target_ms_) {
        // For a target of 10000 ms, positions from 9500 to 12000 count as arrived. Others are
        // taken for leftovers of the old place until two seconds have passed since the seek; then
        // the target is dropped and the highlight follows whatever is reported.
        const bool arrived = position_ms + 500 >= *seek_target_ms_ && position_ms <= *seek_target_ms_ + 2000;
        if (!arrived && seek_clock_.elapsed() < 2000) return;  // a seek that never lands lets go
        seek_target_ms_.reset();
    }
    const auto& segments = *details_.meeting.segments;
    const double position_s = static_cast<double>(position_ms) / 1000.0;
    // The last segment that has begun.
    const auto after = std::upper_bound(segments.begin(), segments.end(), position_s,
                                        [](double at, const Segment& s) { return at < s.start; });
    // The search finds the first segment that starts after the position, and the one before it is
    // current. With starts at 0, 4 and 9 s, 5 s finds the third and marks the second; exactly 4 s
    // also marks the second. This needs the segments sorted by start. In a gap between two
    // segments the earlier one stays marked, and before the first one begins the highlight is left
    // as it is.
    if (after == segments.begin()) return;
    highlight(static_cast<int>(std::distance(segments.begin(), after)) - 1);
}

void MeetingDetailDialog::highlight(int index) {
    // Many positions are reported within one segment; returning here also leaves the list where
    // the user has scrolled it.
    if (index == highlighted_) return;
    for (int i : {highlighted_, index}) {
        if (i < 0 || i >= static_cast<int>(rows_.size())) continue;
        auto* row = rows_[static_cast<size_t>(i)];
        row->setProperty("current", i == index);
        // A style sheet rule on a property is not looked at again when the property changes, so
        // the row is polished anew.
        row->style()->unpolish(row);
        row->style()->polish(row);
    }
    highlighted_ = index;
    if (index >= 0 && rows_scroll_ != nullptr)
        rows_scroll_->ensureWidgetVisible(rows_[static_cast<size_t>(index)], 0, 60);
}

void MeetingDetailDialog::save_metadata() {
    const std::string title(strip(title_->text().toStdString()));
    std::string project = project_from_label(std::string(strip(project_->text().toStdString())));
    // Clearing the field files the meeting under その他; an empty title is stored as it is.
    if (project.empty()) project = "その他";
    const auto id = meeting_id();
    auto& history = context_.history;
    // The fields are read above, on the UI thread, and the job works on copies. The captured this
    // is just handed on to the posted lambda and must not be used in the job itself, which can
    // outlast the dialog.
    context_.workers.run([&history, id, title, project, poster = lifeline_.poster(), this] {
        const bool ok = history.update_meeting(id, {{"title", title}, {"project_name", project}});
        poster.post([this, ok, title, project] {
            if (!ok) {
                show_snack_bar(this, QStringLiteral("保存に失敗しました"), SnackKind::Error);
                return;
            }
            title_->setText(QString::fromStdString(title));
            project_->setText(project_label(project));
            details_.meeting.title = title;
            details_.meeting.project_name = project;
            show_snack_bar(this, QStringLiteral("保存しました"));
            if (actions_.saved) actions_.saved();
        });
    });
}

void MeetingDetailDialog::save_speaker_names() {
    SpeakerNames names;
    for (const auto& [speaker, field] : name_fields_) {
        // A cleared field leaves its speaker out, and the new map takes the place of names_ as a
        // whole, so that is how a name is removed.
        const auto name = clean_speaker_name(field->text().toStdString());
        if (!name.empty()) names[speaker] = name;
    }
    const auto id = meeting_id();
    auto& history = context_.history;
    context_.workers.run([&history, id, names, poster = lifeline_.poster(), this] {
        const bool ok = history.rename_speakers(id, names);
        poster.post([this, ok, names] {
            if (!ok) {
                show_snack_bar(this, QStringLiteral("話者名を保存できませんでした"), SnackKind::Error);
                return;
            }
            names_ = names;
            const auto stored = speaker_names_to_json(names);
            // An empty text is kept as no value. details_ and names_ are both renewed before the
            // redraw: the speaker text is made from details_, the row labels from names_.
            details_.meeting.speaker_names = stored.empty() ? std::nullopt : std::optional(stored);
            show_speaker_text();
            relabel_rows();
            show_snack_bar(this, QStringLiteral("話者名を保存しました"));
            if (actions_.saved) actions_.saved();
        });
    });
}

void MeetingDetailDialog::regenerate() {
    // Disabled until the posted lambda turns it on again, after a success and an error alike, so a
    // second click cannot start another run meanwhile.
    regenerate_->setEnabled(false);
    regenerate_->setText(QStringLiteral("生成中..."));
    const auto provider = combo_value(provider_);
    const auto model = combo_value(model_);
    const auto template_name = combo_value(template_);
    const auto id = meeting_id();
    // Who said what, by the names given here: the minutes can then name the speakers.
    const auto transcript = pipeline::speaker_turn_text(details_.meeting);
    auto& history = context_.history;
    auto& service = context_.controller.service();
    context_.workers.run([&history, &service, id, transcript, provider, model, template_name, poster = lifeline_.poster(), this] {
        std::string minutes;
        std::optional<std::string> error;
        try {
            const auto chosen = llm::installed_template(template_name);
            minutes = history.regenerate_minutes(id, transcript, service, provider, model, chosen);
        } catch (const std::exception& e) {
            KLOG_ERROR("MeetingDetailDialog: Regenerating the minutes failed: {}", e.what());
            error = pipeline::split_detail(pipeline::window_error_text(e)).first;
        }
        poster.post([this, minutes, error, model] {
            // On an error the old minutes stay on view and in details_.
            if (error) {
                show_snack_bar(this, QString::fromStdString("エラー: " + *error), SnackKind::Error);
            } else {
                minutes_->set_markdown(QString::fromStdString(minutes));
                details_.meeting.minutes = minutes;
                show_snack_bar(this, QString::fromStdString("議事録を再生成しました (" + model + ")"));
            }
            regenerate_->setEnabled(true);
            regenerate_->setText(QStringLiteral("AI議事録を再生成"));
        });
    });
}

void MeetingDetailDialog::close_dialog() {
    reject();
}

// The close button, Esc and closing the window come through here, so the sound stops before the
// dialog goes. pause allows for there being no player.
void MeetingDetailDialog::reject() {
    pause();
    QDialog::reject();
}

}  // namespace kesmira::ui
