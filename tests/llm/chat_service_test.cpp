// Chat over stored meetings and documents, with a scripted analysis and model.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/config_manager.h"
#include "core/logging.h"
#include "core/text.h"
#include "llm/chat_service.h"
#include "store/glossary.h"
#include "store/document_parts.h"
#include "store/history_manager.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace kesmira::llm;

namespace {

// Stands in for a model: chat() copies the messages it is given into a vector owned by the test,
// then answers with a fixed sentence or throws. The service gets a new client from each
// make_client call, so what was sent has to be kept outside the client.
struct RecordingClient : BaseLLMClient {
    explicit RecordingClient(std::vector<Message>& sent, bool fail) : sent_(sent), fail_(fail) {}
    std::vector<std::string> get_available_models() override { return {}; }
    std::string generate_minutes(const std::string&, const std::string&, const VisualContexts&) override { return ""; }
    std::string extract_category(const std::string&, const std::string&) override { return ""; }
    std::string generate_title(const std::string&, const std::string&) override { return ""; }
    std::string chat(const std::string&, const std::vector<Message>& messages) override {
        // Recorded before the throw, so a failing call leaves its messages behind as well.
        sent_ = messages;
        if (fail_) throw std::runtime_error("Chat failed: model not found");
        return "答えです。";
    }
    // A reference, so the vector must outlive the client; the fixture's member does.
    std::vector<Message>& sent_;
    bool fail_;
};

// Gives each test its own directory, settings and history database, and a service whose question
// analysis and model are both scripted. Tests fill the history, ask through service(), then read
// the result and the messages left in sent.
class Chat : public ::testing::Test {
protected:
    // The analysis passed in is what the service gets for every question. Without one, the
    // question itself becomes the single keyword, so a test that asks 予算 searches for 予算.
    ChatService service(AnalysisResult analysis = {}) {
        return ChatService(config, history,
                           {.analyze = [analysis](const std::string& text, const auto&, const auto&, const auto&, const auto&) {
                                auto result = analysis;
                                if (result.keywords.empty()) result.keywords = {text};
                                // Counts the scripted keywords all as the question's own, after
                                // the fallback above has filled them in; taken earlier, the count
                                // would be 0 for an empty analysis.
                                result.own_keywords = result.keywords.size();
                                return result;
                            },
                            .make_client = [this](const std::string&) { return std::make_unique<RecordingClient>(sent, fail); }});
    }

    // Declared before config and history, which keep their files in it: members are built in this
    // order and destroyed in reverse, so the directory outlasts both.
    test::TempDir dir;
    test::LogCapture log;
    ConfigManager config{ConfigManager::Options{.config_path = dir / "config.json",
                                                .secret_store = std::make_shared<test::FakeSecretStore>()}};
    store::HistoryManager history{(dir / "history.db").string()};
    std::vector<Message> sent;
    // Read when a client is made, so it has to be set before the question is asked.
    bool fail = false;
};

}  // namespace

TEST_F(Chat, NoMatchingRecordIsSaidPlainlyWithoutAskingTheModel) {
    history.add_meeting({.title = "雑談", .transcript = "天気の話"});
    const auto result = service().answer("予算はいくら？", {}, "gemma3:1b");
    EXPECT_EQ(result.answer, "過去のデータに関連情報はありませんでした。");
    EXPECT_TRUE(result.sources.empty());
    // Still empty because chat() was never reached; any call would have left its messages here.
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(ChatService::system_prompt(std::vector<Passage>{}),
              "あなたは、過去の会議履歴にアクセスできる専門アシスタントです。\n"
              "以下のコンテキスト情報を参考にして、日本語で詳しく回答してください。\n"
              "[Context Info]\n過去のデータに関連情報はありませんでした。\n");
}

