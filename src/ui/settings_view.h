#pragma once
// The settings screen: display mode, the language-model provider and its connection, the
// Whisper options with a guarded move of the model cache, the temperature, the knowledge folder
// and its synchronisation, the hardware figures, the provider's models (deleted after a
// question), and the log and data-folder helpers. UI thread; everything that reads or writes
// the settings store, the key store, the disk or a server runs on a worker.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QUrl>
#include <QWidget>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "speech/whisper_transcriber.h"
#include "ui/glossary_panel.h"
#include "ui/transcription_screen.h"
#include "ui/ui_utils.h"

class QVBoxLayout;

namespace kesmira {
class ConfigManager;
}
namespace kesmira::llm {
class MinutesService;
}
namespace kesmira::pipeline {
class HistoryController;
}

namespace kesmira::ui {

struct SettingsContext {
    ConfigManager& config;
    speech::HardwareInfo hardware;
    pipeline::HistoryController& history;
    llm::MinutesService& minutes;  // lists and deletes the provider's models
    WorkerThreads& workers;
    FolderPicker pick_folder;
    std::filesystem::path logs_dir;  // "ログをコピー" takes the newest file here
    std::filesystem::path data_dir;  // "フォルダを開く" shows this
    std::function<bool(const QUrl&)> open_url;  // default: the desktop's handler
    // The Whisper advice with the measured speed (default: the resource advisor's).
    std::function<setup::Recommendation()> advice;
    // After the provider settings (the Ollama address, the key) were saved.
    std::function<void()> on_provider_saved = {};
};

// The labels of the Whisper cache modes.
QString cache_mode_label(const std::string& mode);

class SettingsView : public QWidget, public NavigableView {
    Q_OBJECT
public:
    explicit SettingsView(SettingsContext context, QWidget* parent = nullptr);
    ~SettingsView() override;

    void init_view() override;
    void save_provider_settings();
    void reload_models();
    // The cache-mode dropdown's choice (what a change of the dropdown does).
    void on_cache_mode_chosen(const std::string& mode);
    void sync_knowledge();
    void copy_logs();
    void open_data_folder();

    QTabWidget* tabs() const { return tabs_; }
    QCheckBox* simple_switch() const { return simple_; }
    QComboBox* provider_dropdown() const { return provider_; }
    QWidget* ollama_group() const { return ollama_group_; }
    QWidget* gemini_group() const { return gemini_group_; }
    QLineEdit* base_url_field() const { return base_url_; }
    QLabel* base_url_error() const { return base_url_error_; }
    QLineEdit* api_key_field() const { return api_key_; }
    QPushButton* save_button() const { return save_; }
    QCheckBox* gpu_checkbox() const { return gpu_; }
    QComboBox* cache_mode_dropdown() const { return cache_mode_; }
    QWidget* progress_group() const { return progress_group_; }
    QLabel* progress_text() const { return progress_text_; }
    QProgressBar* progress_bar() const { return progress_bar_; }
    QSlider* temperature_slider() const { return temperature_; }
    QLabel* temperature_value() const { return temperature_value_; }
    QLineEdit* knowledge_field() const { return knowledge_; }
    QLabel* sync_status() const { return sync_status_; }
    QWidget* model_list() const { return model_list_; }
    GlossaryPanel* glossary() const { return glossary_; }
    bool migrating() const { return migrating_; }
    // How many saves of the provider settings have been started.
    int saves_started() const { return saves_started_; }
    bool loaded() const { return loaded_; }

private:
    struct Loaded;
    QLabel* speed_ = nullptr;
    QWidget* build_basic_tab();
    QWidget* build_advanced_tab();
    QWidget* build_maintenance_tab();
    void build_glossary_tab();
    void apply_loaded(const Loaded& loaded);
    void show_provider_group(const std::string& provider);
    void mark_changed();
    void show_models(const std::vector<std::pair<std::string, double>>& models, bool failed, bool deletable);
    void confirm_model_delete(const std::string& name);
    void finish_migration(bool success, bool warning, const std::string& message);
    void show_message_dialog(const QString& title, const QString& message);

    SettingsContext context_;
    QTabWidget* tabs_ = nullptr;
    QCheckBox* simple_ = nullptr;
    QComboBox* provider_ = nullptr;
    QWidget* ollama_group_ = nullptr;
    QWidget* gemini_group_ = nullptr;
    QLineEdit* base_url_ = nullptr;
    QLabel* base_url_error_ = nullptr;
    QLineEdit* api_key_ = nullptr;
    QPushButton* save_ = nullptr;
    QCheckBox* gpu_ = nullptr;
    QComboBox* cache_mode_ = nullptr;
    QWidget* progress_group_ = nullptr;
    QLabel* progress_text_ = nullptr;
    QProgressBar* progress_bar_ = nullptr;
    QSlider* temperature_ = nullptr;
    QLabel* temperature_value_ = nullptr;
    QLineEdit* knowledge_ = nullptr;
    QPushButton* sync_ = nullptr;
    QLabel* sync_status_ = nullptr;
    QWidget* model_list_ = nullptr;
    QVBoxLayout* model_layout_ = nullptr;
    GlossaryPanel* glossary_ = nullptr;
    std::string saved_cache_mode_;
    bool unsaved_ = false;
    int saves_started_ = 0;
    bool migrating_ = false;
    bool loaded_ = false;
    int model_generation_ = 0;
    UiLifeline lifeline_{this};
};

}  // namespace kesmira::ui
