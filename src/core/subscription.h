#pragma once
// A subscriber's hold on a publisher (event bus, application state). Destroying it, or reset(),
// unsubscribes; once that returns the callback is not running and never runs again (a call in
// progress on another thread is waited for; a callback may end its own subscription). It may
// outlive the publisher. Move-only; not thread-safe itself (one owner).
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace kesmira {

// Shared by a subscription and the publisher's copy of its callback.
struct SubscriptionGuard {
    std::recursive_mutex mutex;  // held while the callback runs
    bool connected = true;

    // Runs `call` unless the subscription has ended.
    template <typename Call>
    bool run_if_connected(Call&& call) {
        std::lock_guard lock(mutex);
        if (!connected) return false;
        call();
        return true;
    }
};

class [[nodiscard]] Subscription {
public:
    Subscription() = default;
    // `detach` removes the entry from the publisher; the guard is then closed.
    Subscription(std::shared_ptr<SubscriptionGuard> guard, std::function<void()> detach)
        : guard_(std::move(guard)), detach_(std::move(detach)) {}
    Subscription(Subscription&& other) noexcept
        : guard_(std::move(other.guard_)), detach_(std::exchange(other.detach_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            guard_ = std::move(other.guard_);
            detach_ = std::exchange(other.detach_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    void reset() {
        if (detach_) std::exchange(detach_, nullptr)();
        if (auto guard = std::exchange(guard_, nullptr)) {
            std::lock_guard lock(guard->mutex);
            guard->connected = false;
        }
    }
    bool active() const { return guard_ != nullptr; }

private:
    std::shared_ptr<SubscriptionGuard> guard_;
    std::function<void()> detach_;
};

}  // namespace kesmira
