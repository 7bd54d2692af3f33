// Knowledge-folder benchmark: the first sync of a folder of many small documents (goal: 3,000
// files in 2 s or less), the memory a sync of one very large document takes, and a sync of a
// folder of office files good and bad (goal: under 300 MB, every bad file named with its reason).
//
//   knowledge_sync_bench [--files N] [--big-mb N] [--office N] [--dir DIR]
// Defaults: 3 000 files of ~600 characters, a 100 MB document, no office folder (N: copies of each
// good office file). DIR is emptied first. Peak memory is the process's: measure the office folder
// in a run of its own (--files 0 --big-mb 0 --office N).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "store/history_manager.h"
#include "support/office_fixtures.h"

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
    int office_copies = 0;
    fs::path dir = fs::temp_directory_path() / "kesmira-knowledge-bench";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--files") files = std::atoi(argv[i + 1]);
        else if (flag == "--big-mb") big_mb = std::atoi(argv[i + 1]);
        else if (flag == "--dir") dir = argv[i + 1];
        else if (flag == "--office") office_copies = std::atoi(argv[i + 1]);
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
    if (office_copies > 0) {
        namespace test = kesmira::test;
        const fs::path office = dir / "office 資料";
        // The files are made in a child process: the zip bomb's gigabyte must not count in this
        // process's peak memory.
        const pid_t maker = fork();
        if (maker == 0) {
            auto para = [](const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; };
            std::string body;
            for (int p = 0; p < 40; ++p) body += para(paragraph);
            std::string rows;
            for (int r = 1; r <= 300; ++r) {
                rows += "<row r=\"" + std::to_string(r) + "\"><c t=\"s\"><v>" + std::to_string(r % 2) + "</v></c><c><v>" +
                        std::to_string(r * 1000) + "</v></c></row>";
            }
            std::vector<test::SlideFixture> slides;
            for (int n = 0; n < 20; ++n) slides.push_back({test::slide_text_shape({"スライド本文", paragraph}), test::slide_text_shape({paragraph}, "body")});
            std::vector<std::optional<std::vector<std::string>>> pages(10, std::vector<std::string>{paragraph, paragraph});
            for (int i = 0; i < office_copies; ++i) {
                const std::string n = std::to_string(i);
                test::write_zip(office / ("議事録 " + n + ".docx"), test::docx_entries({.body = body, .headers = {para("社外秘")}}));
                test::write_zip(office / ("見積 " + n + ".xlsx"), test::xlsx_entries({{"見積", rows}, {"明細", rows}}, {"<t>品名</t>", "<t>金額</t>"}));
                test::write_zip(office / ("計画 " + n + ".pptx"), test::pptx_entries(slides));
                std::ofstream(office / ("規程 " + n + ".pdf"), std::ios::binary) << test::pdf_bytes(pages);
            }
            // One of each kind of bad file, and a workbook whose text is over the cap.
            std::string huge_rows;
            for (int r = 1; r <= 200000; ++r) huge_rows += "<row><c t=\"s\"><v>0</v></c><c><v>" + std::to_string(r) + "</v></c></row>";
            test::write_zip(office / "大きな表.xlsx", test::xlsx_entries({{"全件", huge_rows}}, {"<t>" + paragraph + "</t>"}));
            test::write_zip(office / "鍵付き.docx", test::docx_entries({.body = body}), {.passphrase = "pw"});
            std::ofstream(office / "スキャン.pdf", std::ios::binary) << test::pdf_bytes({std::nullopt, std::nullopt});
            std::ofstream(office / "名前だけ.xlsx") << "plain text";
            std::string bomb = "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
            while (bomb.size() < (1u << 30)) bomb += std::string(1 << 20, ' ');  // 1 GB of blanks
            bomb += "</w:body></w:document>";
            auto bomb_entries = test::docx_entries({});
            for (auto& [name, content] : bomb_entries) {
                if (name == "word/document.xml") content = std::move(bomb);
            }
            test::write_zip(office / "爆弾.docx", bomb_entries);
            bomb_entries.clear();
            auto xxe = test::docx_entries({});
            for (auto& [name, content] : xxe) {
                if (name == "word/document.xml") content = "<!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><d>&x;</d>";
            }
            test::write_zip(office / "実体.docx", xxe);
            std::_Exit(0);
        }
        int status = 0;
        if (maker < 0 || waitpid(maker, &status, 0) != maker || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "could not make the office files\n");
            return 1;
        }
        const long before_mb = peak_rss_mb();
        start = Clock::now();
        const double office_cpu_before = cpu_seconds();
        const auto report = history.sync_knowledge_report(office.string());
        std::printf("sync of %d office files (%d good, %zu left out): %.2f s wall, %.2f s processor, peak memory %ld MB "
                    "(before %ld MB), %zu indexed up to the cap\n",
                    office_copies * 4 + 6, office_copies * 4 + 1, report.failed.size(), seconds_since(start),
                    cpu_seconds() - office_cpu_before, peak_rss_mb(), before_mb, report.truncated.size());
        for (const auto& failure : report.failed) {
            const auto extension = fs::path(failure.path).extension().string();
            std::printf("  left out: %s: %s (%s)\n", fs::path(failure.path).filename().c_str(),
                        kesmira::store::document_problem_text(failure.problem, extension).c_str(), failure.detail.c_str());
        }
    }
    fs::remove_all(dir);
    return 0;
}
