// Live-save benchmark: what storing one final of a running recording costs as the meeting grows.
// A recording of 3 hours gives about 2,700 finals of some 32 characters (one every 4 s); each is
// saved as the recording would save it, and the cost of a save is reported at 1, 60, 120 and 180
// minutes (the median of the 15 saves of that minute), with the cost of storing the whole
// transcript at the end.
//
//   live_save_bench [--mode append|rewrite] [--finals N] [--meetings N] [--dir DIR]
// append (default): each final's segments are added on their own (the way recordings save).
// rewrite: each final rewrites the meeting's whole transcript and segments (the previous way),
// for comparison. --meetings: other meetings of ~3,000 characters in the store (default 200).
// Each save is a committed transaction, so on a disk the figures include its sync; a --dir on a
// RAM file system (/dev/shm) measures the work alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/logging.h"
#include "store/history_manager.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::vector<std::string> kWords = {"会議", "予算", "来期", "売上", "見込み", "確認", "担当者", "リリース",
                                         "開発", "テスト", "顧客", "要望", "対応", "検討", "決定", "課題",
                                         "進捗", "報告", "資料", "です。", "ます。", "について", "ので、", "次に"};

std::string sentence(std::mt19937& random, size_t chars) {
    std::uniform_int_distribution<size_t> pick(0, kWords.size() - 1);
    std::string text;
    for (size_t count = 0; count < chars;) {
        const auto& word = kWords[pick(random)];
        text += word;
        count += word.size() / 3;  // three-byte characters only
    }
    return text;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = "append";
    int finals = 2700, meetings = 200;
    fs::path dir;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--mode")) mode = argv[i + 1];
        else if (!std::strcmp(argv[i], "--finals")) finals = std::stoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--meetings")) meetings = std::stoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
    }
    if (mode != "append" && mode != "rewrite") {
        std::fprintf(stderr, "--mode: append or rewrite\n");
        return 2;
    }
    kesmira::logger()->set_level(spdlog::level::warn);  // a line per save would be measured too
    const bool own_dir = dir.empty();
    if (own_dir) dir = fs::temp_directory_path() / ("kesmira_live_save_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path db_path = dir / "history.db";
    fs::remove(db_path);
    std::mt19937 random(7);
    kesmira::store::HistoryManager history(db_path.string());
    for (int i = 0; i < meetings; ++i) {
        history.add_meeting({.title = "会議 " + std::to_string(i), .transcript = sentence(random, 3000)});
    }
    const auto meeting = history.add_meeting({.title = "会議録音", .project_name = "その他", .source_type = "recording"});

    const double seconds_per_final = 180.0 * 60.0 / finals;
    std::vector<double> cost_ms(static_cast<size_t>(finals));
    std::string transcript;
    std::vector<kesmira::Segment> segments;
    for (int i = 0; i < finals; ++i) {
        kesmira::Segment segment{i * seconds_per_final, (i + 0.9) * seconds_per_final, sentence(random, 32)};
        const auto start = Clock::now();
        if (mode == "append") {
            history.append_live_segments(meeting, {segment});
        } else {
            transcript += segment.text + " ";
            segments.push_back(segment);
            history.update_meeting(meeting, {{"transcript", transcript}, {"transcript_segments", segments}});
        }
        cost_ms[static_cast<size_t>(i)] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (mode == "append") {
            transcript += segment.text + " ";
            segments.push_back(std::move(segment));
        }
    }
    const auto end_start = Clock::now();
    history.update_meeting(meeting, {{"transcript", transcript},
                                     {"transcript_segments", segments},
                                     {"source_type", std::string("meeting")}});
    const double end_ms = std::chrono::duration<double, std::milli>(Clock::now() - end_start).count();

    std::printf("mode=%s finals=%d other_meetings=%d\n", mode.c_str(), finals, meetings);
    const double finals_per_minute = finals / 180.0;
    for (const int minute : {1, 60, 120, 180}) {
        const int last = std::min(finals, static_cast<int>(minute * finals_per_minute));
        const int first = std::max(0, static_cast<int>((minute - 1) * finals_per_minute));
        std::vector<double> window(cost_ms.begin() + first, cost_ms.begin() + last);
        std::printf("minute %3d: %.2f ms per final (median of %zu)\n", minute, median(window), window.size());
    }
    double total = 0.0;
    for (const double ms : cost_ms) total += ms;
    std::printf("all finals: %.1f s in total, %.2f ms on average, %.2f ms at most\n", total / 1000.0,
                total / finals, *std::max_element(cost_ms.begin(), cost_ms.end()));
    std::printf("storing the whole transcript at the end: %.1f ms\n", end_ms);
    if (own_dir) fs::remove_all(dir);
    return 0;
}
