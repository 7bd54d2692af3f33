#pragma once
// Small pieces the screens share: handing work to the UI thread safely from any thread, worker
// threads a screen may start, the debouncer, and the cached model lists of the language-model
// dropdowns.
#include <QObject>
#include <QPointer>
#include <QTimer>

#include "core/thread_group.h"
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class QComboBox;
class QLabel;
class QWidget;

namespace kesmira {
class ConfigManager;
}

namespace kesmira::ui {

// Gives a control the name a screen reader says and its tooltip (the name, when none is given).
void name_control(QWidget* control, const QString& name, const QString& tooltip = {});
// Names the controls Qt adds inside `root`'s widgets: a line edit's clear button, a tab bar's
// scroll buttons. Call once the widgets are built.
void name_inner_controls(QWidget* root);

// A thread-safe way back to a QObject's thread. post() queues a call on the target's thread and
// does nothing once the lifeline is closed; a call already queued is dropped with the target.
// The owner closes it (or lets it go out of scope) before the target dies.
class UiLifeline {
public:
    explicit UiLifeline(QObject* target);
    ~UiLifeline() { close(); }
    UiLifeline(const UiLifeline&) = delete;
    UiLifeline& operator=(const UiLifeline&) = delete;

    // A copyable handle for workers and callbacks.
    class Poster {
    public:
        Poster() = default;
        bool post(std::function<void()> call) const;
        bool alive() const;

    private:
        friend class UiLifeline;
        struct State;
        explicit Poster(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    Poster poster() const { return Poster(state_); }
    bool post(std::function<void()> call) const { return poster().post(std::move(call)); }
    void close();

private:
    std::shared_ptr<Poster::State> state_;
};

// Threads a window starts for blocking work (model lists, AI conversion, Local Smart). The
// destructor waits for them; their results reach widgets only through a lifeline.
class WorkerThreads {
public:
    // A failure of `work` is logged, never thrown out of its thread.
    void run(std::function<void()> work);
    void wait() { threads_.wait(); }

private:
    ThreadGroup threads_;
};

// Redraws a control that is on a window; failures are logged at debug level and swallowed.
// UI thread (workers reach it through a lifeline).
void safe_update_control(QWidget* control);

// Runs the last action given, `delay_ms` after the last call; on the UI thread (a single-shot timer).
class Debouncer {
public:
    explicit Debouncer(int delay_ms = 400);
    void run(std::function<void()> action);
    void cancel();
    bool pending() const { return timer_.isActive(); }

private:
    QTimer timer_;
    std::function<void()> action_;
};

inline constexpr int CACHE_TTL = 3600;  // seconds

// The process-wide model lists, by provider; only non-empty lists are kept.
struct CachedModels {
    std::vector<std::string> models;
    double timestamp = 0;  // seconds since the epoch
};
std::optional<std::vector<std::string>> cached_model_list(const std::string& provider);
void store_model_list(const std::string& provider, const std::vector<std::string>& models);
void clear_model_cache(const std::optional<std::string>& provider = std::nullopt);

// Options of one dropdown entry: the key is the item's data, the text what is shown.
void _update_dropdown_ui(QComboBox* dropdown, const std::vector<std::string>& models, ConfigManager& config,
                         const std::string& provider, QLabel* status = nullptr,
                         const std::optional<QString>& status_value = std::nullopt);

// Fills a model dropdown for a provider: from the cache when fresh, else shows the loading entry
// and fetches on a worker. Called on the UI thread. `on_empty` takes over an empty answer.
void sync_llm_models(WorkerThreads& workers, ConfigManager& config, const std::string& provider, QComboBox* dropdown,
                     QLabel* status = nullptr, std::function<void(const std::string&)> on_empty = {},
                     std::function<std::vector<std::string>(const std::string&)> fetch = {});

// Asks the user for a folder without blocking: `done` gets the folder, or "" when cancelled.
using FolderPicker =
    std::function<void(QWidget* parent, const QString& title, std::function<void(const QString& folder)> done)>;
// The desktop's folder dialog, opened window-modal.
FolderPicker default_folder_picker();

// The key of the selected entry ("" without one).
std::string combo_value(const QComboBox* combo);
// Selects the entry with that key; false when there is none.
bool set_combo_value(QComboBox* combo, const std::string& key);

// How the window shows a stored project name: the knowledge folder's own project by its Japanese
// label, every other name as it is. project_from_label turns a shown name back into the stored one.
QString project_label(const std::string& project_name);
std::string project_from_label(const std::string& shown);

}  // namespace kesmira::ui
