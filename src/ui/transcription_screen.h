#pragma once
// What the file and live screens share: the header with the simple-mode switch, the model
// settings with Local Smart, the project choice, the status line, and the hand-over of events
// to the UI thread. Lives on the UI thread; everything that arrives from other threads is
// posted through the screen's lifeline and dropped once the screen is gone.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/subscription.h"
#include "llm/minutes_template.h"
#include "setup/local_smart_controller.h"
#include "setup/resource_advisor.h"
#include "speech/whisper_transcriber.h"
#include "ui/local_smart_ui_helper.h"
#include "ui/ui_utils.h"

class QPlainTextEdit;
class QPushButton;

namespace kesmira {
class ConfigManager;
}
namespace kesmira::pipeline {
class TranscriptionController;
}

namespace kesmira::ui {

// Where the background setup of the local AI engine stands.
enum class SetupPhase { Working, Ready, Failed };

// What the screens say when the setup ended without the AI engine: transcription still works.
inline constexpr const char* SETUP_FAILED_STATUS =
    "⚠️ AIエンジン (Ollama) を準備できませんでした。文字起こしはできますが、議事録の作成には Ollama が必要です"
    "（画面左のセットアップ表示から詳細の確認と再試行ができます）";

// What a transcription screen is built with.
struct ScreenContext {
    ConfigManager& config;
    pipeline::TranscriptionController& controller;
    speech::HardwareInfo hardware;
    WorkerThreads& workers;
    std::function<SetupPhase()> setup_phase;
    setup::LocalSmartController::Options local_smart;  // tests pass their own
    // The model list of a provider (default the provider's client).
    std::function<std::vector<std::string>(const std::string&)> fetch_models;
    // The Whisper advice with the measured speed (default: the resource advisor's, from the
    // memory figures above and the kept measurement).
    std::function<setup::Recommendation()> advice;
};

struct ScreenTexts {
    QString title;
    QString subtitle;
    QString simple_tooltip;
};

// A screen the main window tells when the user navigates to it.
class NavigableView {
public:
    virtual ~NavigableView() = default;
    virtual void init_view() = 0;
};

class TranscriptionScreen : public QWidget, public NavigableView {
    Q_OBJECT
public:
    TranscriptionScreen(const ScreenContext& context, const ScreenTexts& texts, QWidget* parent = nullptr);
    ~TranscriptionScreen() override;

    void init_view() override;
    virtual void refresh_dependency_state(bool initial = false) = 0;

    QCheckBox* simple_switch() const { return simple_switch_; }
    QWidget* advanced() const { return advanced_; }
    QComboBox* whisper_dropdown() const { return whisper_; }
    QComboBox* provider_dropdown() const { return provider_; }
    QComboBox* model_dropdown() const { return llm_; }
    QComboBox* project_dropdown() const { return project_; }
    // The minutes template: "" is free-form minutes. Choosing one makes it the chosen project's.
    QComboBox* template_dropdown() const { return template_; }
    QLineEdit* new_project_field() const { return new_project_; }
    QToolButton* local_smart_button() const { return local_smart_; }
    QLabel* status_label() const { return status_; }
    QPushButton* status_details_button() const { return status_details_; }
    QTabWidget* results() const { return results_; }
    bool simple_mode() const { return simple_mode_; }

protected:
    // The column the screen fills, below the header and the model settings.
    QVBoxLayout* column() const { return column_; }
    QVBoxLayout* advanced_layout() const { return advanced_layout_; }
    // Adds the status line (its first text and colour).
    void add_status(const QString& text, setup::StatusColor color);
    // Adds the framed tab view of height 500 with two read-only text pages.
    struct TabPage {
        QString tab, icon, caption;
        int text_size_pt;
        bool markdown = false;  // a rendered view (MarkdownView) instead of plain text
    };
    std::pair<QWidget*, QWidget*> add_results(const TabPage& first, const TabPage& second);
    // The model settings shared by both screens, added to the advanced column.
    void add_model_settings();
    void add_project_choice();
    // The project the user chose: the new name (trimmed; "新規プロジェクト" when empty) or the entry.
    std::string chosen_project() const;
    // Lists the templates in the dropdown and selects the chosen project's.
    void reload_templates();
    void select_project_template();
    void set_status(const QString& text, setup::StatusColor color = setup::StatusColor::Default);
    // A failure: `window_text` from pipeline::window_error_text, after `prefix`, in red; its
    // detail (the error's own words) behind the 詳細 button beside it.
    void set_error(const QString& prefix, const std::string& window_text);
    // The setup's word on the status line. At construction it is queued, so it comes after the
    // messages Local Smart's first load queues.
    void show_setup_status(bool initial, const QString& text, setup::StatusColor color = setup::StatusColor::Default);
    void apply_simple_mode(bool simple);
    void refresh_models(const std::string& provider);
    // A provider without models: warning entry, disabled dropdown, red status.
    void no_models(const std::string& provider);
    virtual bool status_shows_loading() const { return false; }
    void reload_projects();
    void start_local_smart();

    // Posts a call to the UI thread; nothing happens once the screen is gone.
    void post(std::function<void()> call) { lifeline_.post(std::move(call)); }
    // The same for a worker thread to keep.
    UiLifeline::Poster lifeline_poster() const { return lifeline_.poster(); }
    void keep(Subscription subscription) { subscriptions_.push_back(std::move(subscription)); }

    ScreenContext context_;
    ConfigManager& config_;
    pipeline::TranscriptionController& controller_;
    std::unique_ptr<setup::LocalSmartController> local_smart_controller_;
    std::unique_ptr<LocalSmartUIHelper> smart_helper_;
    bool simple_mode_ = true;
    const char* log_prefix_ = "";

private:
    QVBoxLayout* column_ = nullptr;
    QCheckBox* simple_switch_ = nullptr;
    QWidget* advanced_ = nullptr;
    QVBoxLayout* advanced_layout_ = nullptr;
    QComboBox* whisper_ = nullptr;
    QToolButton* local_smart_ = nullptr;
    QComboBox* provider_ = nullptr;
    QComboBox* llm_ = nullptr;
    QComboBox* project_ = nullptr;
    QLineEdit* new_project_ = nullptr;
    QComboBox* template_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* status_details_ = nullptr;
    bool models_unavailable_ = false;  // the status says the provider gave no models
    QString status_detail_;
    QTabWidget* results_ = nullptr;
    std::vector<Subscription> subscriptions_;
    UiLifeline lifeline_{this};
};

// A caption above a control, the way the screens label their dropdowns and fields.
QWidget* labeled(const QString& caption, QWidget* control, QWidget* parent = nullptr);
QCheckBox* make_switch(const QString& label, const QString& tooltip, QWidget* parent = nullptr);
QToolButton* make_icon_button(const QString& icon, const QString& tooltip, QWidget* parent = nullptr);
QLabel* make_text(const QString& text, const char* role, QWidget* parent = nullptr);

}  // namespace kesmira::ui
