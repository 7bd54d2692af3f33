/*
 * Finds which known projects and categories a query refers to and picks keywords for it, with a
 * language model's help where there is some. The constructor settles the model name and the
 * client; analyze then asks the model two questions on a worker thread, under one shared time
 * limit. The raw answer to the first goes to reconcile, which searches answer and query together
 * for known names, synonyms and near misses, and takes keywords from the query alone. Words from
 * the second question are appended after those. When the model fails or runs late, its part is
 * simply empty and reconcile still runs on the query.
 */
#include "llm/query_analyzer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <map>
#include <set>

#include "core/config_manager.h"
#include "core/logging.h"
#include "core/search_text.h"
#include "core/text.h"
#include "llm/llm_factory.h"

namespace kesmira::llm {
namespace {

// Caps the list twice: reconcile cuts the query's own words to it, and analyze stops adding
// related words at it.
constexpr size_t MAX_KEYWORDS = 15;

// Length limits here count code points, not bytes: 15 Japanese characters pass as 15 although they
// take 45 bytes.
size_t char_count(const std::string& text) { return utf8_length(text); }

// difflib's find_longest_match without junk: the earliest longest block.
struct Block {
    // Start in a, start in b and length, in code points. A size of 0 means that the two ranges
    // share no character.
    size_t i, j, size;
};
// Walks a once and, for each character, visits the places in b that hold the same one, so pairs
// that differ cost nothing. The ranges are half open. b2j must list the positions of each
// character in ascending order.
Block longest_match(const std::u32string& a, const std::map<char32_t, std::vector<size_t>>& b2j, size_t alo, size_t ahi, size_t blo, size_t bhi) {
    Block best{alo, blo, 0};
    // Maps a position in b to the length of the common run that ends there and at the previous
    // character of a. It holds positions inside [blo, bhi) only, so a run cannot reach back before
    // blo.
    std::map<size_t, size_t> j2len;
    for (size_t i = alo; i < ahi; ++i) {
        std::map<size_t, size_t> next;
        const auto found = b2j.find(a[i]);
        if (found != b2j.end()) {
            for (const size_t j : found->second) {
                if (j < blo) continue;
                // Ending the loop here relies on the ascending positions; the ones that follow are
                // past the range as well.
                if (j >= bhi) break;
                const auto previous = j > 0 ? j2len.find(j - 1) : j2len.end();
                const size_t k = (previous != j2len.end() ? previous->second : 0) + 1;
                next[j] = k;
                // The strict comparison keeps the first of several equally long blocks. i and j
                // are where the run ends, so its start is i + 1 - k: a run of 3 ending at 6 starts
                // at 4.
                if (k > best.size) best = Block{i + 1 - k, j + 1 - k, k};
            }
        }
        // The new row is built apart from the old one, because a character that occurs twice in a
        // row in b would otherwise extend a run counted for this same i.
        j2len = std::move(next);
    }
    return best;
}

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
    // An empty search text is found at every position, so the loop would not end.
    if (what.empty()) return text;
    // The search goes on behind the inserted text. Replacing ' by \' would otherwise find its own
    // quote again and again.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

std::string python_list(const std::vector<std::string>& names) {
    std::string text = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        const auto& name = names[i];
        if (i > 0) text += ", ";
        // As Python writes a list of texts: single quotes, or double quotes around a name that holds one.
        if (name.find('\'') != std::string::npos && name.find('"') == std::string::npos) {
            text += "\"" + name + "\"";
        } else {
            // Backslashes are doubled before the quotes are escaped; the other way round, the
            // backslash added for a quote would be doubled too.
            text += "'" + replace_all(replace_all(name, "\\", "\\\\"), "'", "\\'") + "'";
        }
    }
    return text + "]";
}

// Feeds the log line of expand_query; quotes inside an item are not escaped.
std::string joined(const std::vector<std::string>& items) {
    std::string text = "[";
    for (size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "'" : ", '") + items[i] + "'";
    return text + "]";
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// Pairs a word to look for in the text with the label it stands for. reconcile uses a label only
// if it is among the known categories or projects, so an entry has no effect for users without
// that name. Words are matched as substrings with their exact letters, so マーケ also matches inside
// マーケット.
const std::vector<std::pair<std::string, std::string>>& SYNONYMS() {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"サマリー", "Minutes"},         {"要約", "Minutes"},          {"議事録", "Minutes"},
        {"不具合", "Bug-Report"},        {"バグ", "Bug-Report"},       {"エラー", "Bug-Report"},
        {"戦略", "Strategy"},            {"ストラテジー", "Strategy"}, {"目標", "Strategy"},
        {"宿題", "Action-Items"},        {"アクション", "Action-Items"}, {"採用", "Recruitment"},
        {"リクルー", "Recruitment"},     {"オルリンデ", "Orlinde-AI"}, {"おるりんで", "Orlinde-AI"},
        {"マーケット", "Marketing-Promotion"}, {"マーケ", "Marketing-Promotion"},
    };
    return table;
}

