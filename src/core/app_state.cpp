/*
 * Holds the application's shared values by key and tells subscribers when one changes. set()
 * compares and stores under one mutex, then copies the key's listeners under a second one and
 * calls them with neither held. Each subscription shares a guard with its listener entry, and its
 * end removes that entry by id.
 */
#include "core/app_state.h"

#include "core/logging.h"

namespace kesmira {

// Keys set to std::monostate do exist: contains() is true for them, and get() returns no value
// instead of the fallback.
AppState::AppState()
    : values_{
          {"is_processing", false},
          {"status_text", std::string("準備完了")},
          {"transcript_text", std::string()},
          {"minutes_text", std::string()},
          {"progress_visible", false},
          {"is_recording", false},
          {"current_meeting_id", std::monostate{}},
          {"selected_file_path", std::monostate{}},
          {"project_name", std::string()},
          {"category", std::string()},
          {"transcription_language", std::monostate{}},
          {"error_message", std::string()},
          {"gpu_warning", std::string()},
          {"current_mp3_path", std::monostate{}},
          {"llm_model", std::monostate{}},
          {"audio_source", std::string("system")},
          {"whisper_model", std::string("base")},
          {"llm_provider", std::string("ollama_local")},
          {"force_gpu", false},
      } {}

StateValue AppState::get(const std::string& key, const StateValue& fallback) const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    return found == values_.end() ? fallback : found->second;
}

bool AppState::contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return values_.count(key) != 0;
}

void AppState::set(const std::string& key, StateValue value, bool notify) {
    {
        std::lock_guard lock(mutex_);
        auto found = values_.find(key);
        const StateValue current = found == values_.end() ? StateValue{} : found->second;
        // Setting an absent key to no value stops here too, so the key is not created. Values of
        // different types differ: integer 1 is not equal to double 1.0.
        if (current == value) return;
        values_[key] = value;
    }
    // The value is already stored, so a later set() of the same value will not notify either.
    if (!notify) return;
    std::vector<Listener> to_call;
    {
        std::lock_guard lock(listeners_->mutex);
        // Working on a copy lets a listener call subscribe() or set() without deadlocking on this
        // mutex.
        if (auto listeners = listeners_->by_key.find(key); listeners != listeners_->by_key.end()) to_call = listeners->second;
    }
    for (const auto& listener : to_call) {
        try {
            // The guard is asked at each call because a subscription may end after the list was
            // copied.
            listener.guard->run_if_connected([&] { listener.call(value); });
        } catch (const std::exception& e) {
            KLOG_ERROR("Error in state listener for {}: {}", key, e.what());
        } catch (...) {
            KLOG_ERROR("Error in state listener for {}: unknown exception", key);
        }
    }
}

Subscription AppState::subscribe(const std::string& key, StateListener listener) {
    auto guard = std::make_shared<SubscriptionGuard>();
    std::uint64_t id = 0;
    {
        std::lock_guard lock(listeners_->mutex);
        // The id finds the entry again at removal, when its position in the vector may have
        // shifted.
        id = listeners_->next_id++;
        listeners_->by_key[key].push_back(Listener{id, std::move(listener), guard});
    }
    // A weak pointer, so a subscription that outlives the state finds nothing to remove and does
    // not keep the list alive.
    std::weak_ptr<Listeners> weak = listeners_;
    return Subscription(std::move(guard), [weak, key, id] {
        const auto listeners = weak.lock();
        if (!listeners) return;
        std::lock_guard lock(listeners->mutex);
        if (auto found = listeners->by_key.find(key); found != listeners->by_key.end()) {
            std::erase_if(found->second, [id](const Listener& l) { return l.id == id; });
        }
    });
}

AppState& state() {
    static AppState instance;
    return instance;
}

}  // namespace kesmira