TEST_F(Chat, PassagesOfMeetingsAndDocumentsBecomeContextBlocksAndSources) {
    std::string long_transcript;
    for (int i = 0; i < 300; ++i) long_transcript += "予算の議論を続けた。";  // 3 000 characters
    const auto meeting = history.add_meeting(
        {.title = "予算会議", .transcript = long_transcript, .project_name = "Alpha", .category = "Minutes"});
    // The empty project name and the missing category are deliberate: the context block below must
    // show その他 and 未分類 in their place.
    const auto document = history.add_meeting({.title = "予算メモ", .transcript = "予算表", .project_name = "",
                                                .source_type = "document", .file_path = "/notes/a.md"});
    // Gives the document minutes besides its transcript 予算表. The block expected below quotes the
    // minutes, marked [議事録].
    history.update_minutes(document, "予算の要約", "m");

    const auto result = service().answer("予算", {}, "gemma3:1b");
    ASSERT_EQ(result.sources.size(), 2u);
    // The system prompt with the context comes first, then the question unchanged.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].content, "予算");
    const auto& system = sent[0].content;
    // The store sets the timestamps, so they are read back to build the expected text.
    const auto first = history.get_meeting(meeting)->timestamp, second = history.get_meeting(document)->timestamp;
    // The meeting's passages say the word most often; each is a stretch of the transcript, not its head alone.
    EXPECT_EQ(result.sources[0].id, meeting);
    EXPECT_TRUE(system.find("### Meeting: 予算会議 (" + first + ")\n- Project: Alpha\n- Tags: Minutes\nContent: 予算の議論を続けた。") !=
                std::string::npos) << system;
    // The separator in front of the heading shows that the document's block follows another one
    // instead of opening the context.
    EXPECT_NE(system.find("\n\n---\n\n### Document: 予算メモ (" + second + ")\n- Project: その他\n- Tags: 未分類\nContent: [議事録] 予算の要約..."),
              std::string::npos) << system;
    // The limit counts characters, not bytes: this Japanese text takes three bytes for each
    // character in UTF-8.
    for (const auto& passage : result.passages) EXPECT_LE(utf8_length(passage.text), CHAT_PASSAGE_CHARS);
    // The service appends the source list to the model's answer. The meeting is listed once,
    // however many of its passages were used.
    EXPECT_EQ(result.answer, "答えです。\n\n---\n**🔍 引用元:**\n- 予算会議 (" + first + ")\n- 予算メモ (" + second + ")");
}

TEST(Passages, CutAtSegmentsWithOverlapOrAtSentenceEnds) {
    store::MeetingRecord meeting;
    meeting.source_type = "meeting";
    std::vector<Segment> segments;
    // Segment i starts at i * 10 seconds and holds 30 equal letters, so a start time leads back to
    // its segment: 110.0 / 10 is index 11. The 40 segments come to 1 200 characters, enough for
    // more than one run.
    for (int i = 0; i < 40; ++i) segments.push_back(Segment{i * 10.0, i * 10.0 + 9.0, std::string(30, 'a' + i % 26), std::nullopt});
    meeting.transcript_segments = store::segments_to_json(segments);
    const auto runs = cut_passages(meeting);
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ(runs[0].start_s, 0.0);
    // Each run begins with the last segment of the one before it.
    EXPECT_EQ(*runs[1].start_s, segments[static_cast<size_t>(*runs[1].start_s / 10.0)].start);
    // The segment that opens the second run must also be in the text of the first, which is the
    // overlap itself.
    EXPECT_NE(runs[0].text.find(segments[static_cast<size_t>(*runs[1].start_s / 10.0)].text), std::string::npos);

    store::MeetingRecord document;
    document.source_type = "document";
    std::string text;
    // Every sentence starts with これは and ends with です。, so a cut inside one would show at either
    // end of a piece. With 15 or 16 characters each, the 100 sentences come to 1 590.
    for (int i = 0; i < 100; ++i) text += "これは規程の第" + std::to_string(i) + "条の本文です。";
    document.transcript = text;
    const auto pieces = cut_passages(document);
    ASSERT_GE(pieces.size(), 3u);
    for (const auto& piece : pieces) {
        EXPECT_LE(utf8_length(piece.text), CHAT_PASSAGE_CHARS);
        EXPECT_TRUE(piece.text.ends_with("です。")) << piece.text;  // cut after a sentence
        EXPECT_TRUE(piece.text.starts_with("これは")) << piece.text;
    }
    EXPECT_NE(pieces.back().text.find("第99条"), std::string::npos);  // nothing at the end is lost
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
    // Five Beta records match by now, the one from the start and the four just added, so the three
    // returned show the cap.
    EXPECT_EQ(service({{"Beta"}, {}, {"予算"}}).preview("Betaの予算").size(), 3u);
    // The ideographic space counts as blank too, so this question yields nothing even though the
    // scripted analysis would make a keyword of it.
    EXPECT_TRUE(service().preview(" \u3000 ").empty());

    fail = true;
    // The stored records match 予算, so the model is reached and its exception passes through
    // answer(). Without a match the fixed sentence would come back and nothing would be thrown.
    EXPECT_THROW(service().answer("予算", {}, "__no_models__"), std::runtime_error);
    EXPECT_TRUE(log.has("RAG Chat error: Chat failed: model not found"));
}

