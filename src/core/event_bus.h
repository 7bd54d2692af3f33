#pragma once
// Publish/subscribe between background work and the screens.
// Thread-safe. Delivery is synchronous on the publishing thread (callbacks run there), in
// descending priority and, among equal priorities, in order of subscription. The subscriber list
// is copied under the lock and called outside it, so a subscriber may publish or subscribe; one
// added during a publication is first called at the next, and one whose Subscription has ended is
// never called again. A subscriber that throws stops that delivery and the exception reaches the
// publisher.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/subscription.h"
#include "core/types.h"

namespace kesmira {

// Every publication carries exactly one of these.
using EventPayload = std::variant<std::monostate, std::string, double, Segment, TranscriptionFinished, LiveText,
                                  CaptureStreamChange>;
using EventCallback = std::function<void(const EventPayload&)>;
using SubscriptionId = std::uint64_t;

class EventBus {
public:
    EventBus();
    // Adds an entry for as long as the returned subscription lives.
    Subscription subscribe(const std::string& event, EventCallback callback, int priority = 1);
    // Calls each subscriber of the event with the payload and returns how many were called.
    size_t call(const std::string& event, const EventPayload& payload);
    // Ends every subscription.
    void clear();
    size_t subscriber_count(const std::string& event) const;

private:
    struct Entry {
        SubscriptionId id;
        EventCallback callback;
        int priority;
        std::shared_ptr<SubscriptionGuard> guard;
    };
    // Shared with the subscriptions, which may outlive the bus.
    struct Registry {
        std::mutex mutex;
        std::map<std::string, std::vector<Entry>> subscribers;
        SubscriptionId next_id = 1;
    };
    std::shared_ptr<Registry> registry_;
};

inline constexpr const char* EVENT_STATUS_UPDATE = "status_update";
inline constexpr const char* EVENT_TRANSCRIPTION_PROGRESS = "transcription_progress";
inline constexpr const char* EVENT_TRANSCRIPTION_SEGMENT = "transcription_segment";
inline constexpr const char* EVENT_TRANSCRIPTION_FINISHED = "transcription_finished";
inline constexpr const char* EVENT_TRANSCRIPTION_ERROR = "transcription_error";
inline constexpr const char* EVENT_LIVE_TEXT = "live_text";
inline constexpr const char* EVENT_CAPTURE_STREAM = "capture_stream";
// A status of one job, beside its publication on EVENT_STATUS_UPDATE: each screen shows its own.
inline constexpr const char* EVENT_FILE_STATUS = "status_update.file";
inline constexpr const char* EVENT_LIVE_STATUS = "status_update.live";

// The job whose work the calling thread does. A status published on a thread without one
// reaches only the subscribers of every status (the log, the command line).
enum class StatusJob { None, File, Live };
StatusJob current_status_job();
// Sets the calling thread's job for the scope's life (restoring the previous one after).
class StatusJobScope {
public:
    explicit StatusJobScope(StatusJob job);
    ~StatusJobScope();
    StatusJobScope(const StatusJobScope&) = delete;
    StatusJobScope& operator=(const StatusJobScope&) = delete;

private:
    StatusJob previous_;
};

// The application's bus over a registry (by default the process's one), with typed helpers for
// the application events.
class AppEventBus {
public:
    explicit AppEventBus(EventBus& registry);

    size_t publish(const std::string& event, const EventPayload& payload);
    Subscription add_handler(const std::string& event, EventCallback handler);
    // Registration function: subscribes what it is given with priority 1.
    std::function<Subscription(EventCallback)> subscribe(const std::string& event);
    void clear();

    // On EVENT_STATUS_UPDATE, and on the calling thread's job's own status event.
    void publish_status(const std::string& text);
    void publish_progress(double fraction) { publish(EVENT_TRANSCRIPTION_PROGRESS, fraction); }
    void publish_segment(const Segment& segment) { publish(EVENT_TRANSCRIPTION_SEGMENT, segment); }
    void publish_finished(const TranscriptionFinished& finished) { publish(EVENT_TRANSCRIPTION_FINISHED, finished); }
    void publish_error(const std::string& message) { publish(EVENT_TRANSCRIPTION_ERROR, message); }
    void publish_live_text(const LiveText& text) { publish(EVENT_LIVE_TEXT, text); }
    void publish_capture_stream(const CaptureStreamChange& change) { publish(EVENT_CAPTURE_STREAM, change); }

    Subscription on_status(std::function<void(const std::string&)> handler);
    // The statuses of one job only.
    Subscription on_job_status(StatusJob job, std::function<void(const std::string&)> handler);
    Subscription on_progress(std::function<void(double)> handler);
    Subscription on_segment(std::function<void(const Segment&)> handler);
    Subscription on_finished(std::function<void(const TranscriptionFinished&)> handler);
    Subscription on_error(std::function<void(const std::string&)> handler);
    Subscription on_live_text(std::function<void(const LiveText&)> handler);
    Subscription on_capture_stream(std::function<void(const CaptureStreamChange&)> handler);

    EventBus& registry() { return registry_; }

private:
    template <typename T>
    Subscription on_typed(const char* event, std::function<void(const T&)> handler);
    EventBus& registry_;
};

// The process's registry and bus, created on first use.
EventBus& event_registry();
AppEventBus& event_bus();

}  // namespace kesmira
