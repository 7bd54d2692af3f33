#include "llm/chat_service.h"

#include "core/config_manager.h"
#include "core/logging.h"
#include "core/speaker_names.h"
#include "core/text.h"
#include "llm/llm_factory.h"
#include "store/history_manager.h"

namespace kesmira::llm {
namespace {

std::string or_default(const std::optional<std::string>& value, const char* fallback) {
    return value && !value->empty() ? *value : std::string(fallback);
}

// The names the user gave to the meeting's speakers, so the model can tell who "話者 1" is.
std::string speakers_line(const store::MeetingRecord& record) {
    const auto names = speaker_names_from_json(record.speaker_names);
    if (names.empty()) return "";
    std::string line = "- Speakers: ";
    bool first = true;
    for (const auto& [speaker, name] : names) {
        line += (first ? "" : ", ") + name + " (" + speaker_label(speaker) + ")";
        first = false;
    }
    return line + "\n";
}

}  // namespace

ChatService::ChatService(ConfigManager& config, store::HistoryManager& history)
    : ChatService(config, history, Options{}) {}

ChatService::ChatService(ConfigManager& config, store::HistoryManager& history, Options options)
    : config_(config), history_(history), analyze_(std::move(options.analyze)), make_client_(std::move(options.make_client)) {
    if (!analyze_) {
        analyze_ = [config = &config_](const std::string& text, const std::vector<std::string>& projects,
                          const std::vector<std::string>& categories) {
            return QueryAnalyzer(projects, categories, {.config = config}).analyze(text);
        };
    }
    if (!make_client_) make_client_ = [config = &config_] { return get_llm_client(*config); };
}

std::string ChatService::context_block(const store::MeetingRecord& record) {
    const bool meeting = record.source_type.value_or("meeting") == "meeting";
    const std::string content = record.minutes && !record.minutes->empty() ? *record.minutes : record.transcript.value_or("");
    return std::string("### ") + (meeting ? "Meeting" : "Document") + ": " + or_default(record.title, "名称未設定のアイテム") +
           " (" + (record.timestamp.empty() ? std::string("不明な日時") : record.timestamp) + ")\n" +
           "- Project: " + or_default(record.project_name, "その他") + "\n" +
           "- Tags: " + or_default(record.category, "未分類") + "\n" + speakers_line(record) +
           "Content: " + utf8_prefix(content, CHAT_CONTENT_CHARS) + "...";
}

std::string ChatService::system_prompt(const std::vector<store::MeetingRecord>& records) {
    std::string context;
    for (const auto& record : records) context += (context.empty() ? "" : "\n\n---\n\n") + context_block(record);
    if (records.empty()) context = NO_CONTEXT_TEXT;
    return "あなたは、過去の会議履歴にアクセスできる専門アシスタントです。\n"
           "以下のコンテキスト情報を参考にして、日本語で詳しく回答してください。\n"
           "[Context Info]\n" +
           context + "\n";
}

std::string ChatService::with_sources(const std::string& answer, const std::vector<store::MeetingRecord>& records) {
    if (records.empty()) return answer;
    std::string text = answer + "\n\n---\n**🔍 引用元:**\n";
    for (size_t i = 0; i < records.size(); ++i) {
        text += (i == 0 ? "" : "\n") + std::string("- ") + records[i].title.value_or("") + " (" + records[i].timestamp + ")";
    }
    return text;
}

std::vector<store::MeetingRecord> ChatService::retrieve(const std::string& text,
                                                        const std::vector<std::string>& chosen_projects, int limit) {
    const auto analysis = analyze_(text, history_.get_projects(), history_.get_categories());
    const std::vector<std::string>& projects = chosen_projects.empty() ? analysis.projects : chosen_projects;
    std::string search;
    for (const auto& keyword : analysis.keywords) search += (search.empty() ? "" : " ") + keyword;
    if (search.empty()) search = text;
    return history_.get_meetings_filtered(projects.empty() ? std::nullopt : std::optional(projects),
                                          analysis.categories.empty() ? std::nullopt : std::optional(analysis.categories),
                                          search, limit);
}

ChatAnswer ChatService::answer(const std::string& question, const std::vector<std::string>& projects,
                               const std::string& model_name, const BaseLLMClient::TextSink& on_text) {
    try {
        ChatAnswer result;
        result.sources = retrieve(question, projects, CHAT_CONTEXT_RECORDS);
        const auto client = make_client_();
        const std::vector<Message> messages = {Message{"system", system_prompt(result.sources), {}},
                                               Message{"user", question, {}}};
        result.reply = on_text ? client->chat_streamed(model_name, messages, on_text) : client->chat(model_name, messages);
        result.answer = with_sources(result.reply, result.sources);
        return result;
    } catch (const std::exception& e) {
        KLOG_ERROR("RAG Chat error: {}", e.what());
        throw;
    }
}

std::vector<store::MeetingRecord> ChatService::preview(const std::string& text) {
    const std::string trimmed(strip(text));
    if (trimmed.empty()) return {};
    return retrieve(trimmed, {}, CHAT_PREVIEW_RECORDS);
}

}  // namespace kesmira::llm