TEST_F(Chat, TheAnswerIsToldHowTheCompanySpellsTheTermsOfTheProjectsItDrawsOn) {
    // Opens the same database file as the fixture's history, which is how the service comes to see
    // these terms.
    store::Glossary glossary((dir / "history.db").string());
    glossary.add("東和精機", "トウワセイキ");
    // The third argument ties a term to one project; 東和精機 above has none and is expected whichever
    // project the answer draws on.
    glossary.add("ルミナス計画", "", std::string("Alpha"));
    glossary.add("別案件", "", std::string("Beta"));
    history.add_meeting({.title = "定例", .transcript = "予算の話をした。", .project_name = "Alpha"});

    service().answer("予算", {}, "gemma3:1b");
    ASSERT_EQ(sent.size(), 2u);
    const auto& system = sent[0].content;
    EXPECT_NE(system.find("[用語集]"), std::string::npos) << system;
    // A reading follows its term in full-width brackets, and a term stored without one stands
    // bare.
    EXPECT_NE(system.find("ルミナス計画、東和精機（トウワセイキ）"), std::string::npos) << system;
    // A project the answer does not draw on keeps its terms to itself.
    EXPECT_EQ(system.find("別案件"), std::string::npos) << system;
}

TEST_F(Chat, AnAnswerFromADocumentCitesItsPagesSheetsOrSlides) {
    // What the knowledge scanner stores of a PDF and a workbook: parts with their places.
    std::string filler;
    for (int i = 0; i < 60; ++i) filler += "一般的な説明の文です。";  // longer than a passage
    // Page 1 never says 交通費. Page 3 says it only after the filler, beyond what the page's first
    // passage can hold, so a later passage of a page must still know which page it came from.
    const auto rules = history.add_meeting(
        {.title = "就業規則.pdf", .transcript = store::compose_document_text({{"1ページ", filler},
                                                                              {"2ページ", "出張の交通費は上限3万円とする。"},
                                                                              {"3ページ", filler + "交通費の精算は月末。"}}),
         .project_name = "Knowledge Library", .category = "PDF", .source_type = "document", .file_path = "/k/就業規則.pdf"});
    const auto estimate = history.add_meeting(
        {.title = "見積.xlsx", .transcript = store::compose_document_text({{"シート「見積」", "交通費 | 12000"}}),
         .project_name = "Knowledge Library", .category = "XLSX", .source_type = "document", .file_path = "/k/見積.xlsx"});

    const auto result = service().answer("交通費", {}, "m");
    ASSERT_EQ(result.sources.size(), 2u);
    ASSERT_EQ(result.source_locations.size(), 2u);
    // Keyed by record id, because the test does not fix which of the two sources ranks first.
    // source_locations runs parallel to sources, one list of places for each record.
    std::map<std::int64_t, std::vector<std::string>> places;
    for (size_t i = 0; i < result.sources.size(); ++i) places[result.sources[i].id] = result.source_locations[i];
    EXPECT_EQ(places[estimate], std::vector<std::string>{"シート「見積」"});
    auto pages = places[rules];
    // Sorted because the pages may come in order of relevance, not of page number.
    std::sort(pages.begin(), pages.end());
    EXPECT_EQ(pages, (std::vector<std::string>{"2ページ", "3ページ"}));  // page 1 does not mention it
    for (const auto& passage : result.passages) {
        // The stored text marks its place lines with a form feed; a passage must carry the place
        // in location and not in its text.
        EXPECT_EQ(passage.text.find('\f'), std::string::npos) << "a place line leaked into " << passage.text;
        EXPECT_FALSE(passage.location.empty());
    }
    const auto& system = sent.at(0).content;
    EXPECT_NE(system.find("Content: [2ページ] 出張の交通費は上限3万円とする。..."), std::string::npos) << system;
    EXPECT_NE(system.find("Content: [シート「見積」] 交通費 | 12000..."), std::string::npos) << system;
    const auto& first = result.sources[0];
    // Built from whichever source came first. The closing bracket is left out, since further
    // places can follow the first, as with the two pages of the PDF.
    const std::string cited = first.title.value_or("") + "（" + result.source_locations[0][0];
    EXPECT_NE(result.answer.find("**🔍 引用元:**\n- " + cited), std::string::npos) << result.answer;

    // A whole document's head, as the record-level block shows it, has no place lines either.
    EXPECT_EQ(ChatService::context_block(*history.get_meeting(estimate)).find('\f'), std::string::npos);
}
