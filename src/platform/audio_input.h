#pragma once
// Audio capture from the desktop's sound server (PulseAudio, or PipeWire speaking its protocol):
// the default output's monitor ("what the computer plays") and the default input (the
// microphone). Devices are read at their own rate and channel count as signed 16-bit frames.
// An AudioInput is used by one thread; the queries are thread-safe and block up to ~3 s.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kesmira::platform {

struct AudioDevice {
    std::string name;         // the server's name, used to open it
    std::string description;  // for people
    int rate_hz = 0;
    int channels = 0;
    bool is_monitor = false;  // a sink's monitor: what that output plays
};

struct AudioDevices {
    std::string server;                   // "pulseaudio 16.1" …
    std::optional<AudioDevice> speakers;  // the default output
    std::optional<AudioDevice> speakers_monitor;
    std::optional<AudioDevice> microphone;  // the default input
    std::vector<AudioDevice> sinks;
    std::vector<AudioDevice> sources;     // monitors included
};

// Throws std::runtime_error when no sound server answers.
AudioDevices query_audio_devices();

// How long a read waits for audio before the stream counts as stopped.
inline constexpr std::chrono::milliseconds AUDIO_STALL_TIMEOUT{2000};

class AudioInput {
public:
    // Opens `device` for reading blocks of `block_frames` frames at the given format. Throws
    // std::runtime_error saying why it cannot.
    static std::unique_ptr<AudioInput> open(const std::string& device, int rate_hz, int channels, int block_frames,
                                            const std::string& stream_name);
    virtual ~AudioInput() = default;
    // Reads exactly one block (frames × channels interleaved samples). Throws std::runtime_error when
    // the stream is gone: the server closed the connection or ended the stream, or no audio came
    // for AUDIO_STALL_TIMEOUT. The input is then dead; open a new one to go on.
    virtual void read(std::vector<std::int16_t>& block) = 0;
    virtual int rate_hz() const = 0;
    virtual int channels() const = 0;
    virtual int block_frames() const = 0;
};

}  // namespace kesmira::platform
