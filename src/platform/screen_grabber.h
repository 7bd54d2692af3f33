#pragma once
// The whole desktop (all monitors as one image) as 8-bit BGR pixels. An object is used by one
// thread. On a session without an X11 display (Wayland only, or none) open() says why not.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kesmira::platform {

struct ScreenImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bgr;  // rows top to bottom, 3 bytes per pixel
};

class ScreenGrabber {
public:
    // Nothing when the screen cannot be grabbed here; `why` then says why.
    static std::unique_ptr<ScreenGrabber> open(std::string* why = nullptr);
    virtual ~ScreenGrabber() = default;
    // Throws std::runtime_error when the grab fails.
    virtual void grab(ScreenImage& image) = 0;
};

}  // namespace kesmira::platform
