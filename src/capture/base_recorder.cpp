/*
 * Runs a recorder's capture thread, turns its sample blocks into numbered-by-sample chunks for a
 * consumer, and bridges a lost audio stream with silence. A derived class launches its loop, calls
 * begin_capture after the first block, then deliver for each block and push_final at the end.
 * Deliver appends to a capped buffer and cuts a chunk when the segment time has passed or the cap
 * is near. Separate mutexes guard the buffer, the thread handle and the opening state, while
 * atomics carry the stop request and the level. Cut times follow the wall clock, but chunk
 * positions follow the sample count.
 */
#include "capture/base_recorder.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/logging.h"
#include "core/paths.h"

namespace kesmira::capture {

// Starts from zero, so an empty block counts as silence.
float block_peak(const std::vector<float>& block) {
    float peak = 0.0f;
    for (float v : block) peak = std::max(peak, std::fabs(v));
    return peak;
}

std::string sound_server_problem(const std::string& error) {
    return "cannot record: the sound server is not available (" + error +
           "); start PulseAudio or PipeWire (for example `pulseaudio --start` or `systemctl --user start "
           "pipewire-pulse`) and try again";
}

double wall_clock_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void ChunkQueue::push(AudioChunk chunk) {
    {
        std::lock_guard lock(mutex_);
        chunks_.push_back(std::move(chunk));
    }
    // Notified after the lock is released, so the woken consumer does not run straight into a held
    // mutex.
    ready_.notify_one();
}

std::optional<AudioChunk> ChunkQueue::pop_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate covers a chunk that was queued before the wait and wake-ups without cause;
    // nothing is returned only when the queue is still empty at the timeout.
    if (!ready_.wait_for(lock, timeout, [this] { return !chunks_.empty(); })) return std::nullopt;
    AudioChunk chunk = std::move(chunks_.front());
    chunks_.pop_front();
    return chunk;
}

bool ChunkQueue::empty() const {
    std::lock_guard lock(mutex_);
    return chunks_.empty();
}

size_t ChunkQueue::size() const {
    std::lock_guard lock(mutex_);
    return chunks_.size();
}

// The cap is one segment plus its overlap: with the defaults (30 + 5) × 16000 = 560000 samples. It
// is computed from members, so segment_time_ and overlap_ must stay declared before it. A negative
// overlap counts as 0.
BaseRecorder::BaseRecorder(std::filesystem::path output_dir, int segment_time, int overlap, std::string source)
    : output_dir_(output_dir.empty() ? app_paths().TEMP_CHUNKS_DIR : std::move(output_dir)),
      segment_time_(segment_time),
      overlap_(std::max(0, overlap)),
      source_(std::move(source)),
      max_buffer_samples_(static_cast<size_t>(segment_time_ + overlap_) * sample_rate),
      clock_(wall_clock_seconds) {
    std::error_code ec;
    std::filesystem::create_directories(output_dir_, ec);
    if (ec) KLOG_ERROR("Failed to create output directory: {}", ec.message());
}

BaseRecorder::~BaseRecorder() { join_capture(); }

void BaseRecorder::join_capture() {
    // The flags go first, or the join would wait for a loop that has no reason to end. A second
    // call finds nothing to join. It must not run on the capture thread, which would be waiting
    // for itself.
    is_recording_ = false;
    stop_event_ = true;
    std::lock_guard lock(thread_mutex_);
    if (recorder_thread_.joinable()) recorder_thread_.join();
}

