#pragma once
// Frames of videos and screen images as JPEG files, through the image plug-in, which is loaded on
// first use (see vision_plugin.h for why). Thread-safe; a Video is used by one thread at a time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

struct KesmiraVisionVideo;

namespace kesmira::vision {

// Where the plug-in is taken from: $KESMIRA_VISION_PLUGIN, else the installed program's private
// library folder, else the build tree.
std::filesystem::path plugin_file();
// Loads the plug-in once; throws std::runtime_error saying why it cannot be loaded.
void require_plugin();

class Video {
public:
    // Nothing when the file cannot be opened as a video. Throws when the plug-in cannot be loaded.
    static std::optional<Video> open(const std::filesystem::path& file);
    Video(Video&&) noexcept;
    Video& operator=(Video&&) noexcept;
    ~Video();

    // As the container declares them (a hint: reading past the real end simply fails).
    double frames_per_second() const;
    double frame_count() const;
    // Seeks to `time_s`, reads one frame and writes it as a JPEG of the given quality (0–100).
    // False when no frame could be read there. Throws std::runtime_error when the file cannot be
    // written.
    bool write_frame_at(double time_s, const std::filesystem::path& jpeg, int quality);

private:
    explicit Video(KesmiraVisionVideo* handle) : handle_(handle) {}
    KesmiraVisionVideo* handle_;
};

// A BGR image (rows top to bottom, 3 bytes per pixel).
struct ImageView {
    const std::uint8_t* bgr = nullptr;
    int width = 0;
    int height = 0;
};

// The share of 8-bit values that differ once both images are brought to 320 × 180 pixels.
// Throws std::runtime_error when they cannot be compared.
double change_ratio(ImageView previous, ImageView current);
// Throws std::runtime_error when the file cannot be written.
void write_jpeg(ImageView image, const std::filesystem::path& jpeg, int quality);

}  // namespace kesmira::vision
