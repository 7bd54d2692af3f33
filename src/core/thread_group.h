#pragma once
// Threads started for background work and waited for together. Thread-safe. wait() also waits
// for threads started while it waits; the destructor waits. A thread must not wait for its own
// group.
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kesmira {

class ThreadGroup {
public:
    ThreadGroup() = default;
    ~ThreadGroup() { wait(); }
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    void run(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        threads_.emplace_back(std::move(work));
    }

    void wait() {
        for (;;) {
            std::vector<std::thread> running;
            {
                std::lock_guard lock(mutex_);
                running.swap(threads_);
            }
            if (running.empty()) return;
            for (auto& thread : running) thread.join();
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

}  // namespace kesmira