// Takes the longest common block, then does the same to the left and right of it, and sums the
// block lengths. "Stratgy" against "Strategy" gives "Strat" and "gy": 7 matched of 7 + 8
// characters, 2·7/15 = 0.93. Two empty texts count as equal.
double similarity_ratio(const std::string& a_text, const std::string& b_text) {
    const auto a = utf8_to_code_points(a_text);
    const auto b = utf8_to_code_points(b_text);
    const size_t total = a.size() + b.size();
    if (total == 0) return 1.0;
    std::map<char32_t, std::vector<size_t>> b2j;
    for (size_t j = 0; j < b.size(); ++j) b2j[b[j]].push_back(j);
    size_t matched = 0;
    std::vector<std::array<size_t, 4>> queue = {{0, a.size(), 0, b.size()}};
    while (!queue.empty()) {
        // Taken from the back, so the ranges are handled in stack order; the sum does not depend
        // on that order.
        const auto [alo, ahi, blo, bhi] = queue.back();
        queue.pop_back();
        const auto block = longest_match(a, b2j, alo, ahi, blo, bhi);
        if (block.size == 0) continue;
        matched += block.size;
        // A side is worth searching only if both texts have characters left there.
        if (alo < block.i && blo < block.j) queue.push_back({alo, block.i, blo, block.j});
        if (block.i + block.size < ahi && block.j + block.size < bhi) {
            queue.push_back({block.i + block.size, ahi, block.j + block.size, bhi});
        }
    }
    return 2.0 * static_cast<double>(matched) / static_cast<double>(total);
}

QueryAnalyzer::QueryAnalyzer(std::vector<std::string> projects, std::vector<std::string> categories)
    : QueryAnalyzer(std::move(projects), std::move(categories), Options{}) {}

QueryAnalyzer::QueryAnalyzer(std::vector<std::string> projects, std::vector<std::string> categories, Options options)
    : projects_(std::move(projects)), categories_(std::move(categories)), time_limit_(options.time_limit) {
    ConfigManager* config = options.config;
    // The store made here is kept in own_config_, so it lives as long as the analyzer; one passed
    // in stays the caller's.
    if (config == nullptr) {
        own_config_ = std::make_unique<ConfigManager>();
        config = own_config_.get();
    }
    const std::string provider = options.provider.value_or(config->get_active_provider());
    const auto settings = config->get_provider_config(provider);
    model_ = options.model;
    // The explicit option wins. A "model" setting that is missing, not a text or empty falls
    // through to the last model used.
    if (!model_ && settings.is_object() && settings.contains("model") && settings["model"].is_string() &&
        !settings["model"].get<std::string>().empty()) {
        model_ = settings["model"].get<std::string>();
    }
    // No screen writes a "model" entry; the model the user last chose for the provider is the one
    // they expect the analysis to use.
    if (!model_) model_ = config->get_last_model(provider);

    // A client that was passed in is taken as it is, and none is built from the settings.
    if (options.client) {
        client_ = std::move(options.client);
        KLOG_INFO("QueryAnalyzer: Initialized with provided client ({})", model_.value_or("None"));
        return;
    }
    try {
        client_ = client_from_settings(*config, provider);
        KLOG_INFO("QueryAnalyzer: Initialized with {} ({})", provider, model_.value_or("None"));
    } catch (const std::exception& e) {
        // The failure is only logged: client_ stays null, has_client tells so, and analyze takes
        // its keyword-only path.
        KLOG_ERROR("QueryAnalyzer: Failed to initialize LLM client: {}", e.what());
    }
}

// Defined here because the header only declares ConfigManager, and own_config_ needs the complete
// type to delete it.
QueryAnalyzer::~QueryAnalyzer() = default;

