// The settings file: any bytes as config.json are loaded, merged with the defaults and read through
// every typed getter without an exception; a file that cannot be used is kept aside; and what a
// save writes loads back without a problem.
#include <map>
#include <memory>

#include "core/config_manager.h"
#include "fuzz_support.h"
#include "platform/secret_store.h"

namespace {

// Writes the input as config.json into an emptied folder, opens a manager on it, calls the getters
// and changes one setting. A second manager then opens the same path and must find that setting.
// The two managers share only the folder on disk, because options_in gives each its own empty
// secret store. The first is destroyed before the second is built.
class MemorySecrets : public kesmira::platform::SecretStore {
public:
    std::optional<std::string> lookup(const std::string& account) override {
        const auto found = secrets_.find(account);
        // An unknown account gives nullopt, which stays distinct from an account whose stored
        // secret is an empty string.
        return found == secrets_.end() ? std::nullopt : std::optional(found->second);
    }
    void store(const std::string& account, const std::string&, const std::string& secret) override { secrets_[account] = secret; }
    void erase(const std::string& account) override { secrets_.erase(account); }

private:
    std::map<std::string, std::string> secrets_;
};

kesmira::ConfigManager::Options options_in(const std::filesystem::path& dir) {
    kesmira::ConfigManager::Options options;
    options.config_path = dir / "config.json";
    // A new store on each call, so a secret put in through the first manager is not there for the
    // second.
    options.secret_store = std::make_shared<MemorySecrets>();
    options.app_local_cache_dir = dir / "local-cache";
    options.shared_cache_dir = dir / "shared-cache";
    return options;
}

// The results are dropped because only the calls matter: nothing here catches, so an exception
// from a getter leaves the harness and ends the run as a finding.
void read_everything(kesmira::ConfigManager& config) {
    (void)config.settings();
    (void)config.get_active_provider();
    for (const auto& provider : kesmira::PROVIDER_IDS()) {
        (void)config.get_provider_config(provider);
        (void)config.get_last_model(provider);
        (void)config.api_key_persisted(provider);
    }
    (void)config.get_provider_config();
    (void)config.get_last_model();
    (void)config.get_llm_temperature();
    (void)config.get_whisper_model();
    (void)config.get_visual_capture_enabled();
    (void)config.get_local_smart_enabled();
    (void)config.get_force_gpu();
    (void)config.get_vad_filter();
    (void)config.get_audio_source();
    (void)config.get_knowledge_dir();
    (void)config.get_simple_mode();
    (void)config.get_first_run();
    (void)config.get_whisper_cache_mode();
    (void)config.get_whisper_cache_dir();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesmira::fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Emptying the folder comes first, or a config.json or kept-aside copy from the previous input
    // could affect this one.
    const auto dir = kesmira::fuzz::fresh_dir("config");
    kesmira::fuzz::write_file(dir / "config.json", std::string_view(reinterpret_cast<const char*>(data), size));
    {
        kesmira::ConfigManager config(options_in(dir));
        read_everything(config);
        if (const auto problem = config.load_problem()) {
            FUZZ_CHECK(!problem->reason.empty());
            // An unreadable file is kept aside before anything may write over it.
            FUZZ_CHECK(problem->kept_as.has_value() && std::filesystem::exists(*problem->kept_as));
        }
        // 0.5 has an exact binary form, so the == after the reload needs no tolerance.
        config.set_llm_temperature(0.5);
        FUZZ_CHECK(!config.save_problem().has_value());
    }
    kesmira::ConfigManager again(options_in(dir));
    FUZZ_CHECK(!again.load_problem().has_value());
    FUZZ_CHECK(again.get_llm_temperature() == 0.5);
    read_everything(again);
    return 0;
}
