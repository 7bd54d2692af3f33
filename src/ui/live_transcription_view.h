#pragma once
// The live screen: record a meeting, watch the transcript grow and the input level move, and get
// the minutes after the stop. The view model turns events into callbacks (on the publishing
// threads); this view posts them to the UI thread.
#include <QPushButton>
#include <QTimer>
#include <memory>

#include "pipeline/live_transcription_view_model.h"
#include "ui/transcription_screen.h"

class QPlainTextEdit;

namespace kesmira::ui {
class MarkdownView;
}
class QProgressBar;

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

    std::unique_ptr<pipeline::LiveTranscriptionViewModel> vm_;
    QComboBox* source_ = nullptr;
    QCheckBox* capture_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* stop_ = nullptr;
    QProgressBar* level_ = nullptr;
    QPlainTextEdit* log_ = nullptr;
    MarkdownView* minutes_ = nullptr;
    QTimer level_timer_;
    bool session_ = false;  // from a start until the result, a short-text skip or an error
    bool welcome_open_ = false;
};

}  // namespace kesmira::ui
