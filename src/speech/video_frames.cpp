/*
 * Opens a video through OpenCV's FFmpeg backend and saves single frames as JPEG files. A reader
 * exists only once open has succeeded, and its one capture is shared by all later calls, each
 * write moving its position. Failing to read gives an empty or false result, while failing to
 * write the image throws.
 */
#include "speech/video_frames.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <stdexcept>

namespace kesmira::speech {

// Defined here so that OpenCV types stay out of the header.
struct VideoFrameReader::State {
    cv::VideoCapture capture;
};

// A moved-from reader has a null state_, so it may only be destroyed or assigned to.
VideoFrameReader::VideoFrameReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
VideoFrameReader::VideoFrameReader(VideoFrameReader&&) noexcept = default;
VideoFrameReader& VideoFrameReader::operator=(VideoFrameReader&&) noexcept = default;
// Defaulted here and not in the header, because unique_ptr needs the complete State to delete it.
VideoFrameReader::~VideoFrameReader() = default;

// The log level set here is global to OpenCV, so it stays silent for the rest of the process, not
// just for this reader.
std::optional<VideoFrameReader> VideoFrameReader::open(const std::filesystem::path& video) {
    // OpenCV's own chatter about codecs would otherwise go straight to the terminal.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    auto state = std::make_unique<State>();
    try {
        if (!state->capture.open(video.string(), cv::CAP_FFMPEG) || !state->capture.isOpened()) return std::nullopt;
    } catch (const cv::Exception&) {
        return std::nullopt;
    }
    return VideoFrameReader(std::move(state));
}

double VideoFrameReader::frames_per_second() const { return state_->capture.get(cv::CAP_PROP_FPS); }
double VideoFrameReader::frame_count() const { return state_->capture.get(cv::CAP_PROP_FRAME_COUNT); }

bool VideoFrameReader::write_frame_at(double time_s, const std::filesystem::path& jpeg, int quality) {
    cv::Mat frame;
    try {
        // OpenCV takes the position in milliseconds: 2.5 s becomes 2500.
        state_->capture.set(cv::CAP_PROP_POS_MSEC, time_s * 1000.0);
        if (!state_->capture.read(frame) || frame.empty()) return false;
    } catch (const cv::Exception&) {
        return false;
    }
    bool written = false;
    try {
        written = cv::imwrite(jpeg.string(), frame, {cv::IMWRITE_JPEG_QUALITY, quality});
    } catch (const cv::Exception& e) {
        throw std::runtime_error("cannot write " + jpeg.string() + ": " + e.what());
    }
    // imwrite can fail by throwing or by returning false; both reach the caller as
    // std::runtime_error.
    if (!written) throw std::runtime_error("cannot write " + jpeg.string());
    return true;
}

}  // namespace kesmira::speech
