#pragma once
// "Local Smart": one switch that picks the speech and language models that fit this machine,
// switches to the local server, downloads the recommended model when none of its family is
// installed, and locks the screen's selectors while it is on.
//
// Toolkit-free: a screen hands in its controls through the small interfaces below. Controls are
// shared so a download finishing after the screen has gone still has something (inert) to talk
// to; the screen's implementations must make their updates safe from another thread.
// apply_optimization blocks its caller for the hardware query and the model listing; downloads run
// on the controller's own threads. The destructor cancels a running download and waits for it,
// so closing a screen (or the window) does not wait for gigabytes to arrive.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_group.h"
#include "llm/ollama_api.h"
#include "setup/resource_advisor.h"

namespace kesmira {
class ConfigManager;
}

namespace kesmira::setup {

enum class StatusColor { Default, Blue, Green, Red, Grey };

class SelectorControl {
public:
    virtual ~SelectorControl() = default;
    virtual std::string value() const = 0;
    virtual void set_value(const std::string& value) = 0;
    virtual void set_options(const std::vector<std::string>& options) = 0;
    virtual void set_enabled(bool enabled) = 0;
};

class StatusControl {
public:
    virtual ~StatusControl() = default;
    virtual void show(const std::string& text, StatusColor color) = 0;
    // Whether the line is still on a shown page (a page refresh makes sense).
    virtual bool on_page() const = 0;
    virtual void refresh_page() = 0;
};

using Selector = std::shared_ptr<SelectorControl>;
using StatusLine = std::shared_ptr<StatusControl>;

// The part of a model name before the first ":" ("gemma4" for "gemma4:e2b").
std::string model_family(const std::string& model_name);

class LocalSmartController {
public:
    struct Options {
        std::function<Recommendation()> recommend;                // default ResourceAdvisor
        std::function<std::vector<std::string>()> list_local_models;  // default the minutes service's
        // Downloads the model, handing each progress record to `on_record`, and returns when it is
        // complete; throws on failure, and soon after `cancel` is raised. Default the server's pull.
        std::function<void(const std::string& model, const std::function<void(const llm::PullProgress&)>& on_record,
                           const std::atomic<bool>& cancel)>
            pull;
    };

    explicit LocalSmartController(ConfigManager& config);
    LocalSmartController(ConfigManager& config, Options options);
    ~LocalSmartController();

    void apply_optimization(const Selector& provider, const Selector& model, const StatusLine& status,
                            const Selector& whisper = nullptr);
    void _pull_and_update(const std::string& model_name, const Selector& model, const StatusLine& status,
                          const std::string& tier);
    void restore_manual_mode(const Selector& provider, const Selector& model, const StatusLine& status,
                             const Selector& whisper = nullptr,
                             const std::function<void(const std::string& provider)>& refresher = {});
    // Waits for downloads started so far (tests and shutdown).
    void wait();
    // Stops running downloads (they end as failed, without touching the screen).
    void cancel();

private:
    ConfigManager& config_;
    Options options_;
    std::atomic<bool> cancel_{false};
    ThreadGroup downloads_;
};

}  // namespace kesmira::setup
