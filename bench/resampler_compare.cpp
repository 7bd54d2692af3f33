// How close the recorders' block-wise Fourier resampling comes to a high-quality offline resample
// of the whole recording, next to a streaming resampler (libswresample). Prints the
// signal-to-noise ratio of each against the reference, over all samples and over the samples
// next to block edges (where a block-wise method clicks), and the time per minute of audio.
//
//   resampler_compare INPUT.f32 RATE REFERENCE_16K.f32 BLOCK_MS
// INPUT: mono 32-bit float at RATE; REFERENCE: the same recording resampled offline to 16 kHz.
extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "capture/audio_convert.h"

namespace {

std::vector<float> read_f32(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<float> data;
    float v;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) data.push_back(v);
    return data;
}

// SNR in dB of `x` against `ref`, at the shift (±64 samples) that aligns them best, over the
// samples `keep` selects.
template <typename Keep>
double snr_db(const std::vector<float>& x, const std::vector<float>& ref, Keep keep, int* best_shift = nullptr) {
    double best = -1e9;
    for (int shift = -64; shift <= 64; ++shift) {
        double signal = 0, noise = 0;
        for (size_t i = 200; i + 200 < ref.size(); ++i) {
            const long j = static_cast<long>(i) + shift;
            if (j < 0 || static_cast<size_t>(j) >= x.size() || !keep(i)) continue;
            signal += static_cast<double>(ref[i]) * ref[i];
            const double d = x[static_cast<size_t>(j)] - ref[i];
            noise += d * d;
        }
        const double snr = 10 * std::log10(signal / std::max(noise, 1e-20));
        if (snr > best) {
            best = snr;
            if (best_shift != nullptr) *best_shift = shift;
        }
    }
    return best;
}

std::vector<float> fourier_blocks(const std::vector<float>& input, int rate, int block_ms) {
    const size_t frames = static_cast<size_t>(rate) * static_cast<size_t>(block_ms) / 1000;
    kesmira::capture::FourierResampler resampler(frames, kesmira::capture::resampled_length(frames, rate));
    std::vector<float> out;
    for (size_t at = 0; at + frames <= input.size(); at += frames) {
        const std::vector<float> block(input.begin() + static_cast<long>(at), input.begin() + static_cast<long>(at + frames));
        const auto converted = resampler.resample(block);
        out.insert(out.end(), converted.begin(), converted.end());
    }
    return out;
}

std::vector<float> swresample_stream(const std::vector<float>& input, int rate, int block_ms) {
    SwrContext* swr = nullptr;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLT, 16000, &mono, AV_SAMPLE_FMT_FLT, rate, 0, nullptr);
    swr_init(swr);
    const size_t frames = static_cast<size_t>(rate) * static_cast<size_t>(block_ms) / 1000;
    std::vector<float> out;
    std::vector<float> buffer(frames);
    for (size_t at = 0; at + frames <= input.size(); at += frames) {
        const auto* in = reinterpret_cast<const uint8_t*>(input.data() + at);
        auto* o = reinterpret_cast<uint8_t*>(buffer.data());
        const int n = swr_convert(swr, &o, static_cast<int>(buffer.size()), &in, static_cast<int>(frames));
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
    swr_free(&swr);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: resampler_compare INPUT.f32 RATE REFERENCE_16K.f32 BLOCK_MS\n");
        return 2;
    }
    const auto input = read_f32(argv[1]);
    const int rate = std::stoi(argv[2]);
    const auto reference = read_f32(argv[3]);
    const int block_ms = std::stoi(argv[4]);
    const size_t out_block = kesmira::capture::resampled_length(static_cast<size_t>(rate) * block_ms / 1000, rate);
    const auto near_edge = [&](size_t i) { const size_t k = i % out_block; return k < 8 || k + 8 >= out_block; };
    const auto everywhere = [](size_t) { return true; };

    struct Method {
        const char* name;
        std::vector<float> (*run)(const std::vector<float>&, int, int);
    };
    std::printf("input %d Hz, %.1f s, blocks of %d ms\n", rate, static_cast<double>(input.size()) / rate, block_ms);
    for (const Method& m : {Method{"block-wise Fourier (recorders)", fourier_blocks}, Method{"libswresample, streaming", swresample_stream}}) {
        const auto began = std::chrono::steady_clock::now();
        const auto out = m.run(input, rate, block_ms);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        int shift = 0;
        const double all = snr_db(out, reference, everywhere, &shift);
        const double edges = snr_db(out, reference, near_edge);
        std::printf("  %-32s SNR %6.1f dB, at block edges %6.1f dB, %.1f ms per minute of audio (shift %d)\n", m.name, all,
                    edges, seconds * 1000.0 * 60.0 / (static_cast<double>(input.size()) / rate), shift);
    }
    return 0;
}
