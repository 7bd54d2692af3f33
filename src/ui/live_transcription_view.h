#pragma once
// The live screen: record a meeting, watch the transcript grow and the input level move, and get
// the minutes after the stop. The view model turns events into callbacks (on the publishing
// threads); this view posts them to the UI thread.
#include <QPushButton>
#include <QTimer>
#include <memory>

#include "pipeline/live_transcription_view_model.h"
#include "pipeline/transcription_service.h"
#include "ui/transcription_screen.h"

class QPlainTextEdit;

namespace kesmira::ui {
class MarkdownView;
}
class QProgressBar;
class QLabel;

namespace kesmira::ui {

class LiveTranscriptionView : public TranscriptionScreen {
    Q_OBJECT
public:
    explicit LiveTranscriptionView(const ScreenContext& context, QWidget* parent = nullptr);
    ~LiveTranscriptionView() override;

    void init_view() override;
    void refresh_dependency_state(bool initial = false) override;
    // Both buttons: start when idle, stop while recording.
    void toggle_recording();

    pipeline::LiveTranscriptionViewModel& vm() { return *vm_; }
    QPushButton* start_button() const { return start_; }
    QPushButton* stop_button() const { return stop_; }
    QComboBox* source_dropdown() const { return source_; }
    QCheckBox* capture_switch() const { return capture_; }
    QPlainTextEdit* live_log() const { return log_; }
    // The minutes, rendered; markdown() gives their source.
    MarkdownView* minutes_field() const { return minutes_; }
    QProgressBar* level_meter() const { return level_; }
    // The lighter tail of the log: the running utterance's provisional text (empty when none).
    QString provisional_tail() const;
    // The delay of the live text, shown while it falls behind or waits for the engine.
    QLabel* delay_label() const { return delay_; }
    // Says that the sound stopped coming (and whether it came back): hidden until it does.
    QLabel* stream_banner() const { return stream_banner_; }

signals:
    // The welcome dialog is about to open (tests close it).
    void welcome_opening();

protected:
    bool status_shows_loading() const override { return true; }

private:
    void recording_state();
    void idle_state();
    void finished(const TranscriptionFinished& payload);
    void show_welcome();
    void add_final_text(const QString& text);
    void set_provisional_tail(const QString& text);
    // The piece as it follows the log's text (with a space before it where the scripts want one).
    QString following_log(const QString& piece) const;
    void remove_tail();
    void show_delay(const pipeline::TranscriptionService::LiveDelay& delay);
    // Shows or hides the warning that the chosen model falls behind speech on this machine.
    void update_speed_warning();
    void show_stream_change(const CaptureStreamChange& change);

    // Less than this is one utterance being decoded, not a delay worth showing.
    static constexpr double SHOWN_BACKLOG_S = 3.0;

    std::unique_ptr<pipeline::LiveTranscriptionViewModel> vm_;
    QComboBox* source_ = nullptr;
    QCheckBox* capture_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* stop_ = nullptr;
    QProgressBar* level_ = nullptr;
    QPlainTextEdit* log_ = nullptr;
    MarkdownView* minutes_ = nullptr;
    QLabel* delay_ = nullptr;
    QLabel* speed_warning_ = nullptr;
    QLabel* stream_banner_ = nullptr;
    int tail_start_ = -1;  // where the provisional tail begins in the log
    QTimer level_timer_;
    bool session_ = false;  // from a start until the result, a short-text skip or an error
    bool welcome_open_ = false;
};

}  // namespace kesmira::ui
