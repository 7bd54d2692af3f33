#pragma once
// Per-user protected storage for secrets (API keys).
// Implementations are thread-safe; every call blocks for at most the store's time limit.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace kesmira::platform {

// The store could not be reached or refused the operation. The message says why, in words a
// user can act on, and never contains a secret.
class SecretStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The secret filed under `account`, or nothing when none is filed.
    virtual std::optional<std::string> lookup(const std::string& account) = 0;
    virtual void store(const std::string& account, const std::string& label, const std::string& secret) = 0;
    // Removes the secret; removing one that does not exist is not an error.
    virtual void erase(const std::string& account) = 0;
};

// The desktop's Secret Service (GNOME Keyring, KWallet) through libsecret. Secrets are filed
// under the attributes application=`application`, account=<account>. Once a call fails because
// the service is unreachable, later calls fail at once with the same error for the rest of the run.
std::shared_ptr<SecretStore> make_system_secret_store(
    const std::string& application = "kesmira",
    std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace kesmira::platform
