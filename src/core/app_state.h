#pragma once
// A small observable key/value store that controllers write and screens read.
// Thread-safe: values are compared and stored under a lock; listeners run after it is released,
// on the setting thread, and never after their Subscription has ended. A listener that throws is
// logged and the others still run.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/subscription.h"

namespace kesmira {

// std::monostate is "no value".
using StateValue = std::variant<std::monostate, bool, std::int64_t, double, std::string>;
using StateListener = std::function<void(const StateValue&)>;

class AppState {
public:
    AppState();  // starts with the application's initial keys

    // The stored value; `fallback` only when the key is absent (a key stored with no value
    // returns no value).
    StateValue get(const std::string& key, const StateValue& fallback = {}) const;
    bool contains(const std::string& key) const;
    // Stores and notifies when the value differs from the stored one (an absent key counts as
    // no value); an equal value changes nothing.
    void set(const std::string& key, StateValue value, bool notify = true);
    // Calls `listener` with each new value of the key for as long as the subscription lives.
    Subscription subscribe(const std::string& key, StateListener listener);

private:
    struct Listener {
        std::uint64_t id;
        StateListener call;
        std::shared_ptr<SubscriptionGuard> guard;
    };
    // Shared with the subscriptions, which may outlive the state.
    struct Listeners {
        std::mutex mutex;
        std::map<std::string, std::vector<Listener>> by_key;
        std::uint64_t next_id = 1;
    };
    mutable std::mutex mutex_;
    std::map<std::string, StateValue> values_;
    std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();
};

// The process's state, created on first use.
AppState& state();

}  // namespace kesmira
