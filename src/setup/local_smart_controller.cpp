#include "setup/local_smart_controller.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/config_manager.h"
#include "core/logging.h"
#include "llm/minutes_service.h"
#include "llm/ollama_api.h"
#include "setup/setup_helper.h"

namespace kesmira::setup {

// "llama3:8b" gives "llama3". Without a colon find returns npos, and substr then yields the whole
// name.
std::string model_family(const std::string& model_name) { return model_name.substr(0, model_name.find(':')); }

LocalSmartController::LocalSmartController(ConfigManager& config) : LocalSmartController(config, Options{}) {}

LocalSmartController::LocalSmartController(ConfigManager& config, Options options)
    : config_(config), options_(std::move(options)) {
    // Each action the caller left empty gets its real implementation, so the other methods can
    // call all three without testing them.
    if (!options_.recommend) options_.recommend = [] { return ResourceAdvisor::get_best_match(); };
    if (!options_.list_local_models) {
        // The lambda holds a pointer to the settings object, not to this controller, so the
        // settings must outlive every use of it.
        ConfigManager* settings = &config_;
        options_.list_local_models = [settings] {
            llm::MinutesService service(*settings);
            return service.get_available_models(PROVIDER_OLLAMA_LOCAL);
        };
    }
    if (!options_.pull) {
        options_.pull = [](const std::string& model, const std::function<void(const llm::PullProgress&)>& on_record,
                           const std::atomic<bool>& cancel) { SetupHelper::pull_model(model, on_record, &cancel); };
    }
    KLOG_INFO("LocalSmartController: Initialized.");
}

// The order matters: the flag is raised first so that the pull can stop early, and waiting without
// it could last as long as the whole download. Members must not go away before the task that
// captured this has ended.
LocalSmartController::~LocalSmartController() {
    cancel();
    wait();
}

// Raises the flag and returns without waiting. The pull sees it through the reference it was
// given, and _pull_and_update reads it to tell a cancel from a real failure.
void LocalSmartController::cancel() { cancel_ = true; }

void LocalSmartController::wait() { downloads_.wait(); }

void LocalSmartController::apply_optimization(const Selector& provider, const Selector& model, const StatusLine& status,
                                              const Selector& whisper) {
    const Recommendation recommendation = options_.recommend();
    const std::string target = recommendation.ollama;
    if (whisper) {
        whisper->set_value(recommendation.whisper);
        whisper->set_enabled(false);
    }
    config_.set_whisper_model(recommendation.whisper);
    if (provider) {
        provider->set_value(PROVIDER_OLLAMA_LOCAL);
        provider->set_enabled(false);
    }
    config_.set_active_provider(PROVIDER_OLLAMA_LOCAL);

    std::vector<std::string> installed = options_.list_local_models();
    if (model) model->set_enabled(false);
    const std::string base_name = model_family(target);
    const auto match = std::find_if(installed.begin(), installed.end(),
                                    [&](const std::string& name) { return model_family(name) == base_name; });
    if (match != installed.end()) {
        const std::string existing_match = *match;
        KLOG_INFO("LocalSmart: Found existing match '{}' for base '{}'. Using it.", existing_match, base_name);
        if (model) {
            model->set_options(installed);
            model->set_value(existing_match);
        }
        if (status) status->show("Local Smart: " + recommendation.tier + " 構成 (既存 " + existing_match + ") を適用",
                                 StatusColor::Default);
        config_.set_last_model(existing_match);
        return;
    }
    if (status) status->show("推奨モデル " + target + " を構成中... (初回のみ)", StatusColor::Blue);
    downloads_.run([this, target, model, status, tier = recommendation.tier] {
        _pull_and_update(target, model, status, tier);
    });
}

void LocalSmartController::_pull_and_update(const std::string& model_name, const Selector& model, const StatusLine& status,
                                            const std::string& tier) {
    try {
        KLOG_INFO("LocalSmart: Pulling missing model '{}'...", model_name);
        KLOG_INFO("LocalSmart: Pulling model '{}' - this may take some time...", model_name);
        // The download takes minutes: the status line counts it in megabytes and percent, redrawn
        // when the percent changes.
        const std::string heading = "推奨モデル " + model_name + " を構成中... (初回のみ)";
        int last_percent = -1;
        options_.pull(
            model_name,
            [&](const llm::PullProgress& record) {
                if (!status || !record.total || *record.total <= 0) return;
                const double total = static_cast<double>(*record.total);
                const double completed = static_cast<double>(std::clamp<std::int64_t>(record.completed.value_or(0), 0, *record.total));
                const int percent = static_cast<int>(completed * 100.0 / total);
                if (percent == last_percent) return;
                last_percent = percent;
                status->show(fmt::format("{} {:.1f}/{:.1f} MB ({}%)", heading, completed / 1048576.0, total / 1048576.0, percent),
                             StatusColor::Blue);
            },
            cancel_);
        KLOG_INFO("LocalSmart: Pull of '{}' finished.", model_name);
        const auto installed = options_.list_local_models();
        if (status && status->on_page()) {
            if (model) {
                model->set_options(installed);
                model->set_value(model_name);
            }
            status->show("Local Smart: " + tier + " 構成の準備が完了しました", StatusColor::Green);
            status->refresh_page();
        }
        config_.set_last_model(model_name);
        KLOG_INFO("LocalSmart: Successfully pulled and applied {}", model_name);
    } catch (const std::exception& e) {
        const std::string what = e.what();
        if (cancel_) {
            // The screen is going away; nothing is left to tell.
            KLOG_INFO("LocalSmart: Pull of '{}' cancelled: {}", model_name, what);
            return;
        }
        std::string message;
        if (what.find("Failed to connect to Ollama") != std::string::npos ||
            what.find("Connection refused") != std::string::npos) {
            message = "Ollamaが起動していません。Ollamaアプリを起動してください。";
            KLOG_WARNING("LocalSmart: Ollama not running: {}", what);
        } else {
            message = "モデルの取得に失敗しました: " + what;
            KLOG_ERROR("LocalSmart: Pull error: {}", what);
        }
        if (status && status->on_page()) {
            status->show("⚠️ " + message, StatusColor::Red);
            status->refresh_page();
        }
    }
}

void LocalSmartController::restore_manual_mode(const Selector& provider, const Selector& model, const StatusLine& status,
                                               const Selector& whisper,
                                               const std::function<void(const std::string&)>& refresher) {
    KLOG_INFO("LocalSmartController: Restoring manual mode.");
    for (const auto& selector : {provider, model, whisper}) {
        if (selector) selector->set_enabled(true);
    }
    if (status) status->show("マニュアル設定モードに戻りました。", StatusColor::Grey);
    if (refresher && provider) refresher(provider->value());
    if (status && status->on_page()) status->refresh_page();
    KLOG_INFO("LocalSmartController: Manual mode restored.");
    KLOG_INFO("LocalSmart: Restored to manual mode.");
}

}  // namespace kesmira::setup
