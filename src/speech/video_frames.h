#pragma once
// Still frames of a video, written as JPEG files. The one wrapper of OpenCV's video reading.
// Not thread-safe per object; separate readers may run on separate threads.
#include <filesystem>
#include <memory>
#include <optional>

namespace kesmira::speech {

class VideoFrameReader {
public:
    // Nothing when the file cannot be opened as a video.
    static std::optional<VideoFrameReader> open(const std::filesystem::path& video);
    VideoFrameReader(VideoFrameReader&&) noexcept;
    VideoFrameReader& operator=(VideoFrameReader&&) noexcept;
    ~VideoFrameReader();

    // As the container declares them (a hint: reading past the real end simply fails).
    double frames_per_second() const;
    double frame_count() const;

    // Seeks to `time_s`, reads one frame and writes it as a JPEG of the given quality (0–100).
    // False when no frame could be read there. Throws std::runtime_error when the file cannot be
    // written.
    bool write_frame_at(double time_s, const std::filesystem::path& jpeg, int quality);

private:
    struct State;
    explicit VideoFrameReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kesmira::speech
