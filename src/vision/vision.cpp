/*
 * Loads the image plug-in on first use and turns its C results into C++ ones: a null handle
 * becomes an empty optional, a negative code an exception. Video::open, change_ratio and
 * write_jpeg go through api(), which loads under a lock. A Video's other methods read g_api
 * directly, because a handle can exist only after the table was set. A Video owns its handle, and
 * a move leaves the source null so that the handle is closed once.
 */
#include "vision/vision.h"

#include <mutex>
#include <stdexcept>
#include <string>

#include "core/install_layout.h"
#include "core/logging.h"
#include "platform/shared_library.h"
#include "vision/vision_plugin.h"

namespace kesmira::vision {
namespace {

constexpr const char* PLUGIN_FILE = "libkesmira-vision.so";

// The pointer types come from the plug-in header's declarations, so a signature changed there
// changes here at compile time; the names given to bind() are plain text and get no such check.
struct Api {
    decltype(&kesmira_vision_video_open) video_open = nullptr;
    decltype(&kesmira_vision_video_close) video_close = nullptr;
    decltype(&kesmira_vision_video_fps) video_fps = nullptr;
    decltype(&kesmira_vision_video_frame_count) video_frame_count = nullptr;
    decltype(&kesmira_vision_video_write_frame) video_write_frame = nullptr;
    decltype(&kesmira_vision_change_ratio) change_ratio = nullptr;
    decltype(&kesmira_vision_write_jpeg) write_jpeg = nullptr;
};

std::mutex g_load_mutex;
const Api* g_api = nullptr;  // set once, never freed: the plug-in stays loaded

// The returned reference needs no lock: g_api is written once, and the lock taken in
// require_plugin orders that write before this read.
const Api& api() {
    require_plugin();
    return *g_api;
}

// Callers zero the buffer first, so a failure that left no text arrives here as an empty string.
std::string error_text(const char* buffer) { return buffer[0] != '\0' ? buffer : "unknown error"; }

}  // namespace

std::filesystem::path plugin_file() {
    return private_file("KESMIRA_VISION_PLUGIN", PLUGIN_FILE, KESMIRA_VISION_PLUGIN_DEFAULT_PATH);
}

void require_plugin() {
    std::lock_guard lock(g_load_mutex);
    if (g_api != nullptr) return;
    const auto file = plugin_file();
    std::string why;
    auto library = platform::SharedLibrary::open(file, &why);
    if (!library) throw std::runtime_error("cannot load the image plug-in " + file.string() + ": " + why);
    decltype(&kesmira_vision_abi) abi = nullptr;
    library->bind("kesmira_vision_abi", abi);
    // Checked before the other functions are bound, since their signatures mean something only
    // when both sides agree on the interface number.
    if (abi() != KESMIRA_VISION_ABI) {
        throw std::runtime_error(file.string() + " belongs to another version of this program");
    }
    auto loaded = std::make_unique<Api>();
    library->bind("kesmira_vision_video_open", loaded->video_open);
    library->bind("kesmira_vision_video_close", loaded->video_close);
    library->bind("kesmira_vision_video_fps", loaded->video_fps);
    library->bind("kesmira_vision_video_frame_count", loaded->video_frame_count);
    library->bind("kesmira_vision_video_write_frame", loaded->video_write_frame);
    library->bind("kesmira_vision_change_ratio", loaded->change_ratio);
    library->bind("kesmira_vision_write_jpeg", loaded->write_jpeg);
    // Published last: a throw further up leaves g_api null, so the next call tries the load again.
    g_api = loaded.release();
    KLOG_INFO("Vision: loaded the image plug-in from {}", file.string());
}

std::optional<Video> Video::open(const std::filesystem::path& file) {
    KesmiraVisionVideo* handle = api().video_open(file.c_str());
    if (handle == nullptr) return std::nullopt;
    return Video(handle);
}

Video::Video(Video&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

Video& Video::operator=(Video&& other) noexcept {
    // Without this test, assigning a Video to itself would close the handle it is about to keep.
    if (this != &other) {
        if (handle_ != nullptr) g_api->video_close(handle_);
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

Video::~Video() {
    if (handle_ != nullptr) g_api->video_close(handle_);
}

// Needs a live handle; a moved-from Video may only be assigned to or destroyed.
double Video::frames_per_second() const { return g_api->video_fps(handle_); }
double Video::frame_count() const { return g_api->video_frame_count(handle_); }

bool Video::write_frame_at(double time_s, const std::filesystem::path& jpeg, int quality) {
    char error[512] = {0};
    const int rc = g_api->video_write_frame(handle_, time_s, jpeg.c_str(), quality, error, sizeof error);
    if (rc < 0) throw std::runtime_error("cannot write " + jpeg.string() + ": " + error_text(error));
    // Here rc is 1 or 0: zero means no frame at that time, an ordinary answer near the end of a
    // video and not an error.
    return rc > 0;
}

double change_ratio(ImageView previous, ImageView current) {
    const double ratio = api().change_ratio(previous.bgr, previous.width, previous.height, current.bgr,
                                            current.width, current.height);
    if (ratio < 0.0) throw std::runtime_error("the screen images cannot be compared");
    return ratio;
}

void write_jpeg(ImageView image, const std::filesystem::path& jpeg, int quality) {
    char error[512] = {0};
    if (api().write_jpeg(image.bgr, image.width, image.height, jpeg.c_str(), quality, error, sizeof error) < 0) {
        throw std::runtime_error("cannot write " + jpeg.string() + ": " + error_text(error));
    }
}

}  // namespace kesmira::vision
