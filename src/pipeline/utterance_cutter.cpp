/*
 * Turns windows with a speech decision into back-to-back spans by keeping one pending stretch:
 * buffer_ holds the samples from pending_start_ to position_, windows_ the levels that overlap
 * them. push_window appends a window and then acts by state: outside an utterance it gathers a
 * speech candidate and lets old silence go, inside one it looks for a pause or the length limit.
 * Both emit methods take their span from the front and move pending_start_ through drop_before, so
 * the next span starts where the last ended. finish comes last and empties the rest.
 */
#include "pipeline/utterance_cutter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kesmira::pipeline {

double Utterance::seconds() const {
    return static_cast<double>(end_sample - start_sample) / UtteranceCutter::SAMPLE_RATE_HZ;
}

// Detected samples over the whole length, padding included: 7680 of 16000 give 0.48. An empty
// utterance gives 0 instead of dividing by zero.
double Utterance::speech_share() const {
    const auto length = end_sample - start_sample;
    return length > 0 ? static_cast<double>(detected_samples) / static_cast<double>(length) : 0.0;
}

UtteranceCutter::UtteranceCutter(Callbacks callbacks, CutterSettings settings, std::int64_t first_sample)
    : callbacks_(std::move(callbacks)), settings_(settings), pending_start_(first_sample), position_(first_sample) {}

// Rounds to the nearest sample, so a product just under a whole number does not lose one: 0.35 s
// is 5600.
std::int64_t UtteranceCutter::samples_of(double seconds) const {
    return static_cast<std::int64_t>(std::llround(seconds * SAMPLE_RATE_HZ));
}

void UtteranceCutter::push_window(const float* samples, size_t count, bool speech, bool detected) {
    if (count == 0) return;
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    const auto n = static_cast<std::int64_t>(count);
    windows_.push_back({position_, n, static_cast<float>(std::sqrt(sum / static_cast<double>(count))), detected});
    buffer_.insert(buffer_.end(), samples, samples + count);
    const std::int64_t window_start = position_;
    position_ += n;

    if (!in_utterance_) {
        if (speech) {
            if (!candidate_start_) {
                candidate_start_ = window_start;
                candidate_speech_ = 0;
            }
            candidate_speech_ += n;
            silence_run_ = 0;
            // Only speech counts, and pauses shorter than end_silence_s do not reset it. At 0.25 s
            // (4000 samples) the eighth window of 512 gets there with 4096.
            if (candidate_speech_ >= samples_of(settings_.min_speech_s)) {
                const std::int64_t start =
                    std::max(pending_start_, *candidate_start_ - samples_of(settings_.pad_before_s));
                emit_non_speech(start);
                in_utterance_ = true;
                utterance_id_ = next_id_++;
                first_speech_ = *candidate_start_;
                last_speech_end_ = position_;
                candidate_start_.reset();
            }
        } else if (candidate_start_) {
            silence_run_ += n;
            if (silence_run_ >= samples_of(settings_.end_silence_s)) candidate_start_.reset();  // too brief
        }
        // Silence is handed out as it comes, all but the padding a coming utterance may take.
        if (!in_utterance_ && !candidate_start_ &&
            position_ - pending_start_ > samples_of(settings_.pad_before_s) + SAMPLE_RATE_HZ) {
            // With the defaults this waits for more than 20000 pending samples: at 40 windows
            // (20480) it hands out 16480 and keeps 4000. The extra second makes the pieces large
            // instead of one per window.
            emit_non_speech(position_ - samples_of(settings_.pad_before_s));
        }
        return;
    }

    if (speech) {
        last_speech_end_ = position_;
        silence_run_ = 0;
    } else {
        silence_run_ += n;
    }
    const bool long_running = position_ - pending_start_ >= samples_of(settings_.long_utterance_s);
    if (silence_run_ >= samples_of(long_running ? std::min(settings_.long_end_silence_s, settings_.end_silence_s)
                                                : settings_.end_silence_s)) {
        // Measured from first to last speech, pauses between included. Speech that comes during
        // the wait resets silence_run_, and the same utterance simply goes on.
        const bool short_speech = last_speech_end_ - first_speech_ < samples_of(settings_.short_speech_s);
        // A short utterance waits for more speech, to join it.
        if (!short_speech || silence_run_ >= samples_of(settings_.merge_gap_s)) {
            std::int64_t end = std::min(position_, last_speech_end_ + samples_of(settings_.pad_after_s));
            // A breath is too short for the padding: the detector hears the next word late, so the
            // cut goes to the quietest point of the breath rather than past it.
            if (silence_run_ < samples_of(settings_.end_silence_s)) {
                // Reached when a long utterance ends on the shorter pause. The search covers just
                // the current silence, so the cut cannot fall into the speech before it.
                end = std::min(end, quietest_point(position_ - silence_run_, position_));
            }
            emit_utterance(end, false);
            in_utterance_ = false;
            silence_run_ = 0;
        }
        return;
    }
    if (position_ - pending_start_ >= samples_of(settings_.max_utterance_s)) {
        // The first bound keeps a piece from being cut in its first half. From 0 with defaults,
        // the limit is met at 80384 samples; the search starts at 40000, not at 32384.
        const std::int64_t from = std::max(pending_start_ + samples_of(settings_.max_utterance_s / 2),
                                           position_ - samples_of(settings_.cut_search_s));
        const std::int64_t cut = quietest_point(from, position_);
        emit_utterance(cut, true);
        utterance_id_ = next_id_++;
        first_speech_ = cut;
        // The cut can lie in silence after the last speech; without the maximum, the new
        // utterance's speech would end before it begins.
        last_speech_end_ = std::max(last_speech_end_, cut);
    }
}

