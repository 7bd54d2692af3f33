#pragma once
// A visual record of a meeting: the whole screen grabbed every few seconds, kept as a JPEG only
// when enough of it changed since the last kept image, and registered with the meeting.
// On a session without X11 it logs that screen capture is not available, and the audio
// recording goes on. start/stop from one controlling thread; one capture thread at most.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kesmira::platform {
struct ScreenImage;
}

namespace kesmira::capture {

// Registers a kept image: (meeting id, seconds since the start, absolute path).
using RegisterImage = std::function<void(std::int64_t meeting_id, double timestamp_sec, const std::string& path)>;

// The share of values that differ between the two images reduced to 320 × 180 (0…1).
double screen_change_ratio(const platform::ScreenImage& previous, const platform::ScreenImage& current);

class VisualRecorder {
public:
    explicit VisualRecorder(std::filesystem::path output_dir = {}, double capture_interval = 5.0,
                            double diff_threshold = 0.01);
    ~VisualRecorder();
    VisualRecorder(const VisualRecorder&) = delete;
    VisualRecorder& operator=(const VisualRecorder&) = delete;

    void set_register(RegisterImage register_image) { register_ = std::move(register_image); }
    // Throws std::filesystem::filesystem_error when the meeting's image folder cannot be made.
    void start(std::optional<std::int64_t> meeting_id);
    void stop();
    bool is_recording() const { return is_recording_; }
    // Screens grabbed since the last start.
    int grabs() const { return grabs_; }
    std::filesystem::path meeting_dir() const;
    // Whether the screen can be grabbed here; why not, when it cannot.
    static std::optional<std::string> unavailable_reason();

private:
    void run();
    std::filesystem::path output_dir_;
    double capture_interval_;
    double diff_threshold_;
    RegisterImage register_;
    std::atomic<bool> is_recording_{false};
    std::atomic<int> grabs_{0};
    std::optional<std::int64_t> meeting_id_;
    std::filesystem::path meeting_dir_;
    double start_time_ = 0.0;
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

// The process's screen recorder (records folder, 5 s, 0.01).
VisualRecorder& visual_recorder();

}  // namespace kesmira::capture
