#pragma once
// The AI chat: questions about the stored meetings and documents, answered by the chat service
// with the records it used shown under each answer. One question at a time: while an answer
// streams, the send button and Enter wait (the field stays editable for the next question).
// Nothing of the conversation is stored or sent again. UI thread; the retrieval, the model and
// the preview run on workers and reach the screen only through its lifeline.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "setup/local_smart_controller.h"
#include "store/records.h"
#include "speech/whisper_transcriber.h"
#include "ui/local_smart_ui_helper.h"
#include "ui/transcription_screen.h"
#include "ui/ui_utils.h"

namespace kesmira {
class ConfigManager;
}
namespace kesmira::llm {
class ChatService;
}
namespace kesmira::pipeline {
class HistoryController;
}

namespace kesmira::ui {

class ChatMessage;

struct ChatContext {
    ConfigManager& config;
    llm::ChatService& chat;
    pipeline::HistoryController& history;  // the known projects
    WorkerThreads& workers;
    speech::HardwareInfo hardware;
    setup::LocalSmartController::Options local_smart;
    std::function<std::vector<std::string>(const std::string&)> fetch_models;
    std::function<void(std::int64_t)> open_meeting;  // a source chip's click
};

inline constexpr const char* ALL_PROJECTS = "すべてのプロジェクト";

class ChatBotView : public QWidget, public NavigableView {
    Q_OBJECT
public:
    explicit ChatBotView(ChatContext context, QWidget* parent = nullptr);
    ~ChatBotView() override;

    void init_view() override;
    // Sends the input's question (what the button and Enter do).
    void send();

    QLineEdit* input() const { return input_; }
    QToolButton* send_button() const { return send_; }
    QComboBox* project_selector() const { return project_; }
    QComboBox* model_selector() const { return model_; }
    QToolButton* local_smart_button() const { return local_smart_; }
    QLabel* status_label() const { return status_; }
    QWidget* conversation() const { return conversation_; }
    QWidget* preview_row() const { return preview_; }
    std::vector<ChatMessage*> messages() const;
    bool answering() const { return answering_; }
    // Whether a preview waits for the typing to pause, and how many have been asked for.
    bool preview_pending() const { return preview_debouncer_.pending(); }
    int previews_started() const { return previews_started_; }
    bool projects_loaded() const { return projects_loaded_; }

private:
    void load_projects();
    void refresh_models(const std::string& provider);
    void handle_empty_models(const std::string& provider);
    void on_input_change();
    void update_context_preview();
    void show_preview(const std::vector<store::MeetingRecord>& records);
    ChatMessage* add_message(const QString& text, bool is_user);
    void set_status(const QString& text, setup::StatusColor color = setup::StatusColor::Grey);

    ChatContext context_;
    std::unique_ptr<setup::LocalSmartController> local_smart_controller_;
    std::unique_ptr<LocalSmartUIHelper> smart_helper_;
    QComboBox* project_ = nullptr;
    QComboBox* model_ = nullptr;
    QToolButton* local_smart_ = nullptr;
    QLabel* status_ = nullptr;
    bool models_unavailable_ = false;  // the status says the provider gave no models
    QScrollArea* scroll_ = nullptr;
    QWidget* conversation_ = nullptr;
    QVBoxLayout* conversation_layout_ = nullptr;
    QScrollArea* preview_scroll_ = nullptr;
    QWidget* preview_ = nullptr;
    QLineEdit* input_ = nullptr;
    QToolButton* send_ = nullptr;
    Debouncer preview_debouncer_{500};
    int preview_generation_ = 0;
    int previews_started_ = 0;
    bool answering_ = false;
    bool projects_loaded_ = false;
    UiLifeline lifeline_{this};
};

}  // namespace kesmira::ui
