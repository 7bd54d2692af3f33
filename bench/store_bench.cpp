// Meeting-store benchmark: full-text search latency over many long Japanese meetings against a
// LIKE scan of the same data, and a knowledge rescan of an unchanged folder. The search is
// measured twice: on the index as the previous version laid it out (the database is turned into
// that layout first), and after the background rebuild to the current layout, whose time and the
// index sizes before and after are reported.
//
//   store_bench [--meetings N] [--chars N] [--files N] [--queries N] [--dir DIR] [--current-only]
// Defaults: 10 000 meetings of ~10 000 characters, 10 000 knowledge files, 200 queries.
// --current-only measures the search on the database as it is, without the previous layout and the
// rebuild (for trying a change to the search quickly).
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/logging.h"
#include "core/search_text.h"
#include "store/history_manager.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::vector<std::string> kWords = {
    "会議",           "議事録",       "予算",     "来期",       "売上",     "見込み", "確認",     "担当者",
    "スケジュール",   "リリース",     "開発",     "テスト",     "品質",     "顧客",   "要望",     "対応",
    "検討",           "決定",         "課題",     "進捗",       "報告",     "共有",   "資料",     "作成",
    "営業",           "戦略",         "目標",     "採用",       "面接",     "人事",   "評価",     "研修",
    "マーケティング", "キャンペーン", "広告",     "効果",       "分析",     "データ", "システム", "障害",
    "復旧",           "手順",         "改善",     "提案",       "承認",     "契約",   "見積もり", "納期",
    "調整",           "連絡",         "です。",   "ます。",     "について", "として", "ですが、", "ので、",
    "それでは",       "次に",         "ユーザー", "プリンター", "申し込み", "取扱い", "PC",       "GitHub",
};
// Other spellings of words the meetings hold: long-vowel mark, okurigana, width, case.
const std::vector<std::string> kVariantQueries = {"ユーザ", "プリンタ", "申込", "取り扱い", "ＰＣ", "GITHUB"};
// Rare words planted in a few meetings, so some searches find little.
const std::vector<std::string> kRare = {"量子暗号化", "北極観測所", "オルリンデ計画", "深海探査機", "砂漠緑化事業"};
// Rare two-character words: too short for the trigram index, found by a substring scan.
const std::vector<std::string> kRareShort = {"鯨骨", "氷筍", "蛍石"};

std::string make_text(std::mt19937& random, size_t chars) {
    std::string text;
    size_t count = 0;
    std::uniform_int_distribution<size_t> pick(0, kWords.size() - 1);
    while (count < chars) {
        const auto& word = kWords[pick(random)];
        text += word;
        count += word.size() / 3;  // these words are all three-byte characters
    }
    return text;
}

// What the previous version left: the trigram index holding the text as written, the
// two-character index without its variants column, and that version's stamp.
void make_previous_layout(const fs::path& db_path) {
    SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
    SQLite::Transaction transaction(db);
    db.exec("DROP TABLE meetings_fts");
    db.exec("DROP TABLE meetings_bigram");
    db.exec(
        "CREATE VIRTUAL TABLE meetings_fts USING fts5(title, transcript, minutes, project_name, category, "
        "minutes_model, source_type, tokenize='trigram')");
    db.exec(
        "INSERT INTO meetings_fts (rowid, title, transcript, minutes, project_name, category, minutes_model, "
        "source_type) SELECT id, title, transcript, minutes, project_name, category, minutes_model, source_type "
        "FROM meetings");
    db.exec(
        "CREATE VIRTUAL TABLE meetings_bigram USING fts5(title, transcript, minutes, project_name, category, "
        "content='', tokenize='unicode61 remove_diacritics 0')");
    SQLite::Statement rows(db, "SELECT id, title, transcript, minutes, project_name, category FROM meetings");
    SQLite::Statement insert(db,
                             "INSERT INTO meetings_bigram (rowid, title, transcript, minutes, project_name, "
                             "category) VALUES (?, ?, ?, ?, ?, ?)");
    while (rows.executeStep()) {
        insert.reset();
        insert.bind(1, rows.getColumn(0).getInt64());
        for (int i = 1; i <= 5; ++i) {
            insert.bind(i + 1,
                        kesmira::bigram_index_text(rows.getColumn(i).isNull() ? "" : rows.getColumn(i).getString()));
        }
        insert.exec();
    }
    db.exec("INSERT OR REPLACE INTO kesmira_meta (key, value) VALUES ('bigram_index', 'pairs-1/icu-72.1')");
    transaction.commit();
}

