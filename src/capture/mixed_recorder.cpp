/*
 * Captures the default output's monitor and the default microphone together and turns each pair of
 * blocks into one averaged block, which goes to the optional MP3 encoder and to the base class for
 * chunking. start() launches run() on the capture thread, and run() keeps both streams and the
 * encoder as locals, so no other method touches them. The loop ends on a stop or when reconnect()
 * gives up, and push_final() then sends what is still buffered. A missing device or an exception
 * goes through the same cleanup, after its reason has been handed to report_open_failed().
 */
#include "capture/mixed_recorder.h"

#include "capture/audio_convert.h"
#include "capture/mp3_encoder.h"
#include "core/logging.h"
#include "platform/audio_input.h"

namespace kesmira::capture {

// Halving the sum keeps two inputs within −1…1 inside that range: 0.8 and 0.6 give 0.7, where a
// plain sum would give 1.4. If either input is empty the result is empty, and run() skips that
// pair.
std::vector<float> mix_blocks(const std::vector<float>& loopback, const std::vector<float>& microphone) {
    const size_t n = std::min(loopback.size(), microphone.size());
    std::vector<float> mix(n);
    for (size_t i = 0; i < n; ++i) mix[i] = (loopback[i] + microphone[i]) * 0.5f;
    return mix;
}

// Expects samples within −1…1, which mix_blocks yields for inputs in that range: 0.5 becomes 16383
// and −1.0 becomes −32767.
std::vector<std::int16_t> to_pcm16(const std::vector<float>& mix) {
    std::vector<std::int16_t> pcm(mix.size());
    for (size_t i = 0; i < mix.size(); ++i) pcm[i] = static_cast<std::int16_t>(mix[i] * 32767.0f);
    return pcm;
}

MixedRecorder::MixedRecorder(std::filesystem::path output_dir, int segment_time, int overlap, std::string source,
                             std::filesystem::path mp3_path)
    : BaseRecorder(std::move(output_dir), segment_time, overlap, std::move(source)), mp3_path_(std::move(mp3_path)) {}

// The capture thread runs this class's run() and reads mp3_path_, so it must be joined here; by
// the time the base destructor runs, that member is gone.
MixedRecorder::~MixedRecorder() { join_capture(); }

void MixedRecorder::start() {
    if (is_recording_) return;
    KLOG_INFO("MixedRecorder started (system audio + microphone)");
    // Both flags are set before the launch because run() tests them in its loop and clears
    // is_recording_ at its end; setting them afterwards could overwrite that.
    is_recording_ = true;
    stop_event_ = false;
    launch("MixedRecorderThread", [this] { run(); });
}

void MixedRecorder::run() {
    // Declared outside the try so that the cleanup after the catch reaches them on each path.
    Mp3SideEncoder encoder;
    std::unique_ptr<platform::AudioInput> loopback;
    std::unique_ptr<platform::AudioInput> microphone;
    try {
        const auto devices = query_devices_or_report();
        if (!devices.speakers || !devices.speakers_monitor) {
            KLOG_ERROR("MixedRecorder: No loopback device found.");
            report_open_failed(
                "cannot record: the sound server has no output device to record from "
                "(`kesmira devices` lists what it has)");
        } else {
            KLOG_INFO("MixedRecorder: Default speaker: {}", devices.speakers->description);
            const auto& monitor = *devices.speakers_monitor;
            KLOG_INFO("MixedRecorder: Loopback device [{}] {} Hz, {} channels", monitor.name, monitor.rate_hz, monitor.channels);
            // A twentieth of a second: 2400 frames at 48000 Hz.
            const int loop_frames = monitor.rate_hz / 20;
            loopback = platform::AudioInput::open(monitor.name, monitor.rate_hz, monitor.channels, loop_frames,
                                                  "Kesmira system audio");
            if (!devices.microphone) {
                KLOG_ERROR("MixedRecorder: No default input device found.");
                report_open_failed(
                    "cannot record: the sound server has no microphone (no default input; "
                    "`kesmira devices` lists what it has)");
            } else {
                const auto& mic = *devices.microphone;
                // A microphone that reports no rate is opened at 16000 Hz; its channel count is
                // brought into 1…2, so 0 becomes 1 and 6 becomes 2.
                const int mic_rate = mic.rate_hz > 0 ? mic.rate_hz : 16000;
                const int mic_channels = std::min(2, mic.channels > 0 ? mic.channels : 1);
                KLOG_INFO("MixedRecorder: Mic device [{}] {} Hz, {} channels", mic.name, mic_rate, mic_channels);
                const int mic_frames = mic_rate / 20;
                microphone = platform::AudioInput::open(mic.name, mic_rate, mic_channels, mic_frames, "Kesmira microphone");
                // Started once both streams are open, so a failed open leaves no encoder behind.
                // The result is not needed: the loop asks running() before each write.
                if (!mp3_path_.empty())
                    encoder.start(mp3_path_, CHUNK_RATE_HZ, 1, "MixedRecorder", mp3_failure_handler());
                BlockConverter loop_converter(monitor.rate_hz, monitor.channels, static_cast<size_t>(loop_frames));
                BlockConverter mic_converter(mic_rate, mic_channels, static_cast<size_t>(mic_frames));
                std::vector<std::int16_t> loop_block, mic_block;
                // Both streams end with their server: both are opened again, in their first format.
                auto reopen = [&] {
                    // Both old streams are closed before the devices are queried and opened anew.
                    loopback.reset();
                    microphone.reset();
                    const auto now = platform::query_audio_devices();
                    // If the server lists no such device now, the earlier name is tried. Rate,
                    // channels and block size stay as they were because the converters were built
                    // for them.
                    loopback = platform::AudioInput::open(now.speakers_monitor ? now.speakers_monitor->name : monitor.name,
                                                          monitor.rate_hz, monitor.channels, loop_frames,
                                                          "Kesmira system audio");
                    microphone = platform::AudioInput::open(now.microphone ? now.microphone->name : mic.name, mic_rate,
                                                            mic_channels, mic_frames, "Kesmira microphone");
                    // After a successful reconnect the loop goes straight on to mixing, so the
                    // first new blocks have to be read here.
                    loopback->read(loop_block);
                    microphone->read(mic_block);
                };
                // The same length of silence goes to the MP3 and to the chunks, which keeps the
                // two aligned.
                auto fill_gap = [&](double seconds) {
                    if (encoder.running()) write_silence(encoder, seconds, CHUNK_RATE_HZ, 1);
                    deliver_silence(seconds);
                };
                // Capture begins where the first blocks' audio began.
                loopback->read(loop_block);
                microphone->read(mic_block);
                // One block per stream has already been read, so the length of a block is passed
                // along: 2400 frames at 48000 Hz are 0.05 s.
                begin_capture(static_cast<double>(loop_frames) / monitor.rate_hz);
                // The first pass uses the blocks read above; reading again would lose the opening
                // 50 ms.
                for (bool first = true; is_recording_ && !stop_event_; first = false) {
                    try {
                        if (!first) {
                            loopback->read(loop_block);
                            microphone->read(mic_block);
                        }
                    } catch (const std::exception& e) {
                        if (!reconnect(e.what(), reopen, static_cast<double>(loop_frames) / monitor.rate_hz, fill_gap)) {
                            break;
                        }
                    }
                    auto mix = mix_blocks(loop_converter.convert(loop_block), mic_converter.convert(mic_block));
                    if (mix.empty()) continue;
                    // The MP3 is written first because deliver() takes the samples by move.
                    if (encoder.running()) encoder.write(to_pcm16(mix));
                    deliver(std::move(mix));
                }
                KLOG_INFO("MixedRecorder: Flushing remaining buffer...");
                push_final();
            }
        }
    } catch (const std::exception& e) {
        KLOG_ERROR("MixedRecorder crash: {}", e.what());
        report_open_failed(std::string("cannot record: ") + e.what());
    }
    is_recording_ = false;
    // The devices are released before finish(), which can wait up to 2 s for ffmpeg.
    loopback.reset();
    microphone.reset();
    encoder.finish();
    set_level(0.0f);
    KLOG_INFO("MixedRecorder loop finished.");
}

}  // namespace kesmira::capture
