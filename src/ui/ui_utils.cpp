/*
 * Carries work between worker threads and widgets, and fills the language-model dropdowns on top
 * of that. A lifeline and its posters share one small state whose target pointer is set to null on
 * closing, so a late call finds nothing to run on. A model sync starts on the UI thread, answers
 * from the process-wide cache when it can, and otherwise fetches on a worker and queues the result
 * back through the application object. Dropdown entries carry their key as item data, which is
 * what gets looked up and read back, not the shown text.
 */
#include "ui/ui_utils.h"

#include <QToolButton>

#include <QTabBar>

#include <QLineEdit>

#include <QAction>

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QMetaObject>
#include <QWidget>
#include <chrono>
#include <exception>
#include <map>

#include "core/config_manager.h"
#include "core/logging.h"
#include "llm/llm_factory.h"
#include "store/records.h"

namespace kesmira::ui {

void name_control(QWidget* control, const QString& name, const QString& tooltip) {
    control->setAccessibleName(name);
    control->setToolTip(tooltip.isEmpty() ? name : tooltip);
}

// Qt creates these controls itself, so they are found by the object names Qt gives them. Where a
// name does not match, the control is left as it was.
void name_inner_controls(QWidget* root) {
    for (auto* edit : root->findChildren<QLineEdit*>()) {
        // Qt's own name for the clear action of setClearButtonEnabled.
        if (auto* clear = edit->findChild<QAction*>(QStringLiteral("_q_qlineeditclearaction"))) {
            clear->setText(QStringLiteral("入力を消去"));
            clear->setToolTip(QStringLiteral("入力を消去"));
        }
    }
    for (auto* bar : root->findChildren<QTabBar*>()) {
        for (auto* button : bar->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly)) {
            if (button->objectName() == QLatin1String("ScrollLeftButton")) {
                name_control(button, QStringLiteral("前のタブを表示"));
            } else if (button->objectName() == QLatin1String("ScrollRightButton")) {
                name_control(button, QStringLiteral("次のタブを表示"));
            }
        }
    }
}

// Shared by the lifeline, its posters and the calls still queued, so it outlives whichever of them
// goes first. A null target means closed, and it is never set again afterwards.
struct UiLifeline::Poster::State {
    std::mutex mutex;  // held while posting, so the target cannot die in between
    QObject* target = nullptr;
};

UiLifeline::UiLifeline(QObject* target) : state_(std::make_shared<Poster::State>()) {
    state_->target = target;
    // Closes itself when the target goes first; the connection dies with the target.
    QObject::connect(target, &QObject::destroyed, [state = state_] {
        // The lambda owns a share of the state, so this works even when the lifeline is already
        // gone.
        std::lock_guard lock(state->mutex);
        state->target = nullptr;
    });
}

void UiLifeline::close() {
    std::lock_guard lock(state_->mutex);
    state_->target = nullptr;
}

bool UiLifeline::Poster::post(std::function<void()> call) const {
    // A default-constructed poster has no state and counts as closed.
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (state_->target == nullptr) return false;
    // The lambda re-checks on arrival: the lifeline may have closed while the call waited.
    auto state = state_;
    // Always queued, even when the caller is already on the UI thread, so the call never runs
    // inside post(). The target is also the context object: Qt drops the queued call if the target
    // is destroyed first.
    QMetaObject::invokeMethod(
        state_->target,
        [state, call = std::move(call)] {
            {
                std::lock_guard inner(state->mutex);
                if (state->target == nullptr) return;
            }
            // Runs after the lock is released. The mutex is not recursive, so a call that posts
            // again or closes the lifeline would otherwise deadlock on it.
            try {
                call();
            } catch (const std::exception& e) {
                KLOG_ERROR("UI call failed: {}", e.what());
            }
        },
        Qt::QueuedConnection);
    // True means queued, not run: the call is still dropped if the lifeline closes before it
    // arrives.
    return true;
}

// Only a snapshot: the target may go right after the answer. Use it to stop needless work early,
// and rely on post() for the actual delivery.
bool UiLifeline::Poster::alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->target != nullptr;
}

void WorkerThreads::run(std::function<void()> work) {
    threads_.run([work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& e) {
            KLOG_ERROR("Background task failed: {}", e.what());
        }
    });
}

