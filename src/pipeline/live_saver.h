#pragma once
// Stores a running recording's finals on a storage thread of its own, in the order given, so the
// decode thread never waits for the database. A save that fails (the store busy past its timeout,
// a full disk) is kept and tried again: a final stays pending until it is stored. Thread-safe;
// the destructor stops the thread without waiting for what is pending (call finish first).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/types.h"

namespace kesmira::pipeline {

class LiveSaver {
public:
    // Stores the segments of one final; false when there is nowhere to store them any more (the
    // meeting was deleted): they are then dropped. Throws when the store failed; tried again.
    using AppendFn = std::function<bool(const std::vector<Segment>& segments)>;
    // retry_max: the longest pause between two tries of a failing save.
    explicit LiveSaver(AppendFn append, std::chrono::milliseconds retry_max = std::chrono::seconds(2));
    ~LiveSaver();
    LiveSaver(const LiveSaver&) = delete;
    LiveSaver& operator=(const LiveSaver&) = delete;

    // Queues one final's segments for storing; returns at once.
    void push(std::vector<Segment> segments);
    // Waits until everything queued is stored, at most `wait`, then stops the thread. Returns how
    // many finals are still not stored (0: all of them are).
    size_t finish(std::chrono::milliseconds wait);
    // Finals queued and not yet stored.
    size_t pending() const;

private:
    void run(std::stop_token stop);

    AppendFn append_;
    std::chrono::milliseconds retry_max_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<std::vector<Segment>> pending_;
    int failures_ = 0;
    std::jthread worker_;  // last: stopped before the rest goes
};

}  // namespace kesmira::pipeline
