/*
 * Captures the default microphone on a thread of its own and feeds each block to an optional MP3
 * encoder and to the base class's chunk buffer. The first block is read before capture is declared
 * begun; a failed read later goes through the base class's reconnect, which uses the two lambdas
 * defined here. Normal and failed runs leave through the same closing steps.
 */
#include "capture/audio_recorder.h"

#include "capture/audio_convert.h"
#include "capture/mp3_encoder.h"
#include "core/logging.h"
#include "platform/audio_input.h"

namespace kesmira::capture {

AudioRecorder::AudioRecorder(std::filesystem::path output_dir, int segment_time, int overlap, std::string source,
                             std::filesystem::path mp3_path)
    : BaseRecorder(std::move(output_dir), segment_time, overlap, std::move(source)), mp3_path_(std::move(mp3_path)) {
    // Takes the member, since the parameter has been moved from by now.
    create_mp3_folder(mp3_path_);
}

// The thread uses mp3_path_ and the virtual class_name(), so it must end before this part of the
// object is destroyed; joining in the base destructor would be too late.
AudioRecorder::~AudioRecorder() { join_capture(); }

void AudioRecorder::start() {
    if (is_recording_) return;
    // Both flags are set before the launch because the read loop tests them and would otherwise
    // end at once.
    is_recording_ = true;
    stop_event_ = false;
    KLOG_INFO("AudioRecorder started (source={})", source());
    launch("AudioRecorderThread", [this] { run(); });
}

void AudioRecorder::run() {
    constexpr int FRAMES = 1024;
    Mp3SideEncoder encoder;
    std::unique_ptr<platform::AudioInput> input;
    try {
        const auto devices = query_devices_or_report();
        if (!devices.microphone) throw std::runtime_error("the sound server has no microphone (no default input)");
        KLOG_INFO("Recording started on device: {}", devices.microphone->description);
        input = platform::AudioInput::open(devices.microphone->name, CHUNK_RATE_HZ, 1, FRAMES, "Kesmira microphone");
        if (!mp3_path_.empty()) encoder.start(mp3_path_, CHUNK_RATE_HZ, 1, "AudioRecorder", mp3_failure_handler());
        std::vector<std::int16_t> block;
        auto reopen = [&] {
            input.reset();
            const auto now = platform::query_audio_devices();
            if (!now.microphone) throw std::runtime_error("the sound server has no microphone (no default input)");
            input = platform::AudioInput::open(now.microphone->name, CHUNK_RATE_HZ, 1, FRAMES, "Kesmira microphone");
            // Reads into the same block the loop uses, so after a successful reconnect the loop
            // goes on to encode and deliver it without another read.
            input->read(block);
        };
        auto fill_gap = [&](double seconds) {
            if (encoder.running()) write_silence(encoder, seconds, CHUNK_RATE_HZ, 1);
            deliver_silence(seconds);
        };
        // Capture begins where the first block's audio began: a server can take a while to send it.
        input->read(block);
        // One block is 1024 / 16000 = 0.064 s long, so capture began that much before now.
        begin_capture(static_cast<double>(FRAMES) / CHUNK_RATE_HZ);
        for (bool first = true; is_recording_ && !stop_event_; first = false) {
            try {
                if (!first) input->read(block);
            } catch (const std::exception& e) {
                if (!reconnect(e.what(), reopen, static_cast<double>(FRAMES) / CHUNK_RATE_HZ, fill_gap)) break;
            }
            if (encoder.running()) encoder.write(block);
            deliver(downmix_to_mono(block.data(), block.size(), 1));
        }
    } catch (const std::exception& e) {
        KLOG_ERROR("Recording crash: {}", e.what());
        // Has no effect once the device has opened, or when the device query has already reported
        // a more precise reason.
        report_open_failed(std::string("cannot record from the microphone: ") + e.what());
    }
    is_recording_ = false;
    // After a normal end and after a crash alike, what was heard goes out.
    push_final();
    input.reset();
    encoder.finish();
    set_level(0.0f);
}

}  // namespace kesmira::capture