void BaseRecorder::launch(const char* thread_name, std::function<void()> body) {
    std::lock_guard lock(thread_mutex_);
    if (recorder_thread_.joinable()) recorder_thread_.join();  // an earlier, ended capture
    {
        std::lock_guard open_lock(open_mutex_);
        // Set before the thread exists, so a wait_until_open right after start cannot see the
        // outcome of an earlier capture.
        open_state_ = OpenState::Opening;
        open_error_.clear();
    }
    // Each launch gets its own flag, shared with the thread, so stop() can poll it without holding
    // the thread mutex.
    auto done = std::make_shared<std::atomic<bool>>(false);
    thread_done_ = done;
    recorder_thread_ = std::thread([this, body = std::move(body), done] {
        body();
        // Takes effect if the body returned while still opening, and then releases anyone in
        // wait_until_open; after any earlier report it does nothing.
        report_open_failed("the recording ended before its sound device opened (see the log)");
        *done = true;
    });
    // Linux refuses thread names longer than 15 characters, so "AudioRecorderThread" is cut to
    // "AudioRecorderTh".
    pthread_setname_np(recorder_thread_.native_handle(), std::string(thread_name).substr(0, 15).c_str());
}

void BaseRecorder::report_opened() {
    {
        std::lock_guard lock(open_mutex_);
        if (open_state_ != OpenState::Opening) return;
        open_state_ = OpenState::Open;
    }
    open_changed_.notify_all();
}

void BaseRecorder::report_open_failed(const std::string& why) {
    {
        std::lock_guard lock(open_mutex_);
        // The first outcome stands: a later, vaguer report cannot replace the first reason, and a
        // crash in mid-recording does not turn an opened device into a failed one.
        if (open_state_ != OpenState::Opening) return;
        open_state_ = OpenState::Failed;
        open_error_ = why;
    }
    open_changed_.notify_all();
}

platform::AudioDevices BaseRecorder::query_devices_or_report() {
    try {
        return platform::query_audio_devices();
    } catch (const std::exception& e) {
        KLOG_ERROR("{}: The sound server is not available: {}", class_name(), e.what());
        report_open_failed(sound_server_problem(e.what()));
        throw;
    }
}

std::optional<std::string> BaseRecorder::wait_until_open(std::chrono::milliseconds timeout) {
    std::unique_lock lock(open_mutex_);
    // A timeout while still opening gives the same empty answer as success, so the caller learns
    // of failures and not of slowness.
    open_changed_.wait_for(lock, timeout, [this] { return open_state_ != OpenState::Opening; });
    if (open_state_ == OpenState::Failed) return open_error_;
    return std::nullopt;
}

void BaseRecorder::report_mp3_failure(const std::string& reason) {
    KLOG_ERROR("{}: the MP3 copy stopped being written: {}", class_name(), reason);
    if (on_mp3_failure_) on_mp3_failure_(reason);
}

bool BaseRecorder::capture_finished() const {
    std::lock_guard lock(thread_mutex_);
    return !thread_done_ || *thread_done_;
}

void BaseRecorder::stop() {
    if (!is_recording_) return;
    is_recording_ = false;
    stop_event_ = true;
    std::shared_ptr<std::atomic<bool>> done;
    {
        std::lock_guard lock(thread_mutex_);
        done = thread_done_;
    }
    // At most 2 s: a device that hangs must not hang the caller. The thread is joined later.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (done && !*done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Joined here when the body has already finished, so the join is brief. Otherwise the handle
    // stays, and the next launch or the destructor waits for it.
    if (done && *done) {
        std::lock_guard lock(thread_mutex_);
        if (recorder_thread_.joinable()) recorder_thread_.join();
    }
    KLOG_INFO("{} stopped.", class_name());
}

void BaseRecorder::clear_chunks() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(output_dir_, ec)) {
        // Entries without a dot in their name are left alone; the rest are removed whoever wrote
        // them. A folder that is not empty cannot be removed this way and stays.
        if (entry.path().filename().string().find('.') == std::string::npos) continue;
        std::error_code remove_error;
        std::filesystem::remove(entry.path(), remove_error);
        if (remove_error) KLOG_DEBUG("Failed to unlink {}: {}", entry.path().string(), remove_error.message());
    }
}

size_t BaseRecorder::current_samples_count() const {
    std::lock_guard lock(buffer_lock_);
    return current_samples_count_;
}

