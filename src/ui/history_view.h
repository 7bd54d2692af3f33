#pragma once
// The history screen: the savings of the whole store, search-as-you-type, a project filter and
// the newest meetings and documents as cards, each with its detail dialog, exports and deletion.
// Lives on the UI thread; every store access and export runs on a worker and comes back through
// the screen's lifeline, so nothing blocks the window and nothing reaches a screen that is gone.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/records.h"
#include "ui/meeting_detail_dialog.h"
#include "ui/transcription_screen.h"
#include "ui/ui_utils.h"

namespace kesmira {
class ConfigManager;
}
namespace kesmira::pipeline {
class HistoryController;
class TranscriptionController;
}  // namespace kesmira::pipeline

namespace kesmira::ui {

struct HistoryContext {
    pipeline::HistoryController& history;
    pipeline::TranscriptionController& controller;  // its service regenerates minutes
    ConfigManager& config;
    WorkerThreads& workers;
    FolderPicker pick_folder;
    std::function<std::vector<std::string>(const std::string&)> fetch_models;
};

// The export a card or the dialog starts.
enum class ExportKind { Audio, Markdown, SpeakerText, Word };

class HistoryView : public QWidget, public NavigableView {
    Q_OBJECT
public:
    explicit HistoryView(HistoryContext context, QWidget* parent = nullptr);
    ~HistoryView() override;

    // Reloads the project list, then the list.
    void init_view() override;
    // Fills the list again on a worker; a newer refresh supersedes an older one's result.
    void refresh_list();
    void reload_projects();

    // Opens the detail dialog of a meeting (also from the chat's sources).
    void show_details(std::int64_t meeting_id);
    void start_export(std::int64_t meeting_id, ExportKind kind);
    // The folder picker's answer ("" when cancelled).
    void on_folder_picked(const QString& folder);
    void confirm_delete(std::int64_t meeting_id, const QString& title);
    // The confirmation itself, once the recording has been looked at.
    void show_delete_confirmation(std::int64_t meeting_id, const QString& title,
                                  const pipeline::RecordingOnDelete& recording);

    QLineEdit* search_field() const { return search_; }
    QComboBox* project_filter() const { return project_; }
    QToolButton* clear_filter_button() const { return clear_filter_; }
    QLabel* hours_label() const { return hours_; }
    QLabel* cost_label() const { return cost_; }
    QWidget* list() const { return list_; }
    // Shown while the search index is rebuilt in the background.
    QLabel* index_status() const { return index_status_; }
    MeetingDetailDialog* detail_dialog() const { return dialog_; }
    // Refreshes started and finished, for tests that wait for a quiet list.
    int refreshes_started() const { return refreshes_started_; }
    // Whether a refresh waits for the typing to pause; how many exports have been started.
    bool search_pending() const { return search_debouncer_.pending(); }
    int exports_started() const { return exports_started_; }
    int refreshes_shown() const { return refreshes_shown_; }

signals:
    void list_shown();

private:
    struct Listing {
        store::RoiMetrics roi;
        std::vector<store::MeetingRecord> records;
        std::optional<std::string> error;
    };
    void show_listing(const Listing& listing);
    QWidget* make_card(const store::MeetingRecord& record);
    void clear_list();

    HistoryContext context_;
    QLineEdit* search_ = nullptr;
    QComboBox* project_ = nullptr;
    QToolButton* clear_filter_ = nullptr;
    QLabel* hours_ = nullptr;
    QLabel* cost_ = nullptr;
    QLabel* index_status_ = nullptr;
    QWidget* list_ = nullptr;
    QVBoxLayout* list_layout_ = nullptr;
    Debouncer search_debouncer_{300};
    std::optional<std::int64_t> selected_meeting_id_;
    ExportKind export_kind_ = ExportKind::Audio;
    QPointer<MeetingDetailDialog> dialog_;
    std::shared_ptr<std::mutex> refresh_mutex_ = std::make_shared<std::mutex>();
    int refresh_generation_ = 0;
    int refreshes_started_ = 0;
    int exports_started_ = 0;
    int refreshes_shown_ = 0;
    UiLifeline lifeline_{this};
};

// "5.0時間" and "¥15,000".
QString format_hours(double hours);
QString format_yen(std::int64_t yen);

}  // namespace kesmira::ui