AnalysisResult QueryAnalyzer::analyze(const std::string& query) {
    if (!client_ || !model_ || model_->empty()) {
        KLOG_WARNING("QueryAnalyzer: No LLM client or model configured. Falling back to keyword-only search.");
        // The whole query becomes the single own keyword, and no names are looked up on this path.
        return AnalysisResult{{}, {}, {query}, 1};
    }
    // A search waits for this analysis, so the model gets a few seconds in all; past them the
    // requests are aborted and plain text matching decides, as when the model fails.
    std::string candidates;
    std::vector<std::string> related;
    std::atomic<bool> abort{false};
    // The client now holds a pointer to a local variable, so it must be taken back before analyze
    // returns.
    client_->set_cancel_flag(&abort);
    {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        // Declared after the mutex, the condition and the flag, so that it is joined before they
        // are destroyed. Results are built in locals and handed over under the lock.
        std::jthread worker([&] {
            std::string first = ask_for_names(query);
            std::vector<std::string> second;
            // If time ran out during the first question, the second is not asked.
            if (!abort.load()) second = expand_query(query);
            std::lock_guard lock(mutex);
            candidates = std::move(first);
            related = std::move(second);
            done = true;
            finished.notify_one();
        });
        // Declared after the worker, so it is released before the worker is joined. Were it held
        // during the join, a worker waiting to hand over its results would never finish.
        std::unique_lock lock(mutex);
        // The predicate covers a worker that is done before the wait begins, as well as spurious
        // wake-ups.
        if (!finished.wait_for(lock, time_limit_, [&] { return done; })) {
            abort = true;
            KLOG_WARNING("QueryAnalyzer: The model gave no analysis within {} s. Falling back to keyword search.",
                         std::chrono::duration_cast<std::chrono::seconds>(time_limit_).count());
        }
    }  // the worker ends promptly once its request is aborted
    client_->set_cancel_flag(nullptr);
    // A late worker may still have stored its answers between the timeout and the join; they are
    // dropped, so a timed-out analysis rests on the query alone.
    if (abort.load()) {
        candidates.clear();
        related.clear();
    }
    auto result = reconcile(candidates, query);
    // The text's own words stay first; related words only fill what is left of the list.
    for (const auto& word : related) {
        // own_keywords was fixed by reconcile and is not raised here, so it keeps marking where
        // the related words begin. With 13 own words, at most 2 related ones fit.
        if (result.keywords.size() >= MAX_KEYWORDS) break;
        if (!contains(result.keywords, word)) result.keywords.push_back(word);
    }
    return result;
}

// Returns the answer unparsed; reconcile searches it for known names, so names the model invents
// have no effect.
std::string QueryAnalyzer::ask_for_names(const std::string& query) {
    if (!client_ || !model_) return "";
    const std::string prompt = "\n以下の質問を読み、関係する【プロジェクト名】や【カテゴリー名】を、提示されたリストの中からすべて抜き出して答えなさい。\n"
                               "リストにないものは無視してください。\n\n【プロジェクト名リスト】\n" +
                               python_list(projects_) + "\n\n【カテゴリー名リスト】\n" + python_list(categories_) +
                               "\n\n質問: " + query + "\n答え:\n";
    // Errors must be caught here, since this runs on the worker thread and an exception leaving it
    // would end the program.
    try {
        return client_->generate(prompt, *model_);
    } catch (const std::exception& e) {
        KLOG_ERROR("Error during intent extraction: {}", e.what());
        return "";
    }
}

