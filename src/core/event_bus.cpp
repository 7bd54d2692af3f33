/*
 * Routes payloads by event name from publishers to subscribers, and adds typed and per-job status
 * layers on top. Handlers registered through the application bus end up as entries in one
 * registry, and publications pass through its call function, which works on a copy of the entry
 * list. Each entry shares a guard with the subscription handed to its owner, so ending the
 * subscription also affects copies already taken. The thread's current job decides whether a
 * status goes out on a second event.
 */
#include "core/event_bus.h"

#include <algorithm>

#include "core/logging.h"

namespace kesmira {

EventBus::EventBus() : registry_(std::make_shared<Registry>()) {}

Subscription EventBus::subscribe(const std::string& event, EventCallback callback, int priority) {
    auto guard = std::make_shared<SubscriptionGuard>();
    SubscriptionId id = 0;
    {
        std::lock_guard lock(registry_->mutex);
        auto& entries = registry_->subscribers[event];
        id = registry_->next_id++;
        entries.push_back(Entry{id, std::move(callback), priority, guard});
        // The new entry sits last, and the stable sort moves it only past lower priorities: adding
        // priority 2 to [2, 1] gives [2, new 2, 1].
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.priority > b.priority; });
    }
    // A weak reference, because a subscription may outlive the bus: the lock then yields null and
    // there is nothing left to remove.
    std::weak_ptr<Registry> weak = registry_;
    return Subscription(std::move(guard), [weak, event, id] {
        const auto registry = weak.lock();
        if (!registry) return;
        std::lock_guard lock(registry->mutex);
        auto found = registry->subscribers.find(event);
        // The event's list is gone after clear(), so ending a subscription later is harmless here.
        if (found == registry->subscribers.end()) return;
        std::erase_if(found->second, [id](const Entry& e) { return e.id == id; });
    });
}

size_t EventBus::call(const std::string& event, const EventPayload& payload) {
    std::vector<Entry> snapshot;
    {
        std::lock_guard lock(registry_->mutex);
        auto found = registry_->subscribers.find(event);
        if (found == registry_->subscribers.end()) return 0;
        snapshot = found->second;
    }
    size_t called = 0;
    for (const auto& entry : snapshot) {
        // The guard is asked at the moment of the call, since the entry may have been disconnected
        // after the snapshot; only calls really made are counted.
        called += entry.guard->run_if_connected([&] { entry.callback(payload); }) ? 1 : 0;
    }
    return called;
}

void EventBus::clear() {
    std::map<std::string, std::vector<Entry>> removed;
    {
        std::lock_guard lock(registry_->mutex);
        // Swapping empties the registry at once and lets the guards be locked, and the callbacks
        // destroyed, without holding the registry's lock.
        removed.swap(registry_->subscribers);
    }
    for (auto& [event, entries] : removed) {
        for (auto& entry : entries) {
            std::lock_guard lock(entry.guard->mutex);
            entry.guard->connected = false;
        }
    }
}

size_t EventBus::subscriber_count(const std::string& event) const {
    std::lock_guard lock(registry_->mutex);
    auto found = registry_->subscribers.find(event);
    return found == registry_->subscribers.end() ? 0 : found->second.size();
}

AppEventBus::AppEventBus(EventBus& registry) : registry_(registry) { KLOG_INFO("AppEventBus: Initialized."); }

size_t AppEventBus::publish(const std::string& event, const EventPayload& payload) {
    KLOG_DEBUG("AppEventBus: Publishing '{}'", event);
    return registry_.call(event, payload);
}

Subscription AppEventBus::add_handler(const std::string& event, EventCallback handler) {
    return registry_.subscribe(event, std::move(handler), 1);
}

std::function<Subscription(EventCallback)> AppEventBus::subscribe(const std::string& event) {
    // The returned function holds a plain pointer to this bus and must not be called after the bus
    // is gone.
    return [this, event](EventCallback handler) { return add_handler(event, std::move(handler)); };
}

void AppEventBus::clear() {
    KLOG_INFO("AppEventBus: Clearing all subscribers.");
    registry_.clear();
}

template <typename T>
Subscription AppEventBus::on_typed(const char* event, std::function<void(const T&)> handler) {
    return add_handler(event, [event, handler = std::move(handler)](const EventPayload& payload) {
        if (const T* value = std::get_if<T>(&payload)) {
            handler(*value);
        } else {
            // A mismatch is logged and not thrown, so delivery goes on to the later subscribers.
            KLOG_WARNING("AppEventBus: '{}' published with an unexpected payload; ignored by a typed handler", event);
        }
    });
}

namespace {
// One value per thread: a newly started thread begins with None, whatever job its creator has.
thread_local StatusJob thread_job = StatusJob::None;
const char* job_event(StatusJob job) {
    switch (job) {
        case StatusJob::File: return EVENT_FILE_STATUS;
        case StatusJob::Live: return EVENT_LIVE_STATUS;
        case StatusJob::None: break;
    }
    return nullptr;
}
}  // namespace

StatusJob current_status_job() { return thread_job; }
// The old job is saved before it is overwritten, so scopes nest: File inside Live returns to Live.
StatusJobScope::StatusJobScope(StatusJob job) : previous_(thread_job) { thread_job = job; }
StatusJobScope::~StatusJobScope() { thread_job = previous_; }

void AppEventBus::publish_status(const std::string& text) {
    publish(EVENT_STATUS_UPDATE, text);
    // The general event goes first; if one of its subscribers throws, the job's event is not
    // published.
    if (const char* event = job_event(thread_job)) publish(event, text);
}

Subscription AppEventBus::on_job_status(StatusJob job, std::function<void(const std::string&)> handler) {
    const char* event = job_event(job);
    // None has no event of its own, so such a handler receives every status.
    return on_typed<std::string>(event != nullptr ? event : EVENT_STATUS_UPDATE, std::move(handler));
}

Subscription AppEventBus::on_status(std::function<void(const std::string&)> handler) {
    return on_typed<std::string>(EVENT_STATUS_UPDATE, std::move(handler));
}
Subscription AppEventBus::on_progress(std::function<void(double)> handler) {
    return on_typed<double>(EVENT_TRANSCRIPTION_PROGRESS,
                            std::function<void(const double&)>([h = std::move(handler)](const double& v) { h(v); }));
}
Subscription AppEventBus::on_segment(std::function<void(const Segment&)> handler) {
    return on_typed<Segment>(EVENT_TRANSCRIPTION_SEGMENT, std::move(handler));
}
Subscription AppEventBus::on_finished(std::function<void(const TranscriptionFinished&)> handler) {
    return on_typed<TranscriptionFinished>(EVENT_TRANSCRIPTION_FINISHED, std::move(handler));
}
Subscription AppEventBus::on_error(std::function<void(const std::string&)> handler) {
    return on_typed<std::string>(EVENT_TRANSCRIPTION_ERROR, std::move(handler));
}

Subscription AppEventBus::on_live_text(std::function<void(const LiveText&)> handler) {
    return on_typed<LiveText>(EVENT_LIVE_TEXT, std::move(handler));
}

Subscription AppEventBus::on_capture_stream(std::function<void(const CaptureStreamChange&)> handler) {
    return on_typed<CaptureStreamChange>(EVENT_CAPTURE_STREAM, std::move(handler));
}

EventBus& event_registry() {
    static EventBus registry;
    return registry;
}

AppEventBus& event_bus() {
    // Asking for the registry here constructs it first, so it is also destroyed after the bus that
    // refers to it.
    static AppEventBus bus(event_registry());
    return bus;
}

}  // namespace kesmira
