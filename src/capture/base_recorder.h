#pragma once
// What every recorder shares: a capture thread that appends mono 16 kHz blocks to a rolling
// buffer, and cuts the buffer into overlapping chunks on a wall-clock schedule into a queue the
// consumer drains.
//
// A segment_time of 0 makes the recorder a stream: each captured block is queued at once as its own
// chunk, without overlap.
//
// Each chunk carries its place in the recording, counted in samples captured, so a consumer can
// put what it hears on the recording's own time line, whatever the chunk waited in the queue.
//
// Thread-safety: start/stop from one controlling thread; the capture thread alone appends and
// pushes; chunk_queue is safe for one producer and one consumer; the level is readable anywhere.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/types.h"
#include "platform/audio_input.h"

namespace kesmira::capture {

// What the capture thread tells of a stream that stopped: kesmira::CaptureStreamChange.
using StreamEvent = CaptureStreamChange;

// How long a lost stream is tried again before the recording ends.
inline constexpr std::chrono::milliseconds RECONNECT_LIMIT{30000};

struct AudioChunk {
    std::vector<float> samples;    // mono, 16 kHz, ±1.0
    std::int64_t start_sample = 0; // the first sample's place in the recording (16 kHz samples)
};

// First in, first out, without a size limit: capture never waits for transcription.
class ChunkQueue {
public:
    void push(AudioChunk chunk);
    // Waits at most `timeout` for a chunk.
    std::optional<AudioChunk> pop_for(std::chrono::milliseconds timeout);
    bool empty() const;
    size_t size() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<AudioChunk> chunks_;
};

class BaseRecorder {
public:
    static constexpr int sample_rate = 16000;
    using Clock = std::function<double()>;  // wall-clock seconds

    BaseRecorder(std::filesystem::path output_dir = {}, int segment_time = 30, int overlap = 5,
                 std::string source = "system");
    virtual ~BaseRecorder();
    BaseRecorder(const BaseRecorder&) = delete;
    BaseRecorder& operator=(const BaseRecorder&) = delete;

    virtual void start() = 0;
    // Clears the recording flag, waits at most 2 s for the capture thread, logs "<Class> stopped.".
    virtual void stop();
    bool is_process_alive() const { return is_recording_; }
    bool is_recording() const { return is_recording_; }
    // True once the capture thread has ended (its final chunk queued), or when none was started.
    bool capture_finished() const;
    // Waits (at most `timeout`) until the capture thread has its device open or has given up;
    // returns why it gave up, or nothing (open, still opening at the deadline, or no thread).
    std::optional<std::string> wait_until_open(std::chrono::milliseconds timeout);
    // Called on the capture thread when the MP3 copy stops being written (a full disk, an encoder
    // that died), with the reason; the recording goes on without it. Set before start.
    void set_on_mp3_failure(std::function<void(const std::string& reason)> handler) {
        on_mp3_failure_ = std::move(handler);
    }
    // Called on the capture thread when the stream is lost, restored, or given up. Set before start.
    void set_on_stream_event(std::function<void(const StreamEvent&)> handler) { on_stream_event_ = std::move(handler); }
    void set_reconnect_limit(std::chrono::milliseconds limit) { reconnect_limit_ = limit; }
    // Seconds of the recording that are silence put in for a lost stream.
    double lost_seconds() const { return lost_seconds_; }
    std::vector<std::filesystem::path> get_recorded_chunks() const { return {}; }
    void clear_chunks();

    // Wall-clock seconds at which capture began (the first sample's time); 0 before.
    double capture_began() const { return capture_began_; }

    // The loudest sample of the latest block (0…1): for an input level meter.
    float level() const { return level_; }

    ChunkQueue chunk_queue;

    int segment_time() const { return segment_time_; }
    int overlap() const { return overlap_; }
    const std::string& source() const { return source_; }
    const std::filesystem::path& output_dir() const { return output_dir_; }
    size_t max_buffer_samples() const { return max_buffer_samples_; }
    size_t current_samples_count() const;
    int chunk_index() const { return chunk_index_; }

