#pragma once
// Turning device blocks into the chunk format: mono 32-bit float at 16 kHz, full scale ±1.0.
// Pure functions, and a resampler object per block size (one per capture thread).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kesmira::capture {

inline constexpr int CHUNK_RATE_HZ = 16000;

// The mean of each frame's channels, computed in double precision, scaled by 1/32768.
std::vector<float> downmix_to_mono(const std::int16_t* interleaved, size_t frames, int channels);

// Samples a block of `input_length` at `rate_hz` becomes: input_length × 16000 ÷ rate, fraction dropped.
size_t resampled_length(size_t input_length, int rate_hz);

// Resamples one block by itself, with nothing carried from block to block, by the Fourier
// method: the real spectrum cut or padded to the new length (the Nyquist bin of an even cut
// doubled or halved), transformed back and scaled by m ÷ n. Not thread-safe per object.
class FourierResampler {
public:
    FourierResampler(size_t input_length, size_t output_length);
    ~FourierResampler();
    FourierResampler(const FourierResampler&) = delete;
    FourierResampler& operator=(const FourierResampler&) = delete;
    size_t input_length() const { return n_; }
    size_t output_length() const { return m_; }
    // `input` must hold input_length() samples.
    std::vector<float> resample(const std::vector<float>& input);

private:
    struct Plans;
    size_t n_, m_;
    std::unique_ptr<Plans> plans_;
};

// Converts device blocks of a fixed format to chunk samples: down-mix, scale, resample.
class BlockConverter {
public:
    BlockConverter(int rate_hz, int channels, size_t block_frames);
    std::vector<float> convert(const std::vector<std::int16_t>& block);

private:
    int rate_hz_;
    int channels_;
    std::unique_ptr<FourierResampler> resampler_;
};

}  // namespace kesmira::capture