// Bytes of the search indexes (every FTS5 table and its shadow tables), and of the whole file.
std::pair<double, double> index_megabytes(const fs::path& db_path) {
    SQLite::Database db(db_path.string());
    const double index = db.execAndGet(
                               "SELECT COALESCE(SUM(pgsize), 0) FROM dbstat WHERE name LIKE 'meetings_fts%' "
                               "OR name LIKE 'meetings_bigram%'")
                             .getDouble();
    const double all = db.execAndGet("SELECT COALESCE(SUM(pgsize), 0) FROM dbstat").getDouble();
    return {index / 1e6, all / 1e6};
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
    int meetings = 10000, chars = 10000, files = 10000, queries = 200;
    fs::path dir = fs::temp_directory_path() / "kesmira-store-bench";
    bool current_only = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--current-only") current_only = true;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--current-only") {
            --i;
            continue;
        }
        if (flag == "--meetings") meetings = std::atoi(argv[i + 1]);
        else if (flag == "--chars") chars = std::atoi(argv[i + 1]);
        else if (flag == "--files") files = std::atoi(argv[i + 1]);
        else if (flag == "--queries") queries = std::atoi(argv[i + 1]);
        else if (flag == "--dir") dir = argv[i + 1];
    }
    fs::create_directories(dir);
    const auto db_path = dir / "bench.db";
    std::mt19937 random(42);

    {
        kesmira::store::HistoryManager history(db_path.string());
        if (!history.index_rebuild_progress().finished) history.rebuild_index();  // an earlier run was cut off
        if (history.count_meetings() < meetings) {
            std::fprintf(stderr, "building %d meetings of ~%d characters...\n", meetings, chars);
            const auto start = Clock::now();
            for (int i = static_cast<int>(history.count_meetings()); i < meetings; ++i) {
                std::string text = make_text(random, static_cast<size_t>(chars));
                if (i % 997 == 0) text += kRare[static_cast<size_t>(i) % kRare.size()];
                if (i % 991 == 0) text += kRareShort[static_cast<size_t>(i) % kRareShort.size()];
                history.add_meeting({.title = "定例会議 " + std::to_string(i),
                                     .transcript = text,
                                     .project_name = "Project-" + std::to_string(i % 20),
                                     .category = "Minutes"});
            }
            std::fprintf(stderr, "built in %.1f s\n", std::chrono::duration<double>(Clock::now() - start).count());
        }
    }
    if (!current_only) {
        std::fprintf(stderr, "laying the index out as the previous version did...\n");
        make_previous_layout(db_path);
    }
    kesmira::store::HistoryManager history(db_path.string());

    // Two kinds of terms: words every meeting holds (the worst case for an index) and rare words.
    std::vector<std::string> common_terms, rare_terms;
    for (int q = 0; q < queries; ++q) {
        if (q % 5 == 0) {
            rare_terms.push_back(kRare[static_cast<size_t>(q / 5) % kRare.size()]);
        } else {
            std::string term;
            do term = kWords[random() % kWords.size()];
            while (term.size() < 9);  // three characters or more
            common_terms.push_back(term);
        }
    }
    // Two-character terms (most everyday Japanese words): common, rare, and beside a long term.
    std::vector<std::string> short_common, short_rare, mixed, variants;
    for (int q = 0; q < std::max(5, queries / 10); ++q) {
        std::string term;
        do term = kWords[random() % kWords.size()];
        while (term.size() != 6);  // two three-byte characters
        short_common.push_back(term);
        short_rare.push_back(kRareShort[static_cast<size_t>(q) % kRareShort.size()]);
        mixed.push_back(kRare[static_cast<size_t>(q) % kRare.size()] + " " + short_rare.back());
    }
    for (int q = 0; q < std::max(6, queries / 5); ++q)
        variants.push_back(kVariantQueries[static_cast<size_t>(q) % kVariantQueries.size()]);

    // The slowest query of a layout, so a regression names its term.
    std::pair<double, std::string> slowest;
    auto time_fts = [&](const std::vector<std::string>& terms) {
        std::vector<double> ms;
        for (const auto& term : terms) {
            const auto start = Clock::now();
            const auto hits = history.search_meetings(term, 50);
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (ms.back() > slowest.first) slowest = {ms.back(), term};
            (void)hits;
        }
        return ms;
    };
    auto report = [&](const char* label) {
        slowest = {};
        const auto common_ms = time_fts(common_terms);
        const auto rare_ms = time_fts(rare_terms);
        const auto short_common_ms = time_fts(short_common);
        const auto short_rare_ms = time_fts(short_rare);
        const auto mixed_ms = time_fts(mixed);
        const auto variant_ms = time_fts(variants);
        std::vector<double> all_ms;
        for (const auto* part : {&common_ms, &rare_ms, &short_common_ms, &short_rare_ms, &mixed_ms, &variant_ms}) {
            all_ms.insert(all_ms.end(), part->begin(), part->end());
        }
        const auto [index_mb, file_mb] = index_megabytes(db_path);
        std::printf("%s: search indexes %.1f MB of %.1f MB in use\n", label, index_mb, file_mb);
        std::printf("  full-text search, all %zu queries: p50 %.2f ms, p95 %.2f ms, max %.2f ms\n", all_ms.size(),
                    percentile(all_ms, 0.5), percentile(all_ms, 0.95), percentile(all_ms, 1.0));
        std::printf("  slowest: %.2f ms for \"%s\"\n", slowest.first, slowest.second.c_str());
        std::printf("  terms in every meeting (%zu): p50 %.2f ms, p95 %.2f ms\n", common_ms.size(),
                    percentile(common_ms, 0.5), percentile(common_ms, 0.95));
        std::printf("  rare terms (%zu): p50 %.2f ms, p95 %.2f ms\n", rare_ms.size(), percentile(rare_ms, 0.5),
                    percentile(rare_ms, 0.95));
        std::printf("  two-character terms in every meeting (%zu): p50 %.2f ms, p95 %.2f ms\n", short_common_ms.size(),
                    percentile(short_common_ms, 0.5), percentile(short_common_ms, 0.95));
        std::printf("  rare two-character terms (%zu): p50 %.2f ms, p95 %.2f ms\n", short_rare_ms.size(),
                    percentile(short_rare_ms, 0.5), percentile(short_rare_ms, 0.95));
        std::printf("  a rare long term with a rare two-character term (%zu): p50 %.2f ms, p95 %.2f ms\n",
                    mixed_ms.size(), percentile(mixed_ms, 0.5), percentile(mixed_ms, 0.95));
        std::printf("  other spellings of common words (%zu): p50 %.2f ms, p95 %.2f ms\n", variant_ms.size(),
                    percentile(variant_ms, 0.5), percentile(variant_ms, 0.95));
        return common_ms;
    };
    std::printf("meetings: %d x ~%d characters, database %.1f MB\n", meetings, chars,
                static_cast<double>(fs::file_size(db_path)) / 1e6);
    if (current_only) {
        report("current index layout");
        return 0;
    }
    report("previous index layout");

    const auto file_before = static_cast<double>(fs::file_size(db_path)) / 1e6;
    const auto rebuild_start = Clock::now();
    const auto rebuilt = history.rebuild_index();
    std::printf("background rebuild of %lld records: %.1f s\n", static_cast<long long>(rebuilt.total),
                std::chrono::duration<double>(Clock::now() - rebuild_start).count());
    // The rebuild gives the pages of the previous index back to the file system when it is done.
    std::printf("database file: %.1f MB before the rebuild, %.1f MB after it\n", file_before,
                static_cast<double>(fs::file_size(db_path)) / 1e6);
    if (!rebuilt.finished) std::fprintf(stderr, "the rebuild did not finish\n");
    const auto common_ms = report("current index layout");

    // The same question answered by scanning: LIKE over the indexed text columns.
    SQLite::Database db(db_path.string());
    auto time_like = [&](const std::vector<std::string>& terms, size_t count) {
        std::vector<double> ms;
        for (size_t q = 0; q < std::min(count, terms.size()); ++q) {
            SQLite::Statement scan(db,
                                   "SELECT * FROM meetings WHERE title LIKE ?1 OR transcript LIKE ?1 OR minutes LIKE ?1 "
                                   "ORDER BY timestamp DESC LIMIT 50");
            scan.bind(1, "%" + terms[q] + "%");
            const auto start = Clock::now();
            while (scan.executeStep()) {
            }
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        return ms;
    };
    const auto like_common = time_like(common_terms, 15);
    const auto like_rare = time_like(rare_terms, 5);
    std::printf("LIKE scan: terms in every meeting p50 %.1f ms (%.0fx the index), rare terms p50 %.1f ms\n",
                percentile(like_common, 0.5), percentile(like_common, 0.5) / percentile(common_ms, 0.5),
                percentile(like_rare, 0.5));

    // Knowledge rescan of an unchanged folder.
    const auto folder = dir / "knowledge";
    if (!fs::exists(folder / ("note-" + std::to_string(files - 1) + ".md"))) {
        fs::create_directories(folder);
        for (int i = 0; i < files; ++i) {
            std::ofstream(folder / ("note-" + std::to_string(i) + ".md")) << "---\ntitle: メモ " << i
                                                                           << "\n---\n" << make_text(random, 300);
        }
    }
    // In a database of its own: the documents would join the meetings the search is measured on.
    kesmira::store::HistoryManager knowledge((dir / "knowledge.db").string());
    knowledge.sync_knowledge(folder.string());  // the first scan indexes everything
    std::vector<double> rescan_ms;
    for (int r = 0; r < 3; ++r) {
        const auto start = Clock::now();
        const auto change = knowledge.sync_knowledge(folder.string());
        rescan_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (change != 0) std::fprintf(stderr, "unexpected change %lld\n", static_cast<long long>(change));
    }
    std::printf("knowledge rescan of %d unchanged files: best %.0f ms, median %.0f ms\n", files,
                percentile(rescan_ms, 0.0), percentile(rescan_ms, 0.5));
    return 0;
}
