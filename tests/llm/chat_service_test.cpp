// Chat over stored meetings and documents, with a scripted analysis and model.
#include <gtest/gtest.h>

#include "core/config_manager.h"
#include "core/logging.h"
#include "core/text.h"
#include "llm/chat_service.h"
#include "store/history_manager.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace kesmira::llm;

namespace {

struct RecordingClient : BaseLLMClient {
    explicit RecordingClient(std::vector<Message>& sent, bool fail) : sent_(sent), fail_(fail) {}
    std::vector<std::string> get_available_models() override { return {}; }
    std::string generate_minutes(const std::string&, const std::string&, const VisualContexts&) override { return ""; }
    std::string extract_category(const std::string&, const std::string&) override { return ""; }
    std::string generate_title(const std::string&, const std::string&) override { return ""; }
    std::string chat(const std::string&, const std::vector<Message>& messages) override {
        sent_ = messages;
        if (fail_) throw std::runtime_error("Chat failed: model not found");
        return "答えです。";
    }
    std::vector<Message>& sent_;
    bool fail_;
};

class Chat : public ::testing::Test {
protected:
    ChatService service(AnalysisResult analysis = {}) {
        return ChatService(config, history,
                           {.analyze = [analysis](const std::string& text, const auto&, const auto&) {
                                auto result = analysis;
                                if (result.keywords.empty()) result.keywords = {text};
                                return result;
                            },
                            .make_client = [this] { return std::make_unique<RecordingClient>(sent, fail); }});
    }

    test::TempDir dir;
    test::LogCapture log;
    ConfigManager config{ConfigManager::Options{.config_path = dir / "config.json",
                                                .secret_store = std::make_shared<test::FakeSecretStore>()}};
    store::HistoryManager history{(dir / "history.db").string()};
    std::vector<Message> sent;
    bool fail = false;
};

}  // namespace

TEST_F(Chat, NoMatchingRecordGivesTheNoContextTextAndNoSources) {
    history.add_meeting({.title = "雑談", .transcript = "天気の話"});
    const auto result = service().answer("予算はいくら？", {}, "gemma3:1b");
    EXPECT_EQ(result.answer, "答えです。");
    EXPECT_TRUE(result.sources.empty());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].role, "system");
    EXPECT_EQ(sent[0].content,
              "あなたは、過去の会議履歴にアクセスできる専門アシスタントです。\n"
              "以下のコンテキスト情報を参考にして、日本語で詳しく回答してください。\n"
              "[Context Info]\n過去のデータに関連情報はありませんでした。\n");
    EXPECT_EQ(sent[1].role, "user");
    EXPECT_EQ(sent[1].content, "予算はいくら？");
}

TEST_F(Chat, MeetingsAndDocumentsBecomeContextBlocksAndSources) {
    std::string long_transcript;
    for (int i = 0; i < 300; ++i) long_transcript += "予算の議論を続けた。";  // 3 000 characters
    const auto meeting = history.add_meeting(
        {.title = "予算会議", .transcript = long_transcript, .project_name = "Alpha", .category = "Minutes"});
    const auto document = history.add_meeting({.title = "予算メモ", .transcript = "予算表", .project_name = "",
                                                .source_type = "document", .file_path = "/notes/a.md"});
    history.update_minutes(document, "予算の要約", "m");

    const auto result = service().answer("予算", {}, "gemma3:1b");
    ASSERT_EQ(result.sources.size(), 2u);
    const auto& system = sent[0].content;
    const auto first = history.get_meeting(document)->timestamp, second = history.get_meeting(meeting)->timestamp;
    EXPECT_NE(system.find("### Document: 予算メモ (" + first + ")\n- Project: その他\n- Tags: 未分類\nContent: 予算の要約..."),
              std::string::npos)
        << system;
    EXPECT_NE(system.find("\n\n---\n\n### Meeting: 予算会議 (" + second + ")\n- Project: Alpha\n- Tags: Minutes\nContent: " +
                          utf8_prefix(long_transcript, 1000) + "...\n"),
              std::string::npos);
    EXPECT_EQ(result.answer, "答えです。\n\n---\n**🔍 引用元:**\n- 予算メモ (" + first + ")\n- 予算会議 (" + second + ")");
}

TEST_F(Chat, TheChosenProjectAloneIsSearchedAndFailuresReachTheCaller) {
    history.add_meeting({.title = "A", .transcript = "予算の件", .project_name = "Alpha"});
    history.add_meeting({.title = "B", .transcript = "予算の件", .project_name = "Beta"});
    // The analysis names Beta, the selector says Alpha: Alpha alone.
    const auto result = service({{"Beta"}, {}, {"予算"}}).answer("Betaの予算", {"Alpha"}, "m");
    ASSERT_EQ(result.sources.size(), 1u);
    EXPECT_EQ(result.sources[0].project_name, "Alpha");
    // The preview uses the analysis's projects, at most three records.
    for (int i = 0; i < 4; ++i) history.add_meeting({.title = "B" + std::to_string(i), .transcript = "予算", .project_name = "Beta"});
    EXPECT_EQ(service({{"Beta"}, {}, {"予算"}}).preview("Betaの予算").size(), 3u);
    EXPECT_TRUE(service().preview(" \u3000 ").empty());

    fail = true;
    EXPECT_THROW(service().answer("予算", {}, "__no_models__"), std::runtime_error);
    EXPECT_TRUE(log.has("RAG Chat error: Chat failed: model not found"));
}