bool BaseRecorder::reconnect(const std::string& reason, const std::function<void()>& reopen, double block_s,
                             const std::function<void(double seconds)>& fill_gap) {
    std::int64_t captured = 0;
    {
        std::lock_guard lock(buffer_lock_);
        captured = samples_appended_;
    }
    // The place of the loss on the recording's own time line: 160000 samples captured give 10.0 s.
    // Silence from earlier gaps is part of the count.
    const double at_s = static_cast<double>(captured) / sample_rate;
    KLOG_WARNING("Stream read error: {}", reason);
    KLOG_WARNING("{}: the audio stream was lost at {:.1f} s of the recording ({}); reconnecting", class_name(), at_s,
                 reason);
    set_level(0.0f);
    report_stream_event({StreamEvent::Kind::Lost, reason, at_s, 0.0});
    const auto began = std::chrono::steady_clock::now();
    const auto give_up = began + reconnect_limit_;
    auto pause = std::chrono::milliseconds(100);
    std::string last_error = reason;
    int tries = 0;
    while (is_recording_ && !stop_event_) {
        try {
            ++tries;
            reopen();
            // A new stream may take a while to deliver its first block: the gap runs until then.
            const double gap = std::max(0.0, clock_() - block_s - last_block_time_);
            fill_gap(gap);
            lost_seconds_ = lost_seconds_ + gap;
            KLOG_INFO("{}: the audio stream is back after {} tries; {:.1f} s of silence stand for the gap",
                      class_name(), tries, gap);
            report_stream_event({StreamEvent::Kind::Restored, {}, at_s, gap});
            return true;
        } catch (const std::exception& e) {
            last_error = e.what();
            KLOG_DEBUG("{}: reconnect try {} failed: {}", class_name(), tries, last_error);
        }
        // Tested after a failed try, so even a limit of 0 allows one attempt. The pauses between
        // tries grow as 100, 200, 400, 800 and then 1000 ms.
        if (std::chrono::steady_clock::now() >= give_up) break;
        // Sound servers restart within a second or two: try often at first, then once a second.
        const auto wake = std::min(give_up, std::chrono::steady_clock::now() + pause);
        // Sleeps in short slices so that a stop request is noticed within about 20 ms instead of
        // after the whole pause.
        while (is_recording_ && !stop_event_ && std::chrono::steady_clock::now() < wake) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
    if (!is_recording_ || stop_event_) return false;  // the user stopped while it was away
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const std::string why = reason + "; it did not come back within " +
                            std::to_string(static_cast<int>(std::lround(waited))) + " s (last error: " + last_error +
                            ")";
    KLOG_ERROR("{}: giving up: {}", class_name(), why);
    report_stream_event({StreamEvent::Kind::GaveUp, why, at_s, waited});
    return false;
}

void BaseRecorder::deliver_silence(double seconds) {
    auto left = static_cast<std::int64_t>(std::llround(seconds * sample_rate));
    while (left > 0) {
        // 0.25 s is 4000 samples, delivered as 1600, 1600 and 800. One long block would exceed the
        // buffer's cap and be dropped whole, which would lose the silence that keeps later audio
        // in its place.
        const auto n = std::min<std::int64_t>(left, sample_rate / 10);
        deliver(std::vector<float>(static_cast<size_t>(n), 0.0f));
        left -= n;
    }
}

void BaseRecorder::begin_capture(double first_block_s) {
    last_save_time_ = clock_();
    last_block_time_ = last_save_time_;
    capture_began_ = last_save_time_ - first_block_s;
    // Reported last, so whoever is waiting for the device finds the start time already set.
    report_opened();
}

void BaseRecorder::append_block(std::vector<float> block) {
    std::lock_guard lock(buffer_lock_);
    current_samples_count_ += block.size();
    samples_appended_ += static_cast<std::int64_t>(block.size());
    audio_buffer_.push_back(std::move(block));
    // Drops whole blocks from the oldest end. samples_appended_ is not reduced, so the positions
    // of later chunks stay right even after a drop.
    while (current_samples_count_ > max_buffer_samples_ && !audio_buffer_.empty()) {
        current_samples_count_ -= audio_buffer_.front().size();
        audio_buffer_.pop_front();
    }
}

void BaseRecorder::maybe_push() {
    const double now = clock_();
    if (now - last_save_time_ >= segment_time_) {
        _push_chunk();
        // The next segment is timed from this push, so a late push moves the schedule instead of
        // causing a short chunk to catch up.
        last_save_time_ = now;
    }
}

void BaseRecorder::_push_chunk() {
    AudioChunk chunk;
    {
        std::lock_guard lock(buffer_lock_);
        if (audio_buffer_.empty()) return;
        chunk.samples.reserve(current_samples_count_);
        for (const auto& block : audio_buffer_) chunk.samples.insert(chunk.samples.end(), block.begin(), block.end());
        // The buffer holds the newest samples, so its start is the total minus its length. With
        // the defaults, a first chunk of 480000 samples starts at 0 and leaves 80000 behind; after
        // 480000 more, the next has 560000 and starts at 960000 - 560000 = 400000, or 25 s.
        chunk.start_sample = samples_appended_ - static_cast<std::int64_t>(chunk.samples.size());
        const size_t overlap_samples = static_cast<size_t>(overlap_) * sample_rate;
        audio_buffer_.clear();
        // A chunk no longer than the overlap leaves nothing behind, since keeping it would repeat
        // the whole chunk.
        if (overlap_samples > 0 && chunk.samples.size() > overlap_samples) {
            audio_buffer_.emplace_back(chunk.samples.end() - static_cast<std::ptrdiff_t>(overlap_samples), chunk.samples.end());
            current_samples_count_ = overlap_samples;
        } else {
            current_samples_count_ = 0;
        }
    }
    // Taken before the move below empties the samples; the push itself happens outside the buffer
    // lock.
    const size_t count = chunk.samples.size();
    chunk_queue.push(std::move(chunk));
    KLOG_DEBUG("Chunk {} pushed: {} samples ({:.1f}s)", chunk_index_, count, static_cast<double>(count) / sample_rate);
    ++chunk_index_;
}

void BaseRecorder::deliver(std::vector<float> block) {
    set_level(block_peak(block));
    last_block_time_ = clock_();
    if (segment_time_ <= 0) {
        // A stream: every block is passed on as it comes, nothing held back, nothing repeated.
        AudioChunk chunk;
        {
            std::lock_guard lock(buffer_lock_);
            // The position is read before the block is counted, so it names the block's first
            // sample.
            chunk.start_sample = samples_appended_;
            samples_appended_ += static_cast<std::int64_t>(block.size());
        }
        chunk.samples = std::move(block);
        if (chunk.samples.empty()) return;
        chunk_queue.push(std::move(chunk));
        ++chunk_index_;
        return;
    }
    // A push that comes a block late would make the buffer pass its cap, and the cap would drop
    // the retained overlap (one block) whole: push first, so every chunk keeps its overlap.
    const size_t overlap_samples = static_cast<size_t>(overlap_) * sample_rate;
    const size_t held = current_samples_count();
    // With 559616 samples held, a block of 1024 would reach 560640 and pass the cap of 560000, so
    // the buffer is pushed first. The second condition avoids a chunk made of nothing but the
    // overlap already sent. Reading the count under a separate lock is enough because the capture
    // thread alone changes it.
    if (held + block.size() > max_buffer_samples_ && held > overlap_samples) {
        _push_chunk();
        last_save_time_ = clock_();
    }
    append_block(std::move(block));
    maybe_push();
}

void BaseRecorder::push_final() {
    // The last chunk can be shorter than a segment, or just the retained overlap; its start_sample
    // lets the consumer recognise the repetition. In stream mode nothing is buffered, so nothing
    // is pushed.
    if (current_samples_count() > 0) _push_chunk();
}

}  // namespace kesmira::capture
