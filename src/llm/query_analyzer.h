#pragma once
// Turns a question or search text into search parameters: the known projects and categories it
// refers to, and up to 15 keywords. The model is asked two simple things (pick names from a list;
// list related words); plain text matching does the rest, so a poor or missing answer still gives
// a useful result. Built for one analysis on the caller's thread; never throws from analyze.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "llm/base_llm_client.h"

namespace kesmira {
class ConfigManager;
}

namespace kesmira::llm {

const std::vector<std::pair<std::string, std::string>>& SYNONYMS();

// `keywords` begins with the text's own words (`own_keywords` of them), in the order they were
// written; words the model related to them follow. Names the text or the model mention are only
// those of the known lists.
struct AnalysisResult {
    std::vector<std::string> projects;
    std::vector<std::string> categories;
    std::vector<std::string> keywords;
    size_t own_keywords = 0;
    bool operator==(const AnalysisResult&) const = default;
};

// Python difflib's SequenceMatcher(None, a, b).ratio() on code points: 2·M / T.
double similarity_ratio(const std::string& a, const std::string& b);

// A search waits for the analysis; a slow model must not make it wait for long.
inline constexpr std::chrono::milliseconds ANALYSIS_TIME_LIMIT{std::chrono::seconds(5)};

class QueryAnalyzer {
public:
    struct Options {
        ConfigManager* config = nullptr;            // default: a store reading the saved settings
        std::optional<std::string> provider;        // default: the active provider
        std::optional<std::string> model;           // default: the provider's "model", else its last model
        std::unique_ptr<BaseLLMClient> client;      // default: built from the provider's settings
        // How long analyze waits for the model in all before it falls back to plain text matching.
        std::chrono::milliseconds time_limit = ANALYSIS_TIME_LIMIT;
    };
    QueryAnalyzer(std::vector<std::string> projects, std::vector<std::string> categories);
    QueryAnalyzer(std::vector<std::string> projects, std::vector<std::string> categories, Options options);
    ~QueryAnalyzer();

    AnalysisResult analyze(const std::string& query);
    // Related words for the query from the model (empty on failure). Only short words are taken:
    // pieces of prose, or of the prompt echoed back, are not.
    std::vector<std::string> expand_query(const std::string& query);
    // The plain-text step: the known names and synonyms in the model's answer and the query, and
    // the query's own words (never the model's) as keywords. Needs no model.
    AnalysisResult reconcile(const std::string& raw_answer, const std::string& query);

    const std::optional<std::string>& model() const { return model_; }
    bool has_client() const { return client_ != nullptr; }

private:
    // The model's pick of project and category names for the query ("" on failure).
    std::string ask_for_names(const std::string& query);

    std::vector<std::string> projects_;
    std::vector<std::string> categories_;
    std::unique_ptr<ConfigManager> own_config_;
    std::optional<std::string> model_;
    std::unique_ptr<BaseLLMClient> client_;
    std::chrono::milliseconds time_limit_ = ANALYSIS_TIME_LIMIT;
};

}  // namespace kesmira::llm
