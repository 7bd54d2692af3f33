/*
 * A single worker thread takes batches from the front of a queue and passes each to the append
 * callback, removing one when it is stored or has nowhere to go. One mutex guards the queue and
 * the failure count, and one condition variable wakes both the worker and a waiting finish().
 */
#include "pipeline/live_saver.h"

#include <pthread.h>

#include <algorithm>

#include "core/logging.h"

namespace kesmira::pipeline {

LiveSaver::LiveSaver(AppendFn append, std::chrono::milliseconds retry_max)
    : append_(std::move(append)), retry_max_(retry_max) {
    worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
    pthread_setname_np(worker_.native_handle(), "LiveSaver");
}

LiveSaver::~LiveSaver() {
    worker_.request_stop();
    changed_.notify_all();
}

void LiveSaver::push(std::vector<Segment> segments) {
    if (segments.empty()) return;
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(segments));
    }
    changed_.notify_all();
}

size_t LiveSaver::pending() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

size_t LiveSaver::finish(std::chrono::milliseconds wait) {
    size_t left = 0;
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, wait, [this] { return pending_.empty(); });
        left = pending_.size();
    }
    worker_.request_stop();
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
    std::lock_guard lock(mutex_);
    return pending_.size() > 0 ? pending_.size() : left;
}

void LiveSaver::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (!changed_.wait(lock, stop, [this] { return !pending_.empty(); })) break;
        // Copied and left at the front, so the lock can be released during the save while
        // pending() still counts the batch and a failure loses nothing.
        const std::vector<Segment> final_segments = pending_.front();
        lock.unlock();
        bool stored = false, gone = false;
        std::string error;
        try {
            stored = append_(final_segments);
            gone = !stored;
        } catch (const std::exception& e) {
            error = e.what();
        }
        lock.lock();
        // A throw leaves both flags false, so the same batch is tried again before any later one
        // and the order holds.
        if (stored || gone) {
            if (gone) KLOG_ERROR("LiveSaver: The meeting is gone; a final of {} segment(s) not stored.", final_segments.size());
            if (failures_ > 0) KLOG_INFO("LiveSaver: Stored after {} failed attempt(s).", failures_);
            failures_ = 0;
            pending_.pop_front();
            changed_.notify_all();
            continue;
        }
        ++failures_;
        if (failures_ == 1 || failures_ % 10 == 0) {
            KLOG_WARNING("LiveSaver: {} final(s) could not be stored yet (attempt {}): {}; trying again.",
                         pending_.size(), failures_, error);
        }
        // Doubles from 100 ms: 200, 400, 800, 1600, then 3200 cut to retry_max_ (2000 by default).
        // The exponent stops at 6, so a long outage cannot overflow the shift.
        const auto pause = std::min(retry_max_, std::chrono::milliseconds(50) * (1 << std::min(failures_, 6)));
        // The predicate stays false, so a new push does not cut the pause short; a stop request
        // does.
        changed_.wait_for(lock, stop, pause, [] { return false; });
    }
}

}  // namespace kesmira::pipeline
