#pragma once
// Builds the desktop application into a window: the boot screen while the services, controllers
// and screens are made, then the main window, or the critical-error screen with a retry. Starts
// the background setup and shows its status under the navigation rail.
// UI thread only; the setup and progress handlers post to it from their threads.
#include <QLabel>
#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QProgressBar>
#include <QTimer>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config_manager.h"
#include "core/status.h"
#include "core/subscription.h"
#include "llm/chat_service.h"
#include "pipeline/transcription_controller.h"
#include "setup/local_smart_controller.h"
#include "speech/whisper_transcriber.h"
#include "ui/chat_view.h"
#include "ui/file_transcription_view.h"
#include "ui/history_view.h"
#include "ui/live_transcription_view.h"
#include "ui/main_window.h"
#include "ui/settings_view.h"
#include "ui/ui_utils.h"

namespace kesmira {
class AppEventBus;
}
namespace kesmira::store {
class HistoryManager;
}
namespace kesmira::pipeline {
class HistoryController;
}

namespace kesmira::ui {

struct DesktopOptions {
    std::optional<ConfigManager::Options> config;  // default the application's settings file
    speech::WhisperTranscriber::Options transcriber;
    pipeline::TranscriptionController::Options controller;  // its bus is the window's bus
    store::HistoryManager* history = nullptr;               // default the application's store
    std::function<speech::HardwareInfo()> hardware;         // default the engine's query
    // The background setup (default the process's setup manager).
    std::function<void(std::function<void(const StatusReport&)>, std::function<void()>)> start_setup;
    std::function<SetupPhase()> setup_phase;
    setup::LocalSmartController::Options local_smart;
    std::function<std::vector<std::string>(const std::string&)> fetch_models;
    // The Whisper advice with the measured speed (default: the resource advisor's, from the
    // hardware record and the kept measurement).
    std::function<setup::Recommendation()> advice;
    // Asks for a folder (default the desktop's folder dialog); tests answer it themselves.
    FolderPicker pick_folder;
    llm::ChatService::Options chat;  // default the saved settings' analyser and client
    // The settings screen's log and data folders (default the application's) and the way it
    // opens a folder (default the desktop's handler).
    std::optional<std::filesystem::path> logs_dir;
    std::optional<std::filesystem::path> data_dir;
    std::function<bool(const QUrl&)> open_url;
    // Called at each boot step (1…5) before its work; tests throw from it.
    std::function<void(int step)> on_boot_step;
    // A media file to pick on the file screen once the window runs (kesmira --open FILE); it
    // waits there for the user to start it.
    std::optional<std::filesystem::path> open_file;
};

class DesktopApp : public QObject {
    Q_OBJECT
public:
    // Shows the boot screen and initialises at once. The window must outlive the application
    // object, which its owner destroys first (it takes the screens and the services with it).
    explicit DesktopApp(QMainWindow* window, DesktopOptions options = {});
    ~DesktopApp() override;

    enum class Shell { Booting, Running, Failed };
    Shell shell_state() const { return shell_; }
    MainWindow* main_window() const { return main_window_; }
    FileTranscriptionView* file_view() const { return file_view_; }
    LiveTranscriptionView* live_view() const { return live_view_; }
    HistoryView* history_view() const { return history_view_; }
    ChatBotView* chat_view() const { return chat_view_; }
    SettingsView* settings_view() const { return settings_view_; }
    pipeline::TranscriptionController* controller() const { return controller_.get(); }
    ConfigManager* config() const { return config_.get(); }
    QLabel* boot_text() const { return boot_text_; }
    QProgressBar* boot_bar() const { return boot_bar_; }
    // Runs the initialisation again (the error screen's button).
    void retry();
    // A later start of the program asks for this window: it comes to the front and, given a file,
    // shows the file screen with the file picked (waiting there for the user to start it).
    void open_request(const std::optional<std::filesystem::path>& open_file);

signals:
    void main_window_shown();

private:
    void show_boot_screen();
    void boot_step(int step, const QString& text);
    void _init_app_safe();
    void init_app();
    void show_error_screen(const QString& error);
    void on_setup_status(const StatusReport& status);
    // Whether a file handed to the program can be transcribed; if not, the user is told why, at once.
    bool accept_hand_over(const std::filesystem::path& file);
    // Starts the AI environment's setup in the background (again, after a failure).
    void start_setup();
    void on_setup_complete();
    void release_services();
    SetupPhase setup_phase() const;
    void watch_setup();
    void refresh_screens();

    QMainWindow* window_;
    DesktopOptions options_;
    AppEventBus& bus_;
    Shell shell_ = Shell::Booting;
    QPointer<QLabel> boot_text_;
    QPointer<QProgressBar> boot_bar_;
    QPointer<MainWindow> main_window_;
    QPointer<FileTranscriptionView> file_view_;
    QPointer<LiveTranscriptionView> live_view_;
    QPointer<HistoryView> history_view_;
    QPointer<ChatBotView> chat_view_;
    QPointer<SettingsView> settings_view_;

    // Declared in the order they are built, so they go in reverse: screens and workers before
    // the controllers, the controllers before the engine and the settings.
    std::unique_ptr<ConfigManager> config_;
    std::unique_ptr<speech::WhisperTranscriber> transcriber_;
    speech::HardwareInfo hardware_;
    std::unique_ptr<pipeline::HistoryController> history_controller_;
    std::unique_ptr<pipeline::TranscriptionController> controller_;
    std::unique_ptr<llm::ChatService> chat_service_;
    std::unique_ptr<WorkerThreads> workers_;
    std::vector<Subscription> subscriptions_;
    std::optional<QString> last_setup_status_;  // until the setup completes
    QString last_setup_detail_;
    QTimer setup_watch_;
    UiLifeline lifeline_{this};
};

}  // namespace kesmira::ui
