/*
 * Turns blocks of interleaved 16-bit samples into mono floats at the chunk rate. A block is
 * averaged to mono first, so only one channel has to be resampled, and it then passes through a
 * Fourier resampler unless the device already runs at the chunk rate. The resampler keeps its FFTW
 * plans and work buffers between blocks and is replaced when the block length changes. Planning is
 * serialised across all resamplers by one mutex, while the transforms run without it.
 */
#include "capture/audio_convert.h"

#include <fftw3.h>

#include <complex>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace kesmira::capture {
namespace {

// FFTW's planner is not thread-safe; executing a plan is.
std::mutex& planner_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

// A stereo frame of 16384 and 0 has the mean 8192 and becomes 0.25. A channel count below 1 is
// treated as mono, which also avoids a division by zero.
std::vector<float> downmix_to_mono(const std::int16_t* interleaved, size_t frames, int channels) {
    std::vector<float> mono(frames);
    if (channels <= 1) {
        for (size_t i = 0; i < frames; ++i) mono[i] = static_cast<float>(interleaved[i] / 32768.0);
        return mono;
    }
    for (size_t i = 0; i < frames; ++i) {
        double sum = 0.0;
        for (int c = 0; c < channels; ++c) sum += interleaved[i * static_cast<size_t>(channels) + static_cast<size_t>(c)];
        mono[i] = static_cast<float>(sum / channels / 32768.0);
    }
    return mono;
}

// Multiplies before dividing so that precision is lost only once: 1024 frames at 48000 Hz give
// 16384000 / 48000 = 341. The rate must not be 0.
size_t resampled_length(size_t input_length, int rate_hz) {
    return static_cast<size_t>(static_cast<unsigned long long>(input_length) * CHUNK_RATE_HZ /
                               static_cast<unsigned long long>(rate_hz));
}

// The plans keep the addresses of these buffers, so the vectors must not be resized once the plans
// exist.
struct FourierResampler::Plans {
    std::vector<double> time_in;
    // std::complex<double> has the layout of fftw_complex.
    std::vector<std::complex<double>> spectrum_in;
    std::vector<std::complex<double>> spectrum_out;
    std::vector<double> time_out;
    fftw_plan forward = nullptr;
    fftw_plan backward = nullptr;
};

FourierResampler::FourierResampler(size_t input_length, size_t output_length)
    : n_(input_length), m_(output_length), plans_(std::make_unique<Plans>()) {
    // Also refuses blocks too short to yield a sample: 2 frames at 48000 Hz come to 0.
    if (n_ == 0 || m_ == 0) throw std::invalid_argument("a resampler needs non-empty blocks");
    plans_->time_in.resize(n_);
    // The transform of n real values has n / 2 + 1 distinct bins, for example 513 for 1024
    // samples.
    plans_->spectrum_in.resize(n_ / 2 + 1);
    plans_->spectrum_out.resize(m_ / 2 + 1);
    plans_->time_out.resize(m_);
    std::lock_guard lock(planner_mutex());
    plans_->forward = fftw_plan_dft_r2c_1d(static_cast<int>(n_), plans_->time_in.data(),
                                           reinterpret_cast<fftw_complex*>(plans_->spectrum_in.data()), FFTW_ESTIMATE);
    plans_->backward = fftw_plan_dft_c2r_1d(static_cast<int>(m_), reinterpret_cast<fftw_complex*>(plans_->spectrum_out.data()),
                                            plans_->time_out.data(), FFTW_ESTIMATE);
}

FourierResampler::~FourierResampler() {
    // Destroying a plan touches the planner's shared state, so it needs the same lock as creating
    // one.
    std::lock_guard lock(planner_mutex());
    fftw_destroy_plan(plans_->forward);
    fftw_destroy_plan(plans_->backward);
}

std::vector<float> FourierResampler::resample(const std::vector<float>& input) {
    auto& p = *plans_;
    // A short input is padded with silence, and samples beyond the planned length are ignored.
    for (size_t i = 0; i < n_; ++i) p.time_in[i] = input.size() > i ? input[i] : 0.0;
    fftw_execute(p.forward);
    // Needed on each call: the backward transform may overwrite its input, and bins above the
    // copied range must be zero when the block gets longer.
    std::fill(p.spectrum_out.begin(), p.spectrum_out.end(), std::complex<double>(0.0, 0.0));
    const size_t shared = std::min(m_, n_);
    const size_t last = shared / 2;
    for (size_t k = 0; k <= last && k < p.spectrum_in.size() && k < p.spectrum_out.size(); ++k) {
        p.spectrum_out[k] = p.spectrum_in[k];
    }
    // Going from 960 to 320 samples, bin 160 becomes the single Nyquist bin and has to stand for
    // itself and its mirror, so it is doubled. Going up, the one bin is split between two and
    // halved. An odd length such as 341 has no Nyquist bin.
    if (shared % 2 == 0 && last < p.spectrum_out.size()) {
        const double factor = m_ < n_ ? 2.0 : m_ > n_ ? 0.5 : 1.0;
        p.spectrum_out[last] *= factor;
    }
    fftw_execute(p.backward);
    // FFTW's inverse is unnormalised (× m); with the 1/n of the forward pair and the m/n gain the
    // whole factor is 1/n.
    std::vector<float> output(m_);
    const double scale = 1.0 / static_cast<double>(n_);
    for (size_t i = 0; i < m_; ++i) output[i] = static_cast<float>(p.time_out[i] * scale);
    return output;
}

// Without a resampler, convert returns the mono samples as they are.
BlockConverter::BlockConverter(int rate_hz, int channels, size_t block_frames) : rate_hz_(rate_hz), channels_(channels) {
    if (rate_hz_ != CHUNK_RATE_HZ) {
        resampler_ = std::make_unique<FourierResampler>(block_frames, resampled_length(block_frames, rate_hz_));
    }
}

std::vector<float> BlockConverter::convert(const std::vector<std::int16_t>& block) {
    // Integer division drops an incomplete last frame: 5 samples of 2 channels make 2 frames.
    const size_t frames = block.size() / static_cast<size_t>(std::max(1, channels_));
    auto mono = downmix_to_mono(block.data(), frames, channels_);
    if (!resampler_) return mono;
    // The new length is kept for later blocks, so planning is repeated only when the length
    // changes again.
    if (frames != resampler_->input_length()) {
        resampler_ = std::make_unique<FourierResampler>(frames, resampled_length(frames, rate_hz_));
    }
    return resampler_->resample(mono);
}

}  // namespace kesmira::capture
