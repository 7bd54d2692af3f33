/*
 * Runs ffmpeg as a child process and feeds it samples through its standard input, so that a
 * failing encoder does not end the recording. The state hangs on process_: start() sets it,
 * finish() or a failed write() clears it, and both do nothing while it is null.
 */
#include "capture/mp3_encoder.h"

#include <algorithm>
#include <cmath>

#include "core/logging.h"

namespace kesmira::capture {

// A bare file name has no parent folder, so there is nothing to create.
void create_mp3_folder(const std::filesystem::path& mp3_path) {
    if (mp3_path.empty() || !mp3_path.has_parent_path()) return;
    std::error_code ec;
    std::filesystem::create_directories(mp3_path.parent_path(), ec);
    if (ec) KLOG_ERROR("Failed to create directory for MP3: {}", ec.message());
}

std::vector<std::string> Mp3SideEncoder::arguments(const std::filesystem::path& mp3_path, int rate_hz, int channels) {
    // Options before -i describe the raw input and those after it the MP3, which is why -ac
    // appears twice: stereo input still gives a mono file.
    return {"ffmpeg", "-y",  "-f", "s16le", "-ar", std::to_string(rate_hz), "-ac", std::to_string(channels), "-i",
            "pipe:0", "-ac", "1",  "-ab",   "64k", "-flush_packets",        "1",   mp3_path.string()};
}

bool Mp3SideEncoder::start(const std::filesystem::path& mp3_path, int rate_hz, int channels, const std::string& owner,
                           std::function<void(const std::string& reason)> on_failure) {
    owner_ = owner;
    on_failure_ = std::move(on_failure);
    std::string error;
    process_ = platform::ChildProcess::start(arguments(mp3_path, rate_hz, channels), {.pipe_stdin = true}, &error);
    if (!process_) {
        KLOG_WARNING("{}: FFmpeg not found. MP3 recording will be skipped, but transcription will continue. ({})", owner,
                     error);
        return false;
    }
    KLOG_INFO("{}: FFmpeg MP3 encoder initialized.", owner);
    return true;
}

bool Mp3SideEncoder::write(const std::vector<std::int16_t>& samples) {
    if (!process_) return false;
    std::string error;
    // The pipe takes bytes, two per sample: 1600 samples are 3200 bytes.
    if (process_->write_stdin(std::string_view(reinterpret_cast<const char*>(samples.data()), samples.size() * 2), &error)) {
        return true;
    }
    KLOG_WARNING("{}: FFmpeg MP3 pipe broke ({}). MP3 saving is aborted, but transcription continues.", owner_, error);
    process_->close_stdin();
    process_->wait_for(std::chrono::seconds(2));
    // Dropped before the callback runs, so running() is already false there and the failure is
    // reported once.
    process_.reset();
    if (on_failure_) on_failure_(error);
    return false;
}

void Mp3SideEncoder::finish() {
    if (!process_) return;
    process_->close_stdin();
    if (!process_->wait_for(std::chrono::seconds(2))) {
        KLOG_ERROR("{}: FFmpeg cleanup failed: the encoder did not finish within 2 s", owner_);
    }
    process_.reset();  // a process still running is killed here
    KLOG_INFO("{}: FFmpeg MP3 encoder terminated.", owner_);
}

// Harmless after an explicit finish(), which has left process_ null.
Mp3SideEncoder::~Mp3SideEncoder() { finish(); }

void write_silence(Mp3SideEncoder& encoder, double seconds, int rate_hz, int channels) {
    auto frames = static_cast<std::int64_t>(std::llround(seconds * rate_hz));
    // A tenth of a second per block: at 48000 Hz, 0.25 s is 12000 frames, written as 4800, 4800
    // and 2400. The minimum of 1 keeps the loop advancing at rates below 10 Hz.
    const std::int64_t step = std::max(1, rate_hz / 10);
    const std::vector<std::int16_t> block(static_cast<size_t>(step * channels), 0);
    // A write that fails drops the encoder, and running() then ends the loop early.
    while (frames > 0 && encoder.running()) {
        if (frames >= step) {
            encoder.write(block);
        } else {
            encoder.write(std::vector<std::int16_t>(static_cast<size_t>(frames * channels), 0));
        }
        frames -= step;
    }
}

}  // namespace kesmira::capture
