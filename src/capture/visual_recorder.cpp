/*
 * Grabs the screen at a fixed interval on its own thread and saves a JPEG when the picture differs
 * enough from the last one it took as reference. start() prepares the meeting folder and the
 * shared fields and then launches run(); stop() clears the running flag, wakes the thread from its
 * pause and joins it. The thread can also end by itself, when no grabber opens or an exception
 * escapes the loop, and then stays joinable until the next start() or the destructor.
 */
#include "capture/visual_recorder.h"

#include <fmt/format.h>
#include <pthread.h>

#include "capture/base_recorder.h"
#include "core/logging.h"
#include "core/paths.h"
#include "platform/screen_grabber.h"
#include "vision/vision.h"

namespace kesmira::capture {
namespace {

// The view borrows the pixels, so the image must outlive it and keep its buffer.
vision::ImageView view_of(const platform::ScreenImage& image) {
    return {image.bgr.data(), image.width, image.height};
}

}  // namespace

double screen_change_ratio(const platform::ScreenImage& previous, const platform::ScreenImage& current) {
    return vision::change_ratio(view_of(previous), view_of(current));
}

VisualRecorder::VisualRecorder(std::filesystem::path output_dir, double capture_interval, double diff_threshold)
    : output_dir_(output_dir.empty() ? app_paths().DEFAULT_RECORDS_DIR : std::move(output_dir)),
      capture_interval_(capture_interval),
      diff_threshold_(diff_threshold) {}

VisualRecorder::~VisualRecorder() {
    stop();
    // stop() returns early if the thread ended by itself, and destroying a joinable std::thread
    // would terminate the process.
    if (thread_.joinable()) thread_.join();
}

std::optional<std::string> VisualRecorder::unavailable_reason() {
    std::string why;
    if (platform::ScreenGrabber::open(&why)) return std::nullopt;
    return why;
}

std::filesystem::path VisualRecorder::meeting_dir() const { return meeting_dir_; }

void VisualRecorder::start(std::optional<std::int64_t> meeting_id) {
    if (is_recording_) return;
    // Joins a thread that ended by itself; assigning to thread_ while it is still joinable would
    // terminate the process.
    if (thread_.joinable()) thread_.join();
    meeting_id_ = meeting_id;
    grabs_ = 0;
    start_time_ = wall_clock_seconds();
    meeting_dir_ = output_dir_ / (meeting_id ? std::to_string(*meeting_id) : std::string("none")) / "images";
    // This can throw, so it comes before the flag is set: a failed start leaves the recorder
    // stopped.
    std::filesystem::create_directories(meeting_dir_);
    is_recording_ = true;
    KLOG_INFO("VisualRecorder started for meeting {}", meeting_id ? std::to_string(*meeting_id) : std::string("None"));
    thread_ = std::thread([this] { run(); });
    // Linux allows 15 characters in a thread name, and this one uses them all.
    pthread_setname_np(thread_.native_handle(), "VisualCaptureTh");
}

void VisualRecorder::stop() {
    if (!is_recording_) return;
    {
        // The flag changes under the mutex of the wait. Otherwise it could change between the
        // thread's check and its sleep, the wake-up would be lost, and the join would last until
        // the pause runs out.
        std::lock_guard lock(wake_mutex_);
        is_recording_ = false;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    KLOG_INFO("VisualRecorder stopped.");
}

void VisualRecorder::run() {
    std::string why;
    auto grabber = platform::ScreenGrabber::open(&why);
    if (!grabber) {
        KLOG_WARNING("VisualRecorder: screen capture is disabled ({})", why);
        is_recording_ = false;
        return;
    }
    try {
        std::optional<platform::ScreenImage> last_frame;
        platform::ScreenImage image;
        while (is_recording_) {
            const auto t0 = std::chrono::steady_clock::now();
            grabber->grab(image);
            ++grabs_;
            bool changed = !last_frame;
            if (last_frame) {
                const double ratio = screen_change_ratio(*last_frame, image);
                KLOG_DEBUG("Screen change ratio: {:.4f}", ratio);
                // A ratio equal to the threshold does not count as a change.
                changed = ratio > diff_threshold_;
            }
            if (changed) {
                // Rounded to hundredths so that the file name and the registered time agree:
                // 12.3456 s becomes 12.35 and frame_12.35s.jpg.
                const double timestamp = std::round((wall_clock_seconds() - start_time_) * 100.0) / 100.0;
                if (!meeting_id_) {
                    KLOG_WARNING("VisualRecorder: meeting_id is None, skipping frame save.");
                } else {
                    const std::string filename = fmt::format("frame_{:.2f}s.jpg", timestamp);
                    const auto path = std::filesystem::absolute(meeting_dir_ / filename);
                    try {
                        vision::write_jpeg(view_of(image), path, 85);
                        // Comes after the write, which throws on failure, so a registered path has
                        // had its image written.
                        if (register_) register_(*meeting_id_, timestamp, path.string());
                        KLOG_INFO("Significant screen change detected. Saved {}", filename);
                    } catch (const std::runtime_error& e) {
                        // A frame that was not written is not registered; the next change is tried.
                        KLOG_WARNING("VisualRecorder: {}", e.what());
                    }
                }
                // The reference moves only on a change, so slow changes add up. With a threshold
                // of 0.01, grabs that differ from it by 0.004, 0.008 and 0.012 keep the third. It
                // moves even if nothing was saved.
                last_frame = image;
            }
            // The time spent on the grab and save counts towards the interval: 0.8 s of work in a
            // 5 s interval leaves a pause of 4.2 s. Work longer than the interval leads straight
            // to the next grab.
            const auto pause = std::chrono::duration<double>(capture_interval_) - (std::chrono::steady_clock::now() - t0);
            std::unique_lock lock(wake_mutex_);
            if (pause.count() > 0) {
                wake_.wait_for(lock, std::chrono::duration_cast<std::chrono::milliseconds>(pause),
                               [this] { return !is_recording_; });
            }
        }
    } catch (const std::exception& e) {
        KLOG_ERROR("VisualRecorder crash: {}", e.what());
        is_recording_ = false;
    }
}

VisualRecorder& visual_recorder() {
    static VisualRecorder instance;
    return instance;
}

}  // namespace kesmira::capture
