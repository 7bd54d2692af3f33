/*
 * Keeps secrets in the desktop's Secret Service through libsecret, with a time limit on the wait
 * for each call. lookup, store and erase only build a work function; run executes it on a detached
 * thread and waits for the result in a shared Call. The first timeout or error is remembered in
 * unreachable_, and calls begun after that fail at once with its message instead of waiting again.
 */
#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/secret_store.h"

namespace kesmira::platform {
namespace {

// Items are found by this schema's name and attributes, so a change to either hides the entries
// stored before. It is static because a worker may still use it after the caller has gone on.
const SecretSchema* api_key_schema() {
    static const SecretSchema schema = {
        "org.kesmira.ApiKey",
        SECRET_SCHEMA_NONE,
        {
            {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

// Takes ownership of error and frees it, so the message is copied out first.
std::string take_error_message(GError* error) {
    std::string message = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return message;
}

// One call's shared state: the worker may outlive the caller when the service hangs.
struct Call {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<std::string> value;
    std::optional<std::string> error;
    GCancellable* cancellable = g_cancellable_new();
    ~Call() { g_object_unref(cancellable); }
};

class LibsecretStore final : public SecretStore {
public:
    LibsecretStore(std::string application, std::chrono::milliseconds timeout)
        : application_(std::move(application)), timeout_(timeout) {}

    std::optional<std::string> lookup(const std::string& account) override {
        // The lambda owns copies and does not capture this, because the worker may still run after
        // the store object is gone.
        return run([app = application_, account](GCancellable* cancellable, std::optional<std::string>& value) {
            GError* error = nullptr;
            gchar* secret = secret_password_lookup_sync(api_key_schema(), cancellable, &error, "application",
                                                        app.c_str(), "account", account.c_str(), nullptr);
            if (error != nullptr) return std::optional<std::string>(take_error_message(error));
            // A null secret without an error means that no item matches; value then stays empty
            // and the caller gets nullopt.
            if (secret != nullptr) {
                value = std::string(secret);
                secret_password_free(secret);
            }
            return std::optional<std::string>();
        });
    }

    void store(const std::string& account, const std::string& label, const std::string& secret) override {
        run([app = application_, account, label, secret](GCancellable* cancellable, std::optional<std::string>&) {
            GError* error = nullptr;
            gboolean ok = secret_password_store_sync(api_key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                     secret.c_str(), cancellable, &error, "application", app.c_str(),
                                                     "account", account.c_str(), nullptr);
            if (error != nullptr) return std::optional<std::string>(take_error_message(error));
            if (!ok) return std::optional<std::string>("the secret was not stored");
            return std::optional<std::string>();
        });
    }

    void erase(const std::string& account) override {
        run([app = application_, account](GCancellable* cancellable, std::optional<std::string>&) {
            GError* error = nullptr;
            // The result is not looked at: false without an error means that nothing matched, so
            // erasing an absent account succeeds.
            secret_password_clear_sync(api_key_schema(), cancellable, &error, "application", app.c_str(), "account",
                                       account.c_str(), nullptr);
            if (error != nullptr) return std::optional<std::string>(take_error_message(error));
            return std::optional<std::string>();
        });
    }

private:
    using Work = std::function<std::optional<std::string>(GCancellable*, std::optional<std::string>&)>;

    // Runs one libsecret call on its own thread so a service that never answers cannot hold the
    // caller longer than the time limit.
    std::optional<std::string> run(Work work) {
        {
            // Held only for this test, since mark_unreachable locks the same mutex further down.
            std::lock_guard lock(state_mutex_);
            if (unreachable_) throw SecretStoreError(*unreachable_);
        }
        auto call = std::make_shared<Call>();
        std::thread([call, work = std::move(work)] {
            std::optional<std::string> value;
            // Runs without the lock: the caller must get the mutex back to return from its timed
            // wait, and a hanging call would keep it.
            auto error = work(call->cancellable, value);
            std::lock_guard lock(call->mutex);
            call->value = std::move(value);
            call->error = std::move(error);
            call->done = true;
            call->done_cv.notify_all();
        }).detach();

        std::unique_lock lock(call->mutex);
        // The predicate covers a result that arrived before the wait began, as well as spurious
        // wakeups.
        if (!call->done_cv.wait_for(lock, timeout_, [&] { return call->done; })) {
            g_cancellable_cancel(call->cancellable);
            // This throws, so the code below runs only for a finished call and reads its results
            // under the lock.
            mark_unreachable("the Secret Service did not answer within " + std::to_string(timeout_.count()) + " ms");
        }
        if (call->error) {
            mark_unreachable("the Secret Service is not available (" + *call->error + ")");
        }
        return call->value;
    }

    [[noreturn]] void mark_unreachable(const std::string& why) {
        std::lock_guard lock(state_mutex_);
        unreachable_ = why;
        throw SecretStoreError(why);
    }

    const std::string application_;
    const std::chrono::milliseconds timeout_;
    std::mutex state_mutex_;
    // Empty until the first failure and not reset afterwards; guarded by state_mutex_, as several
    // threads may call the store.
    std::optional<std::string> unreachable_;
};

}  // namespace

std::shared_ptr<SecretStore> make_system_secret_store(const std::string& application,
                                                      std::chrono::milliseconds timeout) {
    return std::make_shared<LibsecretStore>(application, timeout);
}

}  // namespace kesmira::platform
