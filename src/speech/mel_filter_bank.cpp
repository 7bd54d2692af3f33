/*
 * Builds the filter matrix by spacing the band edges evenly in mels, turning them back into Hz and
 * sampling one triangle per band at the FFT's bin frequencies. The two conversions are inverses
 * and share the constants below, so a change to one must be made in the other.
 */
#include "speech/mel_filter_bank.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kesmira::speech {
namespace {

// Slaney's scale: linear below 1 kHz (3 mels per 200 Hz), logarithmic above.
constexpr double LINEAR_HZ_PER_MEL = 200.0 / 3.0;
constexpr double LOG_START_HZ = 1000.0;
// 1000 Hz is 15 mels, where the linear and logarithmic parts meet.
constexpr double LOG_START_MEL = LOG_START_HZ / LINEAR_HZ_PER_MEL;

// 27 mels above the start multiply the frequency by 6.4: mel 42 is 6400 Hz.
double log_step() { return std::log(6.4) / 27.0; }

double hz_to_mel(double hz) {
    if (hz < LOG_START_HZ) return hz / LINEAR_HZ_PER_MEL;
    return LOG_START_MEL + std::log(hz / LOG_START_HZ) / log_step();
}

double mel_to_hz(double mel) {
    if (mel < LOG_START_MEL) return mel * LINEAR_HZ_PER_MEL;
    return LOG_START_HZ * std::exp(log_step() * (mel - LOG_START_MEL));
}

}  // namespace

std::vector<float> slaney_mel_filter_bank(int n_mels, int n_fft, int sample_rate_hz) {
    if (n_mels <= 0 || n_fft <= 0 || sample_rate_hz <= 0) throw std::invalid_argument("mel filter bank: bad arguments");
    const int bins = n_fft / 2 + 1;
    std::vector<double> bin_hz(static_cast<size_t>(bins));
    // For n_fft 400 at 16 kHz the 201 bins lie 40 Hz apart, from 0 to 8000 Hz.
    for (int k = 0; k < bins; ++k) bin_hz[static_cast<size_t>(k)] = k * (sample_rate_hz / 2.0) / (bins - 1);

    // n_mels + 2 edges, evenly spaced in mels from 0 Hz to Nyquist.
    const double top_mel = hz_to_mel(sample_rate_hz / 2.0);
    std::vector<double> edge_hz(static_cast<size_t>(n_mels + 2));
    for (int i = 0; i < n_mels + 2; ++i) edge_hz[static_cast<size_t>(i)] = mel_to_hz(top_mel * i / (n_mels + 1));

    std::vector<float> filters(static_cast<size_t>(n_mels) * static_cast<size_t>(bins));
    for (int m = 0; m < n_mels; ++m) {
        // Neighbouring bands overlap: each band's centre is the next one's left edge.
        const double left = edge_hz[static_cast<size_t>(m)], centre = edge_hz[static_cast<size_t>(m + 1)],
                     right = edge_hz[static_cast<size_t>(m + 2)];
        // A triangle this high over a base of right - left has area 1.
        const double area_scale = 2.0 / (right - left);
        for (int k = 0; k < bins; ++k) {
            const double f = bin_hz[static_cast<size_t>(k)];
            const double rising = (f - left) / (centre - left), falling = (right - f) / (right - centre);
            // The lower of the two slopes is the triangle; outside its edges one slope is negative
            // and the weight becomes 0.
            const double weight = std::max(0.0, std::min(rising, falling));
            filters[static_cast<size_t>(m) * static_cast<size_t>(bins) + static_cast<size_t>(k)] =
                static_cast<float>(weight * area_scale);
        }
    }
    return filters;
}

}  // namespace kesmira::speech
