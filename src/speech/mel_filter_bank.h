#pragma once
// The mel filter bank Whisper was trained with: triangular filters on the Slaney mel scale, each
// scaled to unit area in Hz (Slaney normalisation), over the n_fft/2 + 1 bins of a real FFT.
// Whisper's own filters are these with 16 kHz audio, n_fft 400 and 80 or 128 bands.
#include <vector>

namespace kesmira::speech {

// Row-major [n_mels][n_fft / 2 + 1]. Throws std::invalid_argument for non-positive arguments.
std::vector<float> slaney_mel_filter_bank(int n_mels, int n_fft = 400, int sample_rate_hz = 16000);

}  // namespace kesmira::speech
