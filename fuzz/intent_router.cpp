// The intent router's reading of a model's answer: any text as the answer gives a strategy and a
// reason (valid UTF-8, possibly empty as the model gave it), never an exception or a crash.
#include <memory>

#include "core/config_manager.h"
#include "fuzz_support.h"
#include "llm/intent_router.h"
#include "platform/secret_store.h"

namespace {

// Puts the input into g_answer and routes a fixed transcript, so that the router reads the input
// as the model's reply. The config and the router are built on the first input and kept for later
// ones, while g_answer is replaced each time. The clients come from the router's factory, out of
// the harness's reach, which is why the answer travels through a global.
std::string g_answer;

// generate_minutes, chat and transform all return the input, so it reaches the router through
// whichever of them it calls. The other methods return fixed text.
class ScriptedClient : public kesmira::llm::BaseLLMClient {
public:
    std::vector<std::string> get_available_models() override { return {"m"}; }
    std::string generate_minutes(const std::string&, const std::string&, const kesmira::llm::VisualContexts&) override {
        return g_answer;
    }
    std::string extract_category(const std::string&, const std::string&) override { return "x"; }
    std::string generate_title(const std::string&, const std::string&) override { return "x"; }
    std::string chat(const std::string&, const std::vector<kesmira::llm::Message>&) override { return g_answer; }
    std::string transform(const std::string&, const std::string&, const std::string&,
                          const kesmira::llm::VisualContexts&) override {
        return g_answer;
    }
};

// Forgets what it is given: lookup finds nothing even after a store, so no secret carries over
// between inputs.
class NoSecrets : public kesmira::platform::SecretStore {
public:
    std::optional<std::string> lookup(const std::string&) override { return std::nullopt; }
    void store(const std::string&, const std::string&, const std::string&) override {}
    void erase(const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesmira::fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kesmira::ConfigManager config([] {
        kesmira::ConfigManager::Options options;
        options.config_path = kesmira::fuzz::scratch_root() / "config.json";
        options.secret_store = std::make_shared<NoSecrets>();
        options.app_local_cache_dir = kesmira::fuzz::scratch_root() / "local-cache";
        options.shared_cache_dir = kesmira::fuzz::scratch_root() / "shared-cache";
        return options;
    }());
    // The router is given the config, so the config is declared before it. The factory ignores its
    // argument and makes a new client on each call.
    static kesmira::llm::IntentRouter router(config, [](const std::string&) { return std::make_unique<ScriptedClient>(); });
    // Must be set before route runs. Assigning with the size keeps zero bytes inside the answer.
    g_answer.assign(reinterpret_cast<const char*>(data), size);
    const auto result = router.route("transcript", kesmira::PROVIDER_OLLAMA_LOCAL, "model");
    FUZZ_CHECK(kesmira::fuzz::valid_utf8(result.reason));
    return 0;
}