    // Steps of the capture contract, for the capture threads (and tests).
    // last_save_time = now; capture began `first_block_s` ago (where the first block's audio began).
    void begin_capture(double first_block_s = 0.0);
    void append_block(std::vector<float> block);  // append + cap
    void maybe_push();                         // push when segment_time has passed
    // One converted block of the capture loop: the level meter, the buffer, the push test. A block
    // that would pass the cap pushes what is buffered first, so no chunk loses its overlap.
    void deliver(std::vector<float> block);
    void _push_chunk();
    void push_final();                         // after the read loop, when anything is buffered
    void set_clock(Clock clock) { clock_ = std::move(clock); }
    void set_level(float peak) { level_ = peak; }

protected:
    // For the capture threads: the device is open and capture has begun; or it cannot be, and why
    // (in words for the user: what failed, and what to do).
    void report_opened();
    void report_open_failed(const std::string& why);
    // The sound server's devices; a server that cannot be reached is reported as the open failure
    // (with what to do) and the error is thrown on.
    platform::AudioDevices query_devices_or_report();
    void report_mp3_failure(const std::string& reason);
    void report_stream_event(const StreamEvent& change) {
        if (on_stream_event_) on_stream_event_(change);
    }
    // After a failed read (`reason`): tells the loss, then calls `reopen` (which opens the
    // device(s) again and reads the first block, throwing when it cannot) with a growing pause
    // between tries, until it succeeds, a stop is asked, or the reconnect limit passes. On success
    // the time the stream was away (up to where that first block, `block_s` seconds long, began)
    // is put into the recording as silence through `fill_gap` (given the seconds; it writes the
    // MP3's share and calls deliver_silence), so later audio keeps its real time; the caller then
    // goes on with the block read. Returns false when capture is to end (stopped or given up; a
    // give-up is told).
    bool reconnect(const std::string& reason, const std::function<void()>& reopen, double block_s,
                   const std::function<void(double seconds)>& fill_gap);
    // `seconds` of silence into the chunks, in 100 ms blocks.
    void deliver_silence(double seconds);
    // The handler for the MP3 side encoder's failures.
    std::function<void(const std::string&)> mp3_failure_handler() {
        return [this](const std::string& reason) { report_mp3_failure(reason); };
    }

    // Stops and waits for the capture thread without a time limit: every recorder's destructor
    // calls it, so the thread never outlives the object it works on.
    void join_capture();
    // Starts `body` on the capture thread with the given name; the flag is set first.
    void launch(const char* thread_name, std::function<void()> body);
    virtual const char* class_name() const = 0;

    std::atomic<bool> is_recording_{false};
    std::atomic<bool> stop_event_{false};

private:
    std::filesystem::path output_dir_;
    int segment_time_;
    int overlap_;
    std::string source_;
    size_t max_buffer_samples_;
    mutable std::mutex buffer_lock_;
    std::deque<std::vector<float>> audio_buffer_;
    size_t current_samples_count_ = 0;
    std::int64_t samples_appended_ = 0;  // every sample ever appended, dropped ones included
    int chunk_index_ = 0;
    double last_save_time_ = 0.0;
    Clock clock_;
    std::atomic<float> level_{0.0f};
    std::atomic<double> capture_began_{0.0};
    std::thread recorder_thread_;
    mutable std::mutex thread_mutex_;
    std::shared_ptr<std::atomic<bool>> thread_done_;
    enum class OpenState { NotStarted, Opening, Open, Failed };
    std::mutex open_mutex_;
    std::condition_variable open_changed_;
    OpenState open_state_ = OpenState::NotStarted;
    std::string open_error_;
    std::function<void(const std::string&)> on_mp3_failure_;
    std::function<void(const StreamEvent&)> on_stream_event_;
    std::chrono::milliseconds reconnect_limit_ = RECONNECT_LIMIT;
    double last_block_time_ = 0.0;  // the capture thread's: clock when the latest block came
    std::atomic<double> lost_seconds_{0.0};
};

// The loudest absolute sample of a block.
float block_peak(const std::vector<float>& block);

// What to tell a user when the sound server cannot be reached: the error and what to do.
std::string sound_server_problem(const std::string& error);

// Wall-clock seconds (system clock).
double wall_clock_seconds();

}  // namespace kesmira::capture
