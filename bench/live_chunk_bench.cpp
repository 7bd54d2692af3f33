// Live transcription keeps up when a 13 s chunk (10 s new + 3 s repeated) is transcribed in well
// under its length. Transcribes RUNS chunks of speech with a model of the given file (random
// weights with the "base" dimensions in the bench scripts), 2 threads, the live options, and
// prints the real-time factor (transcription time ÷ 13 s): median and 95th percentile.
//
//   live_chunk_bench MODEL SPEECH_16K.f32 RUNS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "speech/whisper_transcriber.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: live_chunk_bench MODEL SPEECH_16K.f32 RUNS\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    std::vector<float> speech;
    float v;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) speech.push_back(v);
    const size_t chunk = 13 * 16000;
    if (speech.size() < chunk) speech.resize(chunk, 0.0f);
    kesmira::speech::WhisperTranscriber transcriber({.threads = 2});
    transcriber.load_model(argv[1]);
    std::vector<double> factors;
    const int runs = std::stoi(argv[3]);
    for (int i = 0; i < runs; ++i) {
        const size_t at = (static_cast<size_t>(i) * 16000 * 5) % (speech.size() - chunk + 1);
        const std::vector<float> samples(speech.begin() + static_cast<long>(at), speech.begin() + static_cast<long>(at + chunk));
        const auto began = std::chrono::steady_clock::now();
        transcriber.transcribe(samples, argv[1], false, std::string("en"));
        factors.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() / 13.0);
    }
    std::sort(factors.begin(), factors.end());
    const double median = factors[factors.size() / 2];
    const double p95 = factors[std::min(factors.size() - 1, static_cast<size_t>(0.95 * static_cast<double>(factors.size())))];
    std::printf("13 s chunks: %d runs, real-time factor median %.3f, p95 %.3f (goal p95 <= 0.5)\n", runs, median, p95);
    return 0;
}
