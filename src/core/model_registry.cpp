/*
 * Keeps a name-to-component map behind one mutex; registration and lookup take the lock, while a
 * VRAM notice touches no state and needs none.
 */
#include "core/model_registry.h"

#include "core/logging.h"

namespace kesmira {

void ModelRegistry::register_client(const std::string& client_name, std::any component) {
    {
        // The inner block releases the lock before the log call, so logging does not delay
        // has_client.
        std::lock_guard lock(mutex_);
        clients_[client_name] = std::move(component);
    }
    KLOG_INFO("ModelManager: Registered client '{}'", client_name);
}

bool ModelRegistry::has_client(const std::string& client_name) const {
    std::lock_guard lock(mutex_);
    return clients_.count(client_name) != 0;
}

void ModelRegistry::request_vram(const std::string& client_name) {
    KLOG_INFO("ModelManager: VRAM requested by '{}'", client_name);
}

ModelRegistry& model_registry() {
    static ModelRegistry registry;
    return registry;
}

}  // namespace kesmira
