/*
 * Captures the default output's monitor and splits each block two ways: unchanged to the optional
 * MP3 encoder, and converted to the base class for chunking. start() launches run(), which holds
 * the stream and the encoder as locals on the capture thread. A read that throws goes to
 * reconnect(), which is given one callback to reopen the device and one to fill the gap with
 * silence. Stops, failed reconnects and errors share the cleanup at the end of run().
 */
#include "capture/sound_card_recorder.h"

#include <cmath>

#include "capture/audio_convert.h"
#include "capture/mp3_encoder.h"
#include "core/logging.h"
#include "platform/audio_input.h"

namespace kesmira::capture {

SoundCardRecorder::SoundCardRecorder(std::filesystem::path output_dir, int segment_time, int overlap, std::string source,
                                     std::filesystem::path mp3_path)
    : BaseRecorder(std::move(output_dir), segment_time, overlap, std::move(source)), mp3_path_(std::move(mp3_path)) {}

// Joins while mp3_path_ still exists, since run() reads it on the capture thread.
SoundCardRecorder::~SoundCardRecorder() { join_capture(); }

void SoundCardRecorder::start() {
    if (is_recording_) return;
    KLOG_INFO("SoundCardRecorder started (source={}, mp3={})", source(), mp3_path_.string());
    // Set before the launch, so the new thread finds the flags ready and its own final clearing of
    // is_recording_ is not overwritten.
    is_recording_ = true;
    stop_event_ = false;
    launch("SoundCardRecorderThread", [this] { run(); });
}

void SoundCardRecorder::run() {
    Mp3SideEncoder encoder;
    std::unique_ptr<platform::AudioInput> input;
    try {
        const auto devices = query_devices_or_report();
        if (!devices.speakers || !devices.speakers_monitor) {
            KLOG_ERROR("SoundCardRecorder: No loopback device found.");
            report_open_failed(
                "cannot record: the sound server has no output device to record from "
                "(`kesmira devices` lists what it has)");
            is_recording_ = false;
        } else {
            KLOG_INFO("SoundCardRecorder: Default speaker: {}", devices.speakers->description);
            const auto& monitor = *devices.speakers_monitor;
            KLOG_INFO("SoundCardRecorder: Capturing from [{}]", monitor.name);
            const int rate = monitor.rate_hz;
            const int channels = monitor.channels;
            if (rate != CHUNK_RATE_HZ) KLOG_INFO("SoundCardRecorder: Resampling from {} Hz to 16000 Hz", rate);
            // A tenth of a second: 4800 frames at 48000 Hz.
            const int block_frames = rate / 10;
            // The encoder gets the device's rate and channel count because it is fed the blocks as
            // read. If opening the input then throws, finish() below still closes it.
            if (!mp3_path_.empty())
                encoder.start(mp3_path_, rate, channels, "SoundCardRecorder", mp3_failure_handler());
            input = platform::AudioInput::open(monitor.name, rate, channels, block_frames, "Kesmira system audio");
            BlockConverter converter(rate, channels, static_cast<size_t>(block_frames));
            std::vector<std::int16_t> block;
            // A server that comes back may name its devices anew: the default output's monitor
            // then, read in the format this recording began with (the server converts).
            auto reopen = [&] {
                input.reset();
                const auto now = platform::query_audio_devices();
                const std::string name = now.speakers_monitor ? now.speakers_monitor->name : monitor.name;
                input = platform::AudioInput::open(name, rate, channels, block_frames, "Kesmira system audio");
                // Fills block for the pass that reconnected, which goes on to write and deliver it
                // without another read.
                input->read(block);
            };
            auto fill_gap = [&](double seconds) {
                // The MP3's silence is in the device's format, unlike the mono 16 kHz chunks; both
                // cover the same seconds.
                if (encoder.running()) write_silence(encoder, seconds, rate, channels);
                deliver_silence(seconds);
            };
            // Capture begins where the first block's audio began: a server can take a while to send it.
            input->read(block);
            begin_capture(static_cast<double>(block_frames) / rate);
            for (bool first = true; is_recording_ && !stop_event_; first = false) {
                try {
                    // The first block was read before the loop, so the first pass must not replace
                    // it.
                    if (!first) input->read(block);
                } catch (const std::exception& e) {
                    // When reconnecting fails, the loop ends and the buffered audio still goes out
                    // through push_final().
                    if (!reconnect(e.what(), reopen, static_cast<double>(block_frames) / rate, fill_gap)) break;
                }
                if (encoder.running()) encoder.write(block);
                deliver(converter.convert(block));
            }
            KLOG_INFO("SoundCardRecorder: Stop signal received. Flushing remaining buffer...");
            push_final();
        }
    } catch (const std::exception& e) {
        KLOG_ERROR("SoundCardRecorder crash: {}", e.what());
        report_open_failed(std::string("cannot record what the computer plays: ") + e.what());
    }
    // Reached on each path, so a later start() is not turned away by a stale flag.
    is_recording_ = false;
    // Closes the device before the possible 2 s wait for ffmpeg.
    input.reset();
    encoder.finish();
    set_level(0.0f);
    KLOG_INFO("SoundCardRecorder loop finished.");
}

}  // namespace kesmira::capture
