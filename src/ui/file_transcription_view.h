#pragma once
// The file screen: pick (or drop) a media file, watch its transcription, read the full text and
// the minutes written from it, and save them. Lives on the UI thread; the transcription runs on
// the controller's threads and the minutes on a worker, their results posted back.
#include <QPushButton>
#include <atomic>
#include <filesystem>
#include <optional>

#include "ui/transcription_screen.h"

class QLabel;
class QPlainTextEdit;

namespace kesmira::ui {
class MarkdownView;
}
class QProgressBar;

namespace kesmira::ui {

class FileTranscriptionView : public TranscriptionScreen {
    Q_OBJECT
public:
    explicit FileTranscriptionView(const ScreenContext& context, QWidget* parent = nullptr);
    ~FileTranscriptionView() override;

    void refresh_dependency_state(bool initial = false) override;

    // The file picker's result (empty: nothing happens).
    void on_file_picked(const QString& path);
    // The same for a path as the system gives it: its bytes are kept, even when they are not UTF-8.
    void on_file_picked(const std::filesystem::path& path);
    // A file handed to the program (kesmira --open, or a later start's request): picked with its
    // name beside the pick button; the start button begins it once the setup allows.
    void open_file(const std::filesystem::path& path);
    // The save dialog's result: writes the minutes as UTF-8 (empty: nothing happens).
    bool save_result(const QString& path);

    QPushButton* pick_button() const { return pick_; }
    QPushButton* start_button() const { return start_; }
    QPushButton* cancel_button() const { return cancel_; }
    QPushButton* save_button() const { return save_; }
    QLabel* picked_file_label() const { return picked_; }
    QProgressBar* progress_bar() const { return progress_; }
    // The minutes, rendered; markdown() gives their source.
    MarkdownView* minutes_field() const { return minutes_; }
    QPlainTextEdit* transcript_field() const { return transcript_; }
    QCheckBox* diarization_switch() const { return diarization_; }
    QCheckBox* visual_switch() const { return visual_; }
    bool busy() const { return awaiting_result_; }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void subscribe_events();
    void finished(const TranscriptionFinished& payload);
    void failed(const std::string& message);
    void back_to_ready();
    void show_speakers(std::int64_t meeting_id);
    void start_ai_conversion(const std::string& text, std::optional<std::int64_t> meeting_id);
    void set_pick_ready(bool ready);

    QCheckBox* visual_ = nullptr;
    QCheckBox* diarization_ = nullptr;
    QPushButton* pick_ = nullptr;
    QPushButton* start_ = nullptr;  // starts a handed-over file
    QPushButton* cancel_ = nullptr;
    QPushButton* save_ = nullptr;
    QLabel* picked_ = nullptr;
    std::filesystem::path waiting_file_;  // handed over, waiting for the user to start it
    QProgressBar* progress_ = nullptr;
    MarkdownView* minutes_ = nullptr;
    QPlainTextEdit* transcript_ = nullptr;
    bool awaiting_result_ = false;  // a file of this screen is being transcribed
    bool setup_ready_ = false;
};

}  // namespace kesmira::ui
