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
inline constexpr size_t CHAT_CONTENT_CHARS = 1000;
inline constexpr const char* NO_CONTEXT_TEXT = "過去のデータに関連情報はありませんでした。";

struct ChatAnswer {
    std::string reply;                         // the model's answer as it came
    std::string answer;                        // the reply with the source list when there are sources
    std::vector<store::MeetingRecord> sources; // the records it was given, newest first
};

class ChatService {
public:
    using Analyzer = std::function<AnalysisResult(const std::string& text, const std::vector<std::string>& projects,
                                                  const std::vector<std::string>& categories)>;
    using ClientMaker = std::function<std::unique_ptr<BaseLLMClient>()>;
    struct Options {
        Analyzer analyze;          // default: a QueryAnalyzer on the saved settings
        ClientMaker make_client;   // default: the active provider's client at the configured temperature
    };
    ChatService(ConfigManager& config, store::HistoryManager& history);
    ChatService(ConfigManager& config, store::HistoryManager& history, Options options);

    // `projects`: the projects to search (the screen's selector gives one), or none for the
    // projects the analysis finds.
    // Throws what the analysis, the store or the model throws (logged as "RAG Chat error: …").
    // With `on_text`, the answer streams to it as the model writes (the reply is the same text).
    ChatAnswer answer(const std::string& question, const std::vector<std::string>& projects,
                      const std::string& model_name, const BaseLLMClient::TextSink& on_text = {});
    // Up to three records the text would retrieve; empty for blank text.
    std::vector<store::MeetingRecord> preview(const std::string& text);

    // The texts the model sees.
    static std::string context_block(const store::MeetingRecord& record);
    static std::string system_prompt(const std::vector<store::MeetingRecord>& records);
    static std::string with_sources(const std::string& answer, const std::vector<store::MeetingRecord>& records);

private:
    std::vector<store::MeetingRecord> retrieve(const std::string& text, const std::vector<std::string>& chosen_projects,
                                               int limit);

    ConfigManager& config_;
    store::HistoryManager& history_;
    Analyzer analyze_;
    ClientMaker make_client_;
};

}  // namespace kesmira::llm
