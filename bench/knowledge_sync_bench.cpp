// Knowledge-folder benchmark: the first sync of a folder of many small documents (goal: 3,000
// files in 2 s or less), and the memory a sync of one very large document takes.
//
//   knowledge_sync_bench [--files N] [--big-mb N] [--dir DIR]
// Defaults: 3 000 files of ~600 characters, a 100 MB document. DIR is emptied first.
#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "store/history_manager.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;  // kilobytes on Linux
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Processor time of this process: on a shared machine the wall clock also counts other work.
double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    int files = 3000;
    int big_mb = 100;
    fs::path dir = fs::temp_directory_path() / "kesmira-knowledge-bench";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--files") files = std::atoi(argv[i + 1]);
        else if (flag == "--big-mb") big_mb = std::atoi(argv[i + 1]);
        else if (flag == "--dir") dir = argv[i + 1];
    }
    fs::remove_all(dir);
    const fs::path small = dir / "small";
    const fs::path big = dir / "big";
    fs::create_directories(small);
    fs::create_directories(big);
    const std::string paragraph = "来期の予算について担当者と確認し、リリースのスケジュールを調整しました。";
    for (int sub = 0; sub < 30; ++sub) fs::create_directories(small / ("sub" + std::to_string(sub)));
    for (int i = 0; i < files; ++i) {
        std::ofstream out(small / ("sub" + std::to_string(i % 30)) / ("note-" + std::to_string(i) + ".md"));
        out << "---\ntitle: \"メモ " << i << "\"\nproject: 定例\n---\n";
        for (int p = 0; p < 17; ++p) out << paragraph;
    }

    kesmira::store::HistoryManager history((dir / "bench.db").string());
    auto start = Clock::now();
    const double cpu_before = cpu_seconds();
    const auto first = history.sync_knowledge_report(small.string());
    const double first_s = seconds_since(start);
    const double first_cpu_s = cpu_seconds() - cpu_before;
    start = Clock::now();
    const auto again = history.sync_knowledge_report(small.string());
    const double again_s = seconds_since(start);
    std::printf("first sync of %d small files: %.2f s wall, %.2f s processor (goal <= 2 s for 3,000: %s), %d indexed\n",
                files, first_s, first_cpu_s, files <= 3000 && first_s <= 2.0 ? "met" : (files <= 3000 ? "MISSED" : "n/a"),
                first.processed);
    std::printf("unchanged rescan: %.2f s, %d re-read\n", again_s, again.processed);

    if (big_mb > 0) {
        {
            std::ofstream out(big / "huge.txt", std::ios::binary);
            std::string block;
            while (block.size() < 1024 * 1024) block += paragraph + "\n";
            for (int mb = 0; mb < big_mb; ++mb) out << block;
        }
        const long before_mb = peak_rss_mb();
        start = Clock::now();
        const auto report = history.sync_knowledge_report(big.string());
        std::printf("sync of one %d MB document: %.2f s, peak memory %ld MB (before %ld MB), %s\n", big_mb,
                    seconds_since(start), peak_rss_mb(), before_mb,
                    report.truncated.empty() ? "indexed whole" : "indexed up to the cap");
    }
    fs::remove_all(dir);
    return 0;
}
