// The one wrapper of X11: the root window grabbed through shared memory (XShm), or with a plain
// XGetImage where the server has no XShm.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <stdexcept>

#include "platform/environment.h"
#include "platform/screen_grabber.h"

namespace kesmira::platform {
namespace {

// Reads the screen size once, on construction, and sizes both the shared image and the fallback
// grabs from it. A null shm_image_ selects the XGetImage path, so a failure in setup_shm just
// leaves it null. Owns the display connection.
class X11Grabber : public ScreenGrabber {
public:
    explicit X11Grabber(Display* display) : display_(display) {
        root_ = DefaultRootWindow(display_);
        XWindowAttributes attributes{};
        XGetWindowAttributes(display_, root_, &attributes);
        width_ = attributes.width;
        height_ = attributes.height;
        // setup_shm sizes its segment from width_ and height_, so they must be set first.
        if (XShmQueryExtension(display_)) setup_shm(attributes);
    }
    ~X11Grabber() override {
        if (shm_image_ != nullptr) {
            // The server is told to detach before our own mapping goes; the connection is closed
            // last because these calls need it.
            XShmDetach(display_, &shm_info_);
            XDestroyImage(shm_image_);
            shmdt(shm_info_.shmaddr);
        }
        XCloseDisplay(display_);
    }

    void grab(ScreenImage& image) override {
        XImage* picture = nullptr;
        if (shm_image_ != nullptr) {
            if (!XShmGetImage(display_, root_, shm_image_, 0, 0, AllPlanes)) throw std::runtime_error("XShmGetImage failed");
            picture = shm_image_;
        } else {
            picture = XGetImage(display_, root_, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_),
                                AllPlanes, ZPixmap);
            if (picture == nullptr) throw std::runtime_error("XGetImage failed");
        }
        convert(picture, image);
        // Only the XGetImage result belongs to this call; the shared image is reused by the next
        // grab and freed in the destructor.
        if (picture != shm_image_) XDestroyImage(picture);
    }

private:
    void setup_shm(const XWindowAttributes& attributes) {
        XImage* img = XShmCreateImage(display_, attributes.visual, static_cast<unsigned>(attributes.depth), ZPixmap,
                                      nullptr, &shm_info_, static_cast<unsigned>(width_), static_cast<unsigned>(height_));
        if (img == nullptr) return;
        // Rows may be padded, so the size comes from bytes_per_line and not from the width.
        shm_info_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
        if (shm_info_.shmid < 0) {
            XDestroyImage(img);
            return;
        }
        shm_info_.shmaddr = img->data = static_cast<char*>(shmat(shm_info_.shmid, nullptr, 0));
        shm_info_.readOnly = False;
        // shmat signals failure with -1, not null, so a null test would miss it.
        const bool attached = shm_info_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display_, &shm_info_);
        // Waits until the server has handled the attach request; only then is the segment marked
        // for removal.
        XSync(display_, False);
        shmctl(shm_info_.shmid, IPC_RMID, nullptr);  // freed once both sides detach
        if (!attached) {
            img->data = nullptr;
            XDestroyImage(img);
            return;
        }
        shm_image_ = img;
    }

    // Writes packed BGR without row padding: at width 3 an output row takes 9 bytes, while the
    // source steps by bytes_per_line.
    static void convert(XImage* picture, ScreenImage& image) {
        image.width = picture->width;
        image.height = picture->height;
        image.bgr.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3);
        auto* out = image.bgr.data();
        if (picture->bits_per_pixel == 32) {
            for (int y = 0; y < picture->height; ++y) {
                const auto* row = reinterpret_cast<const std::uint8_t*>(picture->data) +
                                  static_cast<size_t>(y) * static_cast<size_t>(picture->bytes_per_line);
                for (int x = 0; x < picture->width; ++x) {
                    *out++ = row[4 * x];      // B
                    *out++ = row[4 * x + 1];  // G
                    *out++ = row[4 * x + 2];  // R
                }
            }
            return;
        }
        // Other depths (16-bit servers): each channel through its mask.
        auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint8_t {
            // A zero mask has no lowest set bit to count and would lead to a division by zero.
            if (mask == 0) return 0;
            const int shift = __builtin_ctzl(mask);
            // Scales a channel to 0..255 by its own maximum. With the mask 0x07E0 the shift is 5
            // and the maximum 63, so a channel value of 32 gives 32 * 255 / 63 = 129.
            return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / (mask >> shift));
        };
        for (int y = 0; y < picture->height; ++y) {
            for (int x = 0; x < picture->width; ++x) {
                const unsigned long pixel = XGetPixel(picture, x, y);
                *out++ = channel(pixel, picture->blue_mask);
                *out++ = channel(pixel, picture->green_mask);
                *out++ = channel(pixel, picture->red_mask);
            }
        }
    }

    Display* display_;
    Window root_;
    int width_ = 0;
    int height_ = 0;
    // The image made by XShmCreateImage keeps a pointer to this struct, so it must stay in place
    // as long as the image.
    XShmSegmentInfo shm_info_{};
    XImage* shm_image_ = nullptr;
};

}  // namespace

// Returns null when no display can be opened, with the reason in why unless that is null.
// WAYLAND_DISPLAY only picks the message. On success the grabber takes over the display and closes
// it.
std::unique_ptr<ScreenGrabber> ScreenGrabber::open(std::string* why) {
    if (!get_env_nonempty("DISPLAY")) {
        if (why != nullptr) {
            *why = get_env_nonempty("WAYLAND_DISPLAY") ? "not available: a Wayland session without X11"
                                                       : "not available: no X11 display";
        }
        return nullptr;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        if (why != nullptr) *why = "not available: the X11 display cannot be opened";
        return nullptr;
    }
    return std::make_unique<X11Grabber>(display);
}

}  // namespace kesmira::platform
