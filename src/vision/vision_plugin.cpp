/*
 * Implements the plug-in's C functions on OpenCV. A video is opened into a heap object that the
 * caller holds as an opaque handle until it closes it; still images are borrowed from the caller
 * for the length of one call. Failures in opening, decoding, comparing and encoding come back as
 * null, 0 or -1, because a C++ exception should not cross the C interface. Both JPEG functions end
 * in the same internal write_jpeg.
 */
#include "vision/vision_plugin.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>
#include <exception>

// Completed only on this side, so new and delete of the handle both happen inside the plug-in.
struct KesmiraVisionVideo {
    cv::VideoCapture capture;
};

namespace {

// Cuts the text to fit and terminates it; a null or zero-sized buffer is left alone. The "%s"
// keeps a percent sign in a message from being read as a format.
void say(char* error, size_t error_size, const char* text) {
    if (error != nullptr && error_size > 0) std::snprintf(error, error_size, "%s", text);
}

// Borrows the pixels without copying, so they must outlive the Mat. Rows are taken as packed
// without padding: a width of 320 means 960 bytes per row. OpenCV wants a mutable pointer, but the
// users here only read.
cv::Mat as_mat(const uint8_t* bgr, int width, int height) {
    return cv::Mat(height, width, CV_8UC3, const_cast<uint8_t*>(bgr));
}

// Gives 1 or -1 but not 0, which the frame function keeps for "no frame there".
int write_jpeg(const cv::Mat& image, const char* jpeg, int quality, char* error, size_t error_size) {
    try {
        if (cv::imwrite(jpeg, image, {cv::IMWRITE_JPEG_QUALITY, quality})) return 1;
        say(error, error_size, "the image library could not write it");
    } catch (const std::exception& e) {
        say(error, error_size, e.what());
    }
    return -1;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int kesmira_vision_abi(void) { return KESMIRA_VISION_ABI; }

__attribute__((visibility("default"))) KesmiraVisionVideo* kesmira_vision_video_open(const char* path) {
    // OpenCV's own chatter about codecs would otherwise go straight to the terminal.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    // Allocated before the attempt; a refused open and a thrown one both fall through to the
    // delete below.
    auto* video = new KesmiraVisionVideo;
    try {
        if (video->capture.open(path, cv::CAP_FFMPEG) && video->capture.isOpened()) return video;
    } catch (const std::exception&) {
    }
    delete video;
    return nullptr;
}

__attribute__((visibility("default"))) void kesmira_vision_video_close(KesmiraVisionVideo* video) { delete video; }

__attribute__((visibility("default"))) double kesmira_vision_video_fps(KesmiraVisionVideo* video) {
    try {
        return video->capture.get(cv::CAP_PROP_FPS);
    } catch (const std::exception&) {
        return 0.0;
    }
}

__attribute__((visibility("default"))) double kesmira_vision_video_frame_count(KesmiraVisionVideo* video) {
    try {
        return video->capture.get(cv::CAP_PROP_FRAME_COUNT);
    } catch (const std::exception&) {
        return 0.0;
    }
}

__attribute__((visibility("default"))) int kesmira_vision_video_write_frame(KesmiraVisionVideo* video, double time_s,
                                                                            const char* jpeg, int quality,
                                                                            char* error, size_t error_size) {
    cv::Mat frame;
    try {
        // OpenCV takes the position in milliseconds: 12.5 s becomes 12500.
        video->capture.set(cv::CAP_PROP_POS_MSEC, time_s * 1000.0);
        if (!video->capture.read(frame) || frame.empty()) return 0;
    } catch (const std::exception&) {
        return 0;
    }
    // Outside the try block, so a failed write is reported as -1 with its text and not as a
    // missing frame.
    return write_jpeg(frame, jpeg, quality, error, error_size);
}

__attribute__((visibility("default"))) double kesmira_vision_change_ratio(const uint8_t* a_bgr, int a_width,
                                                                          int a_height, const uint8_t* b_bgr,
                                                                          int b_width, int b_height) {
    try {
        cv::Mat a, b, difference;
        // absdiff needs equal sizes, so both images are scaled first, whatever their shapes.
        cv::resize(as_mat(a_bgr, a_width, a_height), a, cv::Size(320, 180));
        cv::resize(as_mat(b_bgr, b_width, b_height), b, cv::Size(320, 180));
        cv::absdiff(a, b, difference);
        // countNonZero takes one channel only; reshape(1) lays the three colours out as single
        // values. There are 320 × 180 × 3 = 172800 of them, so 17280 changed values give 0.1.
        const int changed = cv::countNonZero(difference.reshape(1));
        return static_cast<double>(changed) / (320.0 * 180.0 * 3.0);
    } catch (const std::exception&) {
        return -1.0;
    }
}

__attribute__((visibility("default"))) int kesmira_vision_write_jpeg(const uint8_t* bgr, int width, int height,
                                                                     const char* jpeg, int quality, char* error,
                                                                     size_t error_size) {
    return write_jpeg(as_mat(bgr, width, height), jpeg, quality, error, error_size);
}

}  // extern "C"
