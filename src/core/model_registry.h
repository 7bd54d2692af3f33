#pragma once
// The components that hold models in memory (the Whisper engine as "whisper", each local
// language-model client as "llm_local") and their notices before they use GPU memory.
// Thread-safe.
#include <any>
#include <map>
#include <mutex>
#include <string>

namespace kesmira {

class ModelRegistry {
public:
    // A second registration under a name replaces the first.
    void register_client(const std::string& client_name, std::any component);
    bool has_client(const std::string& client_name) const;
    // A notice that the client is about to use GPU memory; it only logs.
    void request_vram(const std::string& client_name);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::any> clients_;
};

// The process's registry, created on first use.
ModelRegistry& model_registry();

}  // namespace kesmira
