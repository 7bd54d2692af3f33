#pragma once
// Questions about past meetings and knowledge documents, answered from the store: the question is
// analysed, up to five matching records are packed into a system prompt, and the model answers.
// UI-free: the chat screen and the command line call it from worker threads. Blocking; safe to
// call from several threads at once (the store and settings follow their own rules).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/base_llm_client.h"
#include "llm/query_analyzer.h"
#include "store/records.h"

namespace kesmira {
class ConfigManager;
namespace store {
class HistoryManager;
}
}  // namespace kesmira

namespace kesmira::llm {

inline constexpr int CHAT_CONTEXT_RECORDS = 5;
inline constexpr int CHAT_PREVIEW_RECORDS = 3;
// Records searched for passages, and passages sent with a question.
inline constexpr int CHAT_CANDIDATE_RECORDS = 12;
inline constexpr size_t CHAT_CONTEXT_PASSAGES = 6;
// A passage is about this many characters; neighbours share about a fifth of it.
inline constexpr size_t CHAT_PASSAGE_CHARS = 500;
inline constexpr size_t CHAT_CONTENT_CHARS = 1000;
inline constexpr const char* NO_CONTEXT_TEXT = "過去のデータに関連情報はありませんでした。";

// A piece of a record that answers a question: a stretch of a meeting's transcript (with its
// place in the recording), of its minutes, or of a document.
struct Passage {
    store::MeetingRecord record;
    std::string text;
    std::optional<double> start_s;  // where the stretch begins in the recording
    bool from_minutes = false;
    double score = 0.0;
    std::string location;  // a document's page, sheet or slide ("3ページ"); empty when it has none
};

struct ChatAnswer {
    std::string reply;                         // the model's answer as it came (or the no-hits text)
    std::string answer;                        // the reply with the source list when there are sources
    std::vector<store::MeetingRecord> sources; // the records of the passages it was given, best first
    std::vector<Passage> passages;             // what the model was given
    // Per source (same order): the pages, sheets or slides its passages came from, first seen first.
    std::vector<std::vector<std::string>> source_locations;
};

// The passages of a record: its minutes, and its transcript cut at segment boundaries (a
// meeting's) or at sentence ends (a document's, within each page, sheet or slide), about
// CHAT_PASSAGE_CHARS each, overlapping.
std::vector<Passage> cut_passages(const store::MeetingRecord& record);

class ChatService {
public:
    // Analyses a text for a request; `provider` and `model` are the request's.
    using Analyzer = std::function<AnalysisResult(const std::string& text, const std::vector<std::string>& projects,
                                                  const std::vector<std::string>& categories,
                                                  const std::string& provider, const std::string& model)>;
    using ClientMaker = std::function<std::unique_ptr<BaseLLMClient>(const std::string& provider)>;
    struct Options {
        Analyzer analyze;          // default: a QueryAnalyzer on the request's provider and model
        ClientMaker make_client;   // default: the provider's client at the configured temperature
    };
    ChatService(ConfigManager& config, store::HistoryManager& history);
    ChatService(ConfigManager& config, store::HistoryManager& history, Options options);

    // `projects`: the projects to search (the screen's selector gives one), or none for any
    // (projects the question names then rank higher). Every model call for the question (its
    // analysis and the answer) goes to `provider` with `model_name`; nothing is sent elsewhere.
    // When nothing matches, the answer says so and no model is asked.
    // Throws what the analysis, the store or the model throws (logged as "RAG Chat error: …").
    // With `on_text`, the answer streams to it as the model writes (the reply is the same text).
    ChatAnswer answer(const std::string& question, const std::vector<std::string>& projects,
                      const std::string& provider, const std::string& model_name,
                      const BaseLLMClient::TextSink& on_text = {});
    // The same on the active provider.
    ChatAnswer answer(const std::string& question, const std::vector<std::string>& projects,
                      const std::string& model_name, const BaseLLMClient::TextSink& on_text = {});
    // Up to three records the text would retrieve; empty for blank text. Default provider: the
    // active one, with the model last chosen for it.
    std::vector<store::MeetingRecord> preview(const std::string& text, const std::string& provider = "",
                                              const std::string& model_name = "");

    // The texts the model sees.
    static std::string context_block(const store::MeetingRecord& record);
    static std::string context_block(const Passage& passage);
    static std::string system_prompt(const std::vector<store::MeetingRecord>& records);
    static std::string system_prompt(const std::vector<Passage>& passages);
    // `locations`, when given, holds per record the places cited ("規程.pdf（3ページ、5ページ）").
    static std::string with_sources(const std::string& answer, const std::vector<store::MeetingRecord>& records,
                                    const std::vector<std::vector<std::string>>& locations = {});

private:
    struct Retrieval {
        std::vector<store::MeetingRecord> records;  // most relevant first
        std::vector<std::string> terms, related;    // what was searched for
    };
    Retrieval retrieve(const std::string& text, const std::vector<std::string>& chosen_projects,
                       const std::string& provider, const std::string& model, int limit);

    ConfigManager& config_;
    store::HistoryManager& history_;
    Analyzer analyze_;
    ClientMaker make_client_;
};

}  // namespace kesmira::llm