void safe_update_control(QWidget* control) {
    if (control == nullptr || control->window() == nullptr) return;
    try {
        control->update();
    } catch (const std::exception& e) {
        KLOG_DEBUG("Control update skipped: {}", e.what());
    }
}

Debouncer::Debouncer(int delay_ms) {
    timer_.setSingleShot(true);
    timer_.setInterval(delay_ms);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        // Works on a copy, because the action may call run() and replace action_ while it is still
        // executing.
        if (auto action = action_) action();
    });
}

void Debouncer::run(std::function<void()> action) {
    action_ = std::move(action);
    // Starting a running timer restarts it. With a delay of 400 ms, calls at 0, 100 and 300 ms
    // lead to one run at 700 ms, with the third action.
    timer_.start();
}

void Debouncer::cancel() { timer_.stop(); }

namespace {

// Guards model_cache, which workers write while the UI thread reads it.
std::mutex cache_mutex;
std::map<std::string, CachedModels> model_cache;

double now_s() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Stands in when a fetch gives nothing: the string entries of the provider's default list, or the
// single name `otherwise` when there are none. The result is never empty, so the dropdown always
// gets an entry to select.
std::vector<std::string> fallback_models(const std::string& provider, const std::string& otherwise) {
    const auto& defaults = DEFAULT_LLM_MODELS();
    if (defaults.contains(provider) && defaults[provider].is_array()) {
        std::vector<std::string> list;
        for (const auto& name : defaults[provider]) {
            if (name.is_string()) list.push_back(name.get<std::string>());
        }
        if (!list.empty()) return list;
    }
    return {otherwise};
}

// The first `n` characters (not bytes) of a UTF-8 text.
std::string first_characters(const std::string& text, size_t n) {
    // Cutting the bytes could split a character: a Japanese one usually takes three bytes in UTF-8
    // but counts as one here.
    return QString::fromStdString(text).left(static_cast<qsizetype>(n)).toStdString();
}

}  // namespace

std::optional<std::vector<std::string>> cached_model_list(const std::string& provider) {
    std::lock_guard lock(cache_mutex);
    const auto found = model_cache.find(provider);
    // An entry stored at second 1000 is served up to just before second 4600. A stale entry stays
    // in the map until it is overwritten or cleared.
    if (found == model_cache.end() || now_s() - found->second.timestamp >= CACHE_TTL) return std::nullopt;
    return found->second.models;
}

void store_model_list(const std::string& provider, const std::vector<std::string>& models) {
    // An empty answer leaves the earlier list in place and is not remembered, so the next sync
    // asks again.
    if (models.empty()) return;
    std::lock_guard lock(cache_mutex);
    model_cache[provider] = {models, now_s()};
}

void clear_model_cache(const std::optional<std::string>& provider) {
    std::lock_guard lock(cache_mutex);
    if (!provider) {
        model_cache.clear();
        KLOG_INFO("Cleared all model caches");
    } else if (model_cache.erase(*provider) > 0) {
        KLOG_INFO("Cleared model cache for {}", *provider);
    }
}

FolderPicker default_folder_picker() {
    return [](QWidget* parent, const QString& title, std::function<void(const QString&)> done) {
        auto* dialog = new QFileDialog(parent, title);
        dialog->setObjectName("folderPicker");
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // Shared by both handlers so that `done` is not called with an empty folder after a real
        // choice.
        auto answered = std::make_shared<bool>(false);
        QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [done, answered](const QString& folder) {
            *answered = true;
            done(folder);
        });
        QObject::connect(dialog, &QFileDialog::rejected, dialog, [done, answered] {
            if (!*answered) done(QString());
        });
        // Returns at once; the answer comes later through the handlers, and the dialog deletes
        // itself on closing.
        dialog->open();
    };
}

std::string combo_value(const QComboBox* combo) {
    if (combo == nullptr || combo->currentIndex() < 0) return {};
    return combo->currentData().toString().toStdString();
}

namespace {
constexpr const char* KNOWLEDGE_LIBRARY_LABEL = "ナレッジライブラリ";
}

QString project_label(const std::string& project_name) {
    return QString::fromStdString(project_name == store::KNOWLEDGE_LIBRARY_PROJECT ? KNOWLEDGE_LIBRARY_LABEL
                                                                                   : project_name);
}

std::string project_from_label(const std::string& shown) {
    return shown == KNOWLEDGE_LIBRARY_LABEL ? store::KNOWLEDGE_LIBRARY_PROJECT : shown;
}

