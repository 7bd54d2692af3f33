#pragma once
// Cuts a live stream of 16 kHz samples into utterances at the speaker's pauses. It is fed the
// stream window by window, each with a speech decision, and hands out, in order, spans that cover
// the stream without gap or overlap: each one an utterance (with its samples) or a stretch without
// speech. Every sample fed belongs to exactly one span.
//
// Rules: an utterance begins once speech has lasted `min_speech_s`, padded by `pad_before_s`; it
// ends `end_silence_s` into a pause, padded by `pad_after_s`; once it has run `long_utterance_s`, a
// shorter pause of `long_end_silence_s` ends it. One whose speech is shorter than
// `short_speech_s` waits `merge_gap_s` for more speech and, when it comes, becomes the start of
// the next. One that reaches `max_utterance_s` is cut at the quietest point of its last
// `cut_search_s`, and the rest goes on as a new utterance. Silence is handed out in pieces, so what
// is held never grows with the stream.
//
// Not thread-safe: one thread feeds it; the callbacks run on that thread.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace kesmira::pipeline {

// Why these values: a pause of 0.35 s ends most spoken sentences and few words (Japanese and
// English speech keep their inner gaps under about 0.3 s); 0.25 s of speech is the shortest word
// worth a decode; the padding keeps the onset of the first word and the tail of the last, which the
// detector cuts close; in fluent speech the breath between sentences is shorter than a pause, so
// past 4 s a breath of 0.15 s ends the utterance and its text follows within seconds instead of at
// the length limit; 5 s bounds how long text waits in speech without any breath (at 8 s and 6 s the
// slowest text came 6-7 s after its sentence) while still leaving Whisper a clause or two, and the
// text decoded before each utterance is its context; a lone "はい" waits a second to join what
// follows, so it is decoded with context instead of alone (where Whisper likes to invent).
struct CutterSettings {
    double end_silence_s = 0.35;
    double min_speech_s = 0.25;
    double pad_before_s = 0.25;
    double pad_after_s = 0.15;
    double long_utterance_s = 4.0;
    double long_end_silence_s = 0.15;
    double max_utterance_s = 5.0;
    double cut_search_s = 3.0;
    double short_speech_s = 0.8;
    double merge_gap_s = 1.0;
};

struct Utterance {
    std::int64_t id = 0;            // 1, 2, … in stream order
    std::int64_t start_sample = 0;  // on the stream's own time line, half-open
    std::int64_t end_sample = 0;
    std::vector<float> samples;
    std::int64_t detected_samples = 0;  // windows the detector itself called speech
    bool cut_at_limit = false;          // ended by the length limit, not by a pause
    double seconds() const;
    double speech_share() const;
};

class UtteranceCutter {
public:
    static constexpr int SAMPLE_RATE_HZ = 16000;

    struct Callbacks {
        std::function<void(Utterance&&)> on_utterance;
        std::function<void(std::int64_t start_sample, std::int64_t end_sample)> on_non_speech;
    };

    explicit UtteranceCutter(Callbacks callbacks, CutterSettings settings = {}, std::int64_t first_sample = 0);

    // The next stretch of the stream (any length; 512 samples is the detector's window).
    // `speech` decides the cutting; `detected` is the detector's own verdict (for the speech share).
    void push_window(const float* samples, size_t count, bool speech, bool detected);
    // The end of the stream: what is held is handed out.
    void finish();

    // The utterance that is running, as heard so far: its id, start and samples.
    struct Open {
        std::int64_t id = 0;
        std::int64_t start_sample = 0;
        std::vector<float> samples;
    };
    std::optional<Open> open_utterance() const;
    // Seconds of the running utterance so far (0 when none runs).
    double open_seconds() const;
    std::int64_t position() const { return position_; }
    const CutterSettings& settings() const { return settings_; }

private:
    struct Window {
        std::int64_t start = 0;
        std::int64_t count = 0;
        float rms = 0.0f;
        bool detected = false;
    };
    std::int64_t samples_of(double seconds) const;
    void emit_non_speech(std::int64_t end);
    void emit_utterance(std::int64_t end, bool at_limit);
    void drop_before(std::int64_t sample);
    std::int64_t quietest_point(std::int64_t from, std::int64_t to) const;

    Callbacks callbacks_;
    CutterSettings settings_;
    std::int64_t pending_start_;  // first sample not handed out
    std::int64_t position_;       // end of what was fed
    std::vector<float> buffer_;   // samples from pending_start_ to position_
    std::deque<Window> windows_;  // windows overlapping that stretch
    bool in_utterance_ = false;
    std::int64_t next_id_ = 1;
    std::int64_t utterance_id_ = 0;
    std::int64_t first_speech_ = 0;
    std::int64_t last_speech_end_ = 0;
    std::optional<std::int64_t> candidate_start_;  // speech heard, not yet long enough
    std::int64_t candidate_speech_ = 0;
    std::int64_t silence_run_ = 0;
};

}  // namespace kesmira::pipeline