std::vector<std::string> QueryAnalyzer::expand_query(const std::string& query) {
    if (!client_ || !model_) return {};
    const std::string prompt = "ユーザーの検索クエリ: \"" + query + "\"\n\n"
                               "このクエリに対する表記揺れ、類義語、または関連するキーワードを3つ〜5つ挙げてください。\n"
                               "出力はカンマ区切りのキーワードのみとしてください。余計な説明は不要です。\n"
                               "例: クエリが「PC」なら -> パソコン, コンピュータ, ノートPC, 端末\n"
                               "例: クエリが「採用」なら -> リクルート, 面接, 人事, 雇用\n\n"
                               "関連キーワード:";
    try {
        const std::string answer = client_->generate(prompt, *model_);
        std::vector<std::string> words;
        if (answer.empty()) return words;
        // A related word is a word or a short name (no sentence punctuation, at most two blanks).
        // An answer that gives back a piece of the prompt (small models often repeat it) is not
        // trusted at all: the short words in it are the prompt's examples, not related words.
        bool echoed = false;
        // Besides judging the piece, it sets echoed. パソコン, with 4 characters and part of the
        // prompt's example, sets it; 端末, with 2, is too short to count as an echo.
        auto is_word_like = [&](const std::string& piece) {
            if (char_count(piece) >= 4 && prompt.find(piece) != std::string::npos) echoed = true;
            return looks_like_keyword(piece);
        };
        const std::string unified = replace_all(replace_all(answer, "、", ","), "\n", ",");
        size_t start = 0;
        // The bound is inclusive, so an answer ending in a comma yields one last empty piece,
        // which the length check rejects.
        while (start <= unified.size()) {
            const auto comma = unified.find(',', start);
            std::string piece(strip(unified.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
            // Works on single bytes, which is sound in UTF-8: these ASCII characters never occur
            // inside a multi-byte one.
            piece.erase(std::remove_if(piece.begin(), piece.end(), [](char c) { return c == '"' || c == '\'' || c == '*'; }),
                        piece.end());
            const size_t length = char_count(piece);
            // is_word_like comes first so that each piece is checked for an echo, also those whose
            // length rules them out.
            if (is_word_like(piece) && length >= 2 && length <= 15) words.push_back(piece);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        // One echoed piece discards the whole answer, including words accepted before it.
        if (echoed) words.clear();
        KLOG_INFO("QueryAnalyzer: Expanded '{}' -> {}", query, joined(words));
        return words;
    } catch (const std::exception& e) {
        KLOG_ERROR("QueryAnalyzer: Expansion failed: {}", e.what());
        return {};
    }
}

AnalysisResult QueryAnalyzer::reconcile(const std::string& raw_answer, const std::string& query) {
    // The line break keeps a name from matching across the end of the answer and the start of the
    // query.
    const std::string pool = raw_answer + "\n" + query;
    const std::string lower_pool = fold_case(pool);
    std::set<std::string> found_projects, found_categories;
    for (const auto& project : projects_) {
        if (lower_pool.find(fold_case(project)) != std::string::npos) found_projects.insert(project);
    }
    for (const auto& category : categories_) {
        if (lower_pool.find(fold_case(category)) != std::string::npos) found_categories.insert(category);
    }
    for (const auto& [word, label] : SYNONYMS()) {
        if (pool.find(word) == std::string::npos) continue;
        // Categories are tried first; a label known in neither list is ignored.
        if (contains(categories_, label)) {
            found_categories.insert(label);
        } else if (contains(projects_, label)) {
            found_projects.insert(label);
        }
    }
    // The nearest name with a ratio of at least 0.8. On a tie the greater name in byte order wins,
    // so the order of the list does not matter.
    auto closest = [](const std::string& word, const std::vector<std::string>& names) -> std::optional<std::string> {
        std::optional<std::string> best;
        double best_ratio = 0.0;
        for (const auto& name : names) {
            const double ratio = similarity_ratio(word, name);
            if (ratio < 0.8) continue;
            if (!best || ratio > best_ratio || (ratio == best_ratio && name > *best)) {
                best = name;
                best_ratio = ratio;
            }
        }
        return best;
    };
    // Catches misspelt names that the substring search missed. A category is considered only when
    // no project is close enough.
    for (const auto& word : split_words(pool)) {
        if (char_count(word) < 2 || found_projects.count(word) != 0 || found_categories.count(word) != 0) continue;
        if (auto project = closest(word, projects_)) {
            found_projects.insert(*project);
        } else if (auto category = closest(word, categories_)) {
            found_categories.insert(*category);
        }
    }

    // Keywords are the text's own words, never the model's: a verbose answer must not push them
    // out. Names found stay among them too, since a project's name also appears in its text.
    std::vector<std::string> keywords;
    for (auto& word : content_words(query)) {
        const size_t length = char_count(word);
        // Single characters are let through for now; the next step decides about them.
        if (length >= 1 && length <= 15 && split_words(word).size() == 1) keywords.push_back(std::move(word));
    }
    // With at least one longer word present, single characters are dropped. With none, the list is
    // emptied so that the query is cut into pieces below instead.
    if (std::any_of(keywords.begin(), keywords.end(), [](const auto& w) { return char_count(w) >= 2; })) {
        std::erase_if(keywords, [](const auto& w) { return char_count(w) < 2; });
    } else {
        keywords.clear();
    }
    // Cuts the query at punctuation and white space only: "PC、VPN？" gives PC and VPN. Pieces
    // outside 2 to 15 characters are dropped, so the list can still end up empty.
    if (keywords.empty()) {
        std::string piece;
        auto flush = [&] {
            const size_t length = char_count(piece);
            if (length >= 2 && length <= 15 && !contains(keywords, piece)) keywords.push_back(piece);
            piece.clear();
        };
        for (const char32_t c : utf8_to_code_points(query)) {
            const bool separator = c == U'、' || c == U'。' || c == U'!' || c == U'?' || c == U'？' || c == U'！' ||
                                   is_white_space(c);
            if (separator) {
                flush();
            } else {
                piece += utf8_encode(c);
            }
        }
        // The last piece has no separator after it.
        flush();
    }
    if (keywords.size() > MAX_KEYWORDS) keywords.resize(MAX_KEYWORDS);
    // Counted after the cut, so it never exceeds the list.
    const size_t own = keywords.size();
    return AnalysisResult{{found_projects.begin(), found_projects.end()},
                          {found_categories.begin(), found_categories.end()},
                          keywords, own};
}

}  // namespace kesmira::llm