bool set_combo_value(QComboBox* combo, const std::string& key) {
    // findData gives -1 for an unknown key; the selection then stays as it is.
    const int index = combo->findData(QString::fromStdString(key));
    if (index < 0) return false;
    combo->setCurrentIndex(index);
    return true;
}

void _update_dropdown_ui(QComboBox* dropdown, const std::vector<std::string>& models, ConfigManager& config,
                         const std::string& provider, QLabel* status, const std::optional<QString>& status_value) {
    const QSignalBlocker quiet(dropdown);  // filling is not a user's choice
    dropdown->clear();
    for (const auto& model : models) dropdown->addItem(QString::fromStdString(model), QString::fromStdString(model));
    const auto last = config.get_last_model(provider);
    // Prefers the model last used with this provider, and falls back to the first entry when none
    // is remembered or it is no longer listed. Signals are blocked, so listeners do not hear of
    // this selection and callers must read it themselves.
    if (!models.empty() && !(last && set_combo_value(dropdown, *last))) dropdown->setCurrentIndex(0);
    // Undoes the disabling done while the loading entry was shown.
    dropdown->setEnabled(true);
    if (status != nullptr && status_value) status->setText(*status_value);
}

void sync_llm_models(WorkerThreads& workers, ConfigManager& config, const std::string& provider, QComboBox* dropdown,
                     QLabel* status, std::function<void(const std::string&)> on_empty,
                     std::function<std::vector<std::string>(const std::string&)> fetch) {
    KLOG_INFO("Syncing LLM models for provider: {}", provider);
    if (const auto cached = cached_model_list(provider)) {
        KLOG_INFO("Using cached model list for {} (TTL: {}s)", provider, CACHE_TTL);
        _update_dropdown_ui(dropdown, *cached, config, provider);
        return;
    }
    {
        const QSignalBlocker quiet(dropdown);
        dropdown->clear();
        dropdown->addItem(QStringLiteral("モデルを取得中..."), QStringLiteral("loading"));
        dropdown->setCurrentIndex(0);
        dropdown->setEnabled(false);
    }
    std::optional<QString> remembered;
    if (status != nullptr) {
        // Kept so that the status line can go back to its earlier text when the fetch ends without
        // an error.
        remembered = status->text();
        status->setText(QString::fromStdString("📡 " + provider + " の利用可能モデルを取得中..."));
    }
    // Captures the configuration by reference, as the delivery below does, so it must outlive the
    // workers and the queued updates.
    if (!fetch) fetch = [&config](const std::string& p) { return llm::get_llm_models(config, p); };
    QPointer<QComboBox> target(dropdown);
    QPointer<QLabel> status_target(status);
    // Results go through the application object and find the dropdown by a guarded pointer,
    // checked on the UI thread: a closed screen simply gets nothing.
    auto deliver = [target, status_target, &config, provider](std::vector<std::string> models,
                                                              std::optional<QString> status_text) {
        QMetaObject::invokeMethod(
            qApp,
            [=, &config] {
                if (target) _update_dropdown_ui(target, models, config, provider, status_target.data(), status_text);
            },
            Qt::QueuedConnection);
    };
    // From here on a worker thread runs, so widgets are reached only through `deliver`.
    workers.run([=, fetch = std::move(fetch), on_empty = std::move(on_empty)] {
        try {
            auto models = fetch(provider);
            if (!models.empty()) {
                store_model_list(provider, models);
                deliver(models, remembered);
                return;
            }
            KLOG_WARNING("No models returned for {}.", provider);
            if (on_empty) {
                // Called on the worker thread, and nothing is delivered afterwards: the loading
                // entry, the disabled dropdown and the fetching status stay until the callback has
                // them replaced on the UI thread.
                on_empty(provider);
                return;
            }
            // Fallback lists are shown but not cached, so the next sync tries the provider again.
            deliver(fallback_models(provider, "default"), remembered);
        } catch (const std::exception& e) {
            KLOG_ERROR("Error fetching models for {}: {}", provider, e.what());
            deliver(fallback_models(provider, "error-fallback"),
                    QString::fromStdString("⚠️ " + provider + " モデル取得失敗: " + first_characters(e.what(), 40)));
        }
    });
}

}  // namespace kesmira::ui
