#include "core/event_bus.h"

#include <algorithm>

#include "core/logging.h"

namespace kesmira {

SubscriptionId EventBus::subscribe(const std::string& event, EventCallback callback, int priority) {
    std::lock_guard lock(mutex_);
    auto& entries = subscribers_[event];
    const SubscriptionId id = next_id_++;
    entries.push_back(Entry{id, std::move(callback), priority});
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.priority > b.priority; });
    return id;
}

void EventBus::unsubscribe(const std::string& event, SubscriptionId id) {
    std::lock_guard lock(mutex_);
    auto found = subscribers_.find(event);
    if (found == subscribers_.end()) return;
    auto& entries = found->second;
    auto entry = std::find_if(entries.begin(), entries.end(), [id](const Entry& e) { return e.id == id; });
    if (entry != entries.end()) entries.erase(entry);
}

size_t EventBus::call(const std::string& event, const EventPayload& payload) {
    std::vector<Entry> snapshot;
    {
        std::lock_guard lock(mutex_);
        auto found = subscribers_.find(event);
        if (found == subscribers_.end()) return 0;
        snapshot = found->second;
    }
    for (const auto& entry : snapshot) entry.callback(payload);
    return snapshot.size();
}

void EventBus::clear() {
    std::lock_guard lock(mutex_);
    subscribers_.clear();
}

size_t EventBus::subscriber_count(const std::string& event) const {
    std::lock_guard lock(mutex_);
    auto found = subscribers_.find(event);
    return found == subscribers_.end() ? 0 : found->second.size();
}

AppEventBus::AppEventBus(EventBus& registry) : registry_(registry) { KLOG_INFO("AppEventBus: Initialized."); }

size_t AppEventBus::publish(const std::string& event, const EventPayload& payload) {
    KLOG_DEBUG("AppEventBus: Publishing '{}'", event);
    return registry_.call(event, payload);
}

SubscriptionId AppEventBus::add_handler(const std::string& event, EventCallback handler) {
    return registry_.subscribe(event, std::move(handler), 1);
}

std::function<SubscriptionId(EventCallback)> AppEventBus::subscribe(const std::string& event) {
    return [this, event](EventCallback handler) { return add_handler(event, std::move(handler)); };
}

void AppEventBus::clear() {
    KLOG_INFO("AppEventBus: Clearing all subscribers.");
    registry_.clear();
}

template <typename T>
SubscriptionId AppEventBus::on_typed(const char* event, std::function<void(const T&)> handler) {
    return add_handler(event, [event, handler = std::move(handler)](const EventPayload& payload) {
        if (const T* value = std::get_if<T>(&payload)) {
            handler(*value);
        } else {
            KLOG_WARNING("AppEventBus: '{}' published with an unexpected payload; ignored by a typed handler", event);
        }
    });
}

SubscriptionId AppEventBus::on_status(std::function<void(const std::string&)> handler) {
    return on_typed<std::string>(EVENT_STATUS_UPDATE, std::move(handler));
}
SubscriptionId AppEventBus::on_progress(std::function<void(double)> handler) {
    return on_typed<double>(EVENT_TRANSCRIPTION_PROGRESS,
                            std::function<void(const double&)>([h = std::move(handler)](const double& v) { h(v); }));
}
SubscriptionId AppEventBus::on_segment(std::function<void(const Segment&)> handler) {
    return on_typed<Segment>(EVENT_TRANSCRIPTION_SEGMENT, std::move(handler));
}
SubscriptionId AppEventBus::on_finished(std::function<void(const TranscriptionFinished&)> handler) {
    return on_typed<TranscriptionFinished>(EVENT_TRANSCRIPTION_FINISHED, std::move(handler));
}
SubscriptionId AppEventBus::on_error(std::function<void(const std::string&)> handler) {
    return on_typed<std::string>(EVENT_TRANSCRIPTION_ERROR, std::move(handler));
}

EventBus& event_registry() {
    static EventBus registry;
    return registry;
}

AppEventBus& event_bus() {
    static AppEventBus bus(event_registry());
    return bus;
}

}  // namespace kesmira
