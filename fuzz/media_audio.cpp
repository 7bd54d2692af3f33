// The audio reader over any bytes as a media file, through its plain-WAV reader or the system's
// FFmpeg: it hands out at most the samples asked for, every one a number, and refuses with
// MediaError, never another exception.
#include <cmath>

#include "fuzz_support.h"
#include "speech/media_decoder.h"
#include "speech/whisper_engine.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesmira::fuzz::quiet_logs();
    kesmira::speech::require_media_plugin();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using kesmira::speech::MediaAudioReader;
    using kesmira::speech::MediaError;
    static const auto file = kesmira::fuzz::scratch_root() / "media";
    kesmira::fuzz::write_file(file, std::string_view(reinterpret_cast<const char*>(data), size));
    // A few kilobytes of a compressed stream may stand for minutes of sound. The seeds are short
    // and a few seconds show how a file decodes; more only slows the search.
    constexpr size_t WINDOW = 4096, ENOUGH = 16000 * 4;
    try {
        MediaAudioReader reader(file);
        std::vector<float> samples;
        while (samples.size() < ENOUGH) {
            const size_t before = samples.size();
            const size_t got = reader.read(samples, WINDOW);
            FUZZ_CHECK(got <= WINDOW);
            FUZZ_CHECK(samples.size() == before + got);
            if (got == 0) break;
        }
        for (const float s : samples) FUZZ_CHECK(std::isfinite(s));
    } catch (const MediaError&) {
    }
    // The probe opens the file a second time, which costs as much as the rest: one input in four.
    if (size % 4 != 0) return 0;
    try {
        const double seconds = kesmira::speech::probe_audio_seconds(file, 0.5);
        FUZZ_CHECK(seconds > 0.0 && seconds <= 0.5);
    } catch (const MediaError&) {
    }
    return 0;
}
