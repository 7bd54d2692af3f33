#pragma once
// A small observable key/value store that controllers write and screens read.
// Thread-safe: values are compared and stored under a lock; listeners run after it is released,
// on the setting thread. A listener that throws is logged and the others still run.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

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
    void subscribe(const std::string& key, StateListener listener);

private:
    mutable std::mutex mutex_;
    std::map<std::string, StateValue> values_;
    std::map<std::string, std::vector<StateListener>> listeners_;
};

// The process's state, created on first use.
AppState& state();

}  // namespace kesmira
