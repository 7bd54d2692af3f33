#pragma once
// One meeting in detail: its transcript, the speaker-labelled text with names the user gives the
// speakers, the minutes (rendered, regenerated on request), the captured images, and playback
// that jumps to a clicked sentence and follows the current one. The media stack is loaded when
// the playback tab is first opened. UI thread; store work and regeneration run on workers.
#include <QDialog>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "core/speaker_names.h"
#include "pipeline/history_controller.h"
#include "ui/ui_utils.h"

class QAudioOutput;
class QComboBox;
class QMediaPlayer;
class QPlainTextEdit;
class QScrollArea;
class QVBoxLayout;

namespace kesmira {
class ConfigManager;
}
namespace kesmira::pipeline {
class TranscriptionController;
}

namespace kesmira::ui {

class MarkdownView;
enum class ExportKind;

struct DetailContext {
    pipeline::HistoryController& history;
    pipeline::TranscriptionController& controller;
    ConfigManager& config;
    WorkerThreads& workers;
    std::function<std::vector<std::string>(const std::string&)> fetch_models;
};

// What the dialog asks of the history screen.
struct DetailActions {
    std::function<void(std::int64_t, ExportKind)> export_meeting;
    std::function<void(std::int64_t, const QString& title)> delete_meeting;
    std::function<void()> saved;  // title, project or names changed
};

// The colour of a speaker's labels, by zero-based index.
const char* speaker_color(int speaker);

class MeetingDetailDialog : public QDialog {
    Q_OBJECT
public:
    struct Image {
        QImage image;
        double timestamp_s = 0.0;
    };
    // Reads the images that exist (call on a worker).
    static std::vector<Image> load_images(const std::vector<store::VisualContextRecord>& contexts);

    // `audio_available`: the recording exists on disk (looked at on a worker).
    MeetingDetailDialog(DetailContext context, pipeline::MeetingDetails details, std::vector<Image> images,
                        bool audio_available, DetailActions actions, QWidget* parent);
    ~MeetingDetailDialog() override;

    std::int64_t meeting_id() const { return details_.meeting.id; }
    // Pauses playback and closes (the dialog deletes itself).
    void close_dialog();

    QTabWidget* tabs() const { return tabs_; }
    QLineEdit* title_field() const { return title_; }
    QLineEdit* project_field() const { return project_; }
    QPlainTextEdit* transcript_field() const { return transcript_; }
    QPlainTextEdit* speaker_field() const { return speaker_text_; }
    MarkdownView* minutes_view() const { return minutes_; }
    QPushButton* regenerate_button() const { return regenerate_; }
    QComboBox* model_dropdown() const { return model_; }
    // The template the regenerated minutes use ("" free-form); the project's at first.
    QComboBox* template_dropdown() const { return template_; }
    // The name fields of the speakers, by zero-based index.
    const std::map<int, QLineEdit*>& speaker_name_fields() const { return name_fields_; }
    QPushButton* save_names_button() const { return save_names_; }
    // Playback: none until the playback tab is first shown (or without audio or segments).
    QMediaPlayer* player() const { return player_; }
    // The rows of the interactive transcript, in segment order.
    const std::vector<QWidget*>& playback_rows() const { return rows_; }
    int highlighted_row() const { return highlighted_; }
    // Plays from a segment's start, as a click on its row does: at once when the media can seek,
    // else as soon as it can.
    void play_segment(int index);
    // Stops playback where it stands; the play button goes on from there.
    void pause();
    void save_metadata();
    void save_speaker_names();
    void regenerate();

protected:
    void reject() override;

private:
    QWidget* build_text_tab(QPlainTextEdit*& field, const QString& text, const QString& copy_tip,
                            const QString& copied);
    QWidget* build_speaker_tab();
    QWidget* build_minutes_tab();
    QWidget* build_images_tab(const std::vector<Image>& images);
    QWidget* build_playback_tab();
    void ensure_player();
    void renew_audio_output();
    bool media_ready() const;
    // Plays from `position_ms` (none: from where it stands) once the media is ready.
    void play_from(std::optional<qint64> position_ms);
    void start_when_ready();
    void follow_position(qint64 position_ms);
    void highlight(int index);
    void relabel_rows();
    QString row_label(int index) const;
    bool playable() const;
    void show_speaker_text();

    DetailContext context_;
    pipeline::MeetingDetails details_;
    DetailActions actions_;
    SpeakerNames names_;
    QTabWidget* tabs_ = nullptr;
    QLineEdit* title_ = nullptr;
    QLineEdit* project_ = nullptr;
    QPlainTextEdit* transcript_ = nullptr;
    QPlainTextEdit* speaker_text_ = nullptr;
    MarkdownView* minutes_ = nullptr;
    QComboBox* provider_ = nullptr;
    QComboBox* model_ = nullptr;
    QComboBox* template_ = nullptr;
    QPushButton* regenerate_ = nullptr;
    QPushButton* save_names_ = nullptr;
    std::map<int, QLineEdit*> name_fields_;
    QWidget* playback_tab_ = nullptr;
    QScrollArea* rows_scroll_ = nullptr;
    std::vector<QWidget*> rows_;
    bool audio_available_ = false;
    int highlighted_ = -1;
    QMediaPlayer* player_ = nullptr;
    QAudioOutput* audio_output_ = nullptr;
    // A start asked for before the media could seek: where from (none: where it stands).
    std::optional<std::optional<qint64>> pending_start_;
    std::optional<qint64> paused_at_ms_;  // where the pause button stopped it
    // Where the last seek goes: positions reported before the player gets there are stale.
    std::optional<qint64> seek_target_ms_;
    QElapsedTimer seek_clock_;
    UiLifeline lifeline_{this};
};

}  // namespace kesmira::ui
