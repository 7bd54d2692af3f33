#pragma once
// Ties Local Smart to a screen: the screen's switch button and selectors, the saved on/off state,
// and the controller's work run off the UI thread (the hardware query and the model listing block).
// Built and called on the UI thread; the selectors and the status line may be updated from the
// controller's threads, which only ever post to the UI thread.
#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "setup/local_smart_controller.h"
#include "ui/ui_utils.h"

namespace kesmira {
class ConfigManager;
}

namespace kesmira::ui {

// A dropdown seen from another thread: the value is mirrored, changes are posted.
class ComboSelector : public setup::SelectorControl {
public:
    explicit ComboSelector(QComboBox* combo);
    std::string value() const override;
    void set_value(const std::string& value) override;
    void set_options(const std::vector<std::string>& options) override;
    void set_enabled(bool enabled) override;

private:
    QPointer<QComboBox> combo_;
    UiLifeline lifeline_;
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::string> value_ = std::make_shared<std::string>();
};

// A status line seen from another thread.
class LabelStatus : public setup::StatusControl {
public:
    explicit LabelStatus(QLabel* label);
    void show(const std::string& text, setup::StatusColor color) override;
    bool on_page() const override;
    void refresh_page() override;

private:
    QPointer<QLabel> label_;
    UiLifeline lifeline_;
};

// Shows a text in a status colour (on the UI thread).
void show_status(QLabel* label, const QString& text, setup::StatusColor color);

class LocalSmartUIHelper {
public:
    using Refresher = std::function<void(const std::string& provider)>;

    LocalSmartUIHelper(ConfigManager& config, setup::LocalSmartController& controller, WorkerThreads& workers,
                       QComboBox* provider, QComboBox* model, QLabel* status, QComboBox* whisper = nullptr,
                       QAbstractButton* toggle = nullptr);
    ~LocalSmartUIHelper();

    void toggle_smart(Refresher refresher = {});
    // Runs the optimisation on a worker thread.
    void apply_smart();
    void initial_load(Refresher refresher = {});
    bool enabled() const { return enabled_; }

private:
    // Announce: the user switched the mode off, so the status line says so. Quiet: a screen
    // loading its saved state says nothing (and leaves a running job's status alone).
    enum class Notice { Announce, Quiet };
    void restore_manual(Refresher refresher, Notice notice);

    ConfigManager& config_;
    setup::LocalSmartController& controller_;
    WorkerThreads& workers_;
    setup::Selector provider_, model_, whisper_;
    setup::StatusLine status_;
    QPointer<QComboBox> provider_combo_;
    QPointer<QAbstractButton> toggle_;
    std::atomic<bool> enabled_{false};
};

}  // namespace kesmira::ui
