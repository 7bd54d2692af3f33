#pragma once
// What the desktop's sound server (PulseAudio, or PipeWire speaking its protocol) says about
// itself, for diagnostics. Thread-safe; blocks up to ~3 s.
#include <string>

namespace kesmira::platform {

struct AudioServerReport {
    bool reachable = false;
    std::string server_name;     // "pulseaudio", "PulseAudio (on PipeWire 1.0)" …
    std::string default_sink;    // its monitor is what the computer plays
    std::string default_source;  // the microphone
    std::string problem;         // why it is not reachable
};

AudioServerReport query_audio_server();

}  // namespace kesmira::platform