std::int64_t UtteranceCutter::quietest_point(std::int64_t from, std::int64_t to) const {
    // The quietest short stretch (a window with its neighbours), so a cut falls between words
    // where there is such a place.
    std::int64_t best = to;
    double best_level = std::numeric_limits<double>::max();
    for (size_t i = 0; i < windows_.size(); ++i) {
        const auto& w = windows_[i];
        // Only windows wholly inside the range can be chosen, though a neighbour outside it still
        // counts in the average. If none fits, the result is the end of the range.
        if (w.start < from || w.start + w.count > to) continue;
        double level = w.rms;
        int counted = 1;
        if (i > 0) {
            level += windows_[i - 1].rms;
            ++counted;
        }
        if (i + 1 < windows_.size()) {
            level += windows_[i + 1].rms;
            ++counted;
        }
        level /= counted;
        if (level <= best_level) {  // the latest of equals: pieces as long as allowed
            best_level = level;
            best = w.start + w.count / 2;
        }
    }
    return best;
}

void UtteranceCutter::emit_non_speech(std::int64_t end) {
    end = std::min(end, position_);
    if (end <= pending_start_) return;
    const std::int64_t start = pending_start_;
    // Moved on before the callback, so one that asks the cutter finds this span already gone.
    drop_before(end);
    if (callbacks_.on_non_speech) callbacks_.on_non_speech(start, end);
}

void UtteranceCutter::emit_utterance(std::int64_t end, bool at_limit) {
    end = std::clamp(end, pending_start_, position_);
    if (end <= pending_start_) return;
    Utterance utterance;
    utterance.id = utterance_id_;
    utterance.start_sample = pending_start_;
    utterance.end_sample = end;
    utterance.cut_at_limit = at_limit;
    utterance.samples.assign(buffer_.begin(), buffer_.begin() + (end - pending_start_));
    for (const auto& w : windows_) {
        if (!w.detected) continue;
        // A window split by a cut counts on each side by its share: one from 1000 to 1512 cut at
        // 1256 gives 256 to each utterance.
        const auto overlap = std::min(end, w.start + w.count) - std::max(pending_start_, w.start);
        if (overlap > 0) utterance.detected_samples += overlap;
    }
    drop_before(end);
    if (callbacks_.on_utterance) callbacks_.on_utterance(std::move(utterance));
}

// The sample must lie between pending_start_ and position_. A window reaching past it is kept,
// since the next span needs its remainder.
void UtteranceCutter::drop_before(std::int64_t sample) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + (sample - pending_start_));
    pending_start_ = sample;
    while (!windows_.empty() && windows_.front().start + windows_.front().count <= pending_start_) windows_.pop_front();
}

// A running utterance goes out however short its speech; a candidate that never became one goes
// out as non-speech, with any tail after the padding.
void UtteranceCutter::finish() {
    if (in_utterance_) {
        emit_utterance(std::min(position_, last_speech_end_ + samples_of(settings_.pad_after_s)), false);
        in_utterance_ = false;
    }
    candidate_start_.reset();
    silence_run_ = 0;
    emit_non_speech(position_);
}

std::optional<UtteranceCutter::Open> UtteranceCutter::open_utterance() const {
    if (!in_utterance_) return std::nullopt;
    // Copies all samples held so far, so the cost of a call grows with the running utterance.
    return Open{utterance_id_, pending_start_, buffer_};
}

double UtteranceCutter::open_seconds() const {
    return in_utterance_ ? static_cast<double>(position_ - pending_start_) / SAMPLE_RATE_HZ : 0.0;
}

}  // namespace kesmira::pipeline
