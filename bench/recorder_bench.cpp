// Cost of recording: the system-audio recorder reads the default output's monitor (48 kHz stereo
// on the test server) for the given seconds while a consumer drains its chunks. Prints the
// process's CPU time in % of one core and its resident memory at the start and the end.
//
//   recorder_bench SECONDS   (needs a sound server: scripts/lib/test-services.sh starts one)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "capture/sound_card_recorder.h"

namespace {

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::stod(argv[1]) : 60.0;
    kesmira::capture::SoundCardRecorder recorder({}, 10, 3, "system");
    recorder.start();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // device open, buffers allocated
    const long rss_start = rss_kib();
    const double cpu_start = cpu_seconds();
    const auto began = std::chrono::steady_clock::now();
    size_t chunks = 0;
    while (std::chrono::steady_clock::now() - began < std::chrono::duration<double>(seconds)) {
        if (recorder.chunk_queue.pop_for(std::chrono::milliseconds(200))) ++chunks;
    }
    const double cpu = cpu_seconds() - cpu_start;
    const long rss_end = rss_kib();
    recorder.stop();
    std::printf("recorded %.0f s, %zu chunks: CPU %.2f %% of one core, RSS %ld KiB -> %ld KiB (%+ld KiB)\n", seconds,
                chunks, 100.0 * cpu / seconds, rss_start, rss_end, rss_end - rss_start);
    return 0;
}
