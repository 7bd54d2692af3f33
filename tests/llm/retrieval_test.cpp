// Questions in everyday Japanese answered from stored meetings and documents, through the real
// analyzer, store and client against a scripted Ollama server: the right source is found and the
// sentence that answers reaches the model, whatever the model makes of the analysis prompts.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/config_manager.h"
#include "core/search_text.h"
#include "core/text.h"
#include "llm/chat_service.h"
#include "llm/query_analyzer.h"
#include "store/history_manager.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace kesmira::llm;

namespace {

// How the model answers the two analysis prompts.
enum class Analysis { Empty, RelatedWords, Verbose };

// Used to label failures with the mode in force. The return after the switch is there for values
// outside the enumerators, which a C++ enum can hold.
const char* name_of(Analysis analysis) {
    switch (analysis) {
        case Analysis::Empty: return "empty answer";
        case Analysis::RelatedWords: return "related words";
        case Analysis::Verbose: return "verbose answer repeating the prompt";
    }
    return "";
}

// Plays the server for the whole chain and tells the requests apart by their shape. Two messages
// with a system one first are the final question, which is recorded and gets a fixed reply; the
// two analysis prompts are recognised by a phrase in their text and answered according to the
// mode. Anything else, and both analysis prompts in Empty mode, gets an empty answer.
class ScriptedOllama {
public:
    ScriptedOllama() {
        auto& s = server_.server();
        s.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"models":[{"model":"gemma3:1b","size":815319791}]})", "application/json");
        });
        // The context length given here is the ceiling that the window size in the answer requests
        // is checked against.
        s.Post("/api/show", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"modelfile":"FROM gemma3:1b","details":{"format":"gguf","family":"gemma3"},
                               "model_info":{"gemma3.context_length":32768}})",
                            "application/json");
        });
        s.Post("/api/chat", [this](const httplib::Request& req, httplib::Response& res) {
            const auto body = nlohmann::json::parse(req.body);
            const auto& messages = body["messages"];
            const std::string last = messages.back().value("content", "");
            std::string answer;
            // Requests may be handled on different server threads, so the recording and the choice
            // of the answer are done under one lock.
            std::lock_guard lock(mutex_);
            // Matches only a conversation without earlier turns. A test that passes earlier
            // messages would send more than two, get an empty answer and leave no record here.
            if (messages.size() == 2 && messages[0].value("role", "") == "system") {
                system_prompts.push_back(messages[0].value("content", ""));
                windows.push_back(body["options"].value("num_ctx", 0));
                answer = "回答です。";
            } else if (last.find("【プロジェクト名リスト】") != std::string::npos) {
                // Names an existing project that has nothing to do with the questions, in single
                // quotes that are not valid JSON. If the name were used as a filter, the budget
                // record, which is in 営業部, would be lost.
                if (analysis == Analysis::RelatedWords) answer = "['経理']";
                // Repeats the prompt together with its list, so the project names offered there
                // occur in the answer although the model has chosen none of them.
                if (analysis == Analysis::Verbose) answer = "承知しました。" + last + "\nリストにあるものは次のとおりです。";
            } else if (last.find("関連キーワード:") != std::string::npos) {
                // Broad words, some of which also occur in the distractors: 会議 is in the title of
                // "next-x" and 資料 in that of "onboarding-x". They must not push the right source
                // out.
                if (analysis == Analysis::RelatedWords) answer = "費用, 日程, 担当者, 会議, 資料";
                if (analysis == Analysis::Verbose) {
                    // Mixes the repeated prompt, two kinds of comma and a full sentence, so
                    // splitting the answer yields fragments that are no keywords at all.
                    answer = last + " パソコン, コンピュータ, ノートPC, 端末\nこのクエリに関連するキーワードは以下のとおりです、"
                                    "リクルート、面接、人事、雇用";
                }
            }
            res.set_content(nlohmann::json({{"message", {{"role", "assistant"}, {"content", answer}}}, {"done", true}}).dump(),
                            "application/json");
        });
    }
    std::string url() const { return server_.url(); }
    Analysis analysis = Analysis::Empty;
    std::vector<std::string> system_prompts;
    std::vector<int> windows;  // num_ctx of each answer request
    std::mutex mutex_;

private:
    // Declared last and therefore destroyed first: the handlers use the members above and must not
    // outlive them.
    test::HttpTestServer server_;
};

// The key is only the test's name for a record; the store hands out its own ids. The project and
// category are empty for the documents.
struct Source {
    std::string key, title, text, project, category;
    bool document = false;
};

// One transcript segment per sentence, five seconds each.
std::vector<Segment> sentences_as_segments(const std::string& text) {
    std::vector<Segment> segments;
    std::string sentence;
    double at = 0.0;
    // Goes by code points, because "。" takes three bytes in UTF-8 and a loop over bytes could not
    // compare it with one character. The full stop stays in its sentence. The budget text, for
    // example, gives three segments at 0-5, 5-10 and 10-15 seconds, with the answer in the second.
    for (const char32_t c : utf8_to_code_points(text)) {
        sentence += utf8_encode(c);
        if (c == U'。') {
            segments.push_back(Segment{at, at + 5.0, sentence, std::nullopt});
            at += 5.0;
            sentence.clear();
        }
    }
    // Text after the last full stop becomes a segment of its own, so nothing is lost. An empty
    // text gives no segments.
    if (!sentence.empty()) segments.push_back(Segment{at, at + 5.0, sentence, std::nullopt});
    return segments;
}

// A long staff manual whose travel-expense rule sits past character 6,000, after a look-alike
// rule with the same word for "limit".
std::string manual() {
    std::string text = "社内規程集\n";
    // The length is counted in characters, not bytes. The filler stops once the text has reached
    // 6,400 characters, which puts the travel rule, added after the loop, well beyond 6,000. The
    // look-alike comes with article 7, near the beginning, so reading only the head of the
    // document finds the wrong limit.
    for (int article = 1; utf8_length(text) < 6400; ++article) {
        text += "第" + std::to_string(article) + "条 会議室の利用は前日までに予約し、使用後は机を元の配置に戻すこと。";
        if (article == 7) text += "備品購入の上限は一件三万円とし、超える場合は部長の承認を得る。";
    }
    text += "第九十条 交通費の上限は一日五千円とし、超える場合は事前申請を要する。";
    // Nineteen more articles follow, so the rule is not at the end of the document either.
    for (int article = 91; article < 110; ++article) text += "第" + std::to_string(article) + "条 書類の保存期間は七年とする。";
    return text;
}

// Targets first; each distractor is stored after its target, so it is the newer one.
std::vector<Source> fixture() {
    // Each "-x" record holds a fragment of the question meant for its partner. "budget-x" has
    // いくらか, which contains the いくら of the question, and "next-x" has 会議 inside 会議室. Being newer as
    // well, it would win if fragments or recency decided. A change to a text here must keep the
    // answering sentences below intact.
    return {
        {"budget", "第3四半期 予算会議", "皆さん揃いましたので始めます。来期の予算は総額1200万円で承認されました。内訳は来週共有します。", "営業部", "予算"},
        {"budget-x", "週次定例", "いくつか予定の確認をします。いくらか作業の遅れがあります。", "営業部", "Minutes"},
        {"next", "定例会議", "今月の振り返りをしました。次回の定例会議は12月20日の10時からです。議題は事前に共有します。", "営業部", "Minutes"},
        {"next-x", "会議室の予約について", "会議室Aの予約は毎週月曜に更新されます。大会議室は役員優先です。", "総務", "Minutes"},
        {"ads", "2026年度 販促費配分表", "項目,担当,金額\n広告費,佐藤,300万円\n展示会費,高橋,150万円\n", "", "", true},
        {"ads-x", "広告キャンペーン振り返り", "広告の効果は想定より高かった。次の施策を検討します。", "マーケ", "Minutes"},
        {"travel", "就業規程マニュアル", manual(), "", "", true},
        {"travel-x", "出張申請の手順", "出張の交通手段は原則として電車を使う。申請はワークフローで行う。", "", "", true},
        {"release", "製品企画会議", "試作の評価を共有しました。新製品のリリース日は3月15日に決まりました。広報と調整します。", "開発", "Minutes"},
        {"release-x", "リリースノート作成", "リリースノートの書き方を統一します。テンプレートを用意しました。", "開発", "Minutes"},
        {"outage", "障害振り返り", "先週の障害を振り返ります。サーバー移行で発生した不具合の原因は設定ファイルの文字コードでした。再発防止策を決めました。", "開発", "Bug-Report"},
        {"outage-x", "サーバー購入検討", "新しいサーバーの見積もりを比較しました。", "開発", "Minutes"},
        {"homework", "週次定例 第12回", "進捗を確認しました。宿題として田中さんが見積書を金曜までに作成することになりました。", "営業部", "Action-Items"},
        {"homework-x", "田中さん歓迎会の相談", "田中さんの歓迎会を来週開きます。会場を探します。", "総務", "Minutes"},
        {"closing", "経理規程", "経費精算の締め日は毎月25日です。領収書の原本を添付すること。", "", "", true},
        {"closing-x", "精算システム導入", "精算システムのベンダー三社を比較しました。", "経理", "Minutes"},
        {"onboarding", "人事定例", "新入社員の受け入れを話しました。オンボーディング資料は鈴木さんが作ります。", "人事", "Minutes"},
        {"onboarding-x", "資料テンプレート集", "資料の作り方とテンプレートの一覧です。", "", "", true},
        {"api", "API仕様書", "認証にはトークンを使う。APIのレート制限は毎分600件です。超えると429を返す。", "", "", true},
        {"api-x", "API設計レビュー", "APIのエラー形式を統一する方針を決めました。", "開発", "Minutes"},
        {"remote", "在宅勤務規程", "在宅勤務の手当は月額3000円を支給する。通信費を含む。", "", "", true},
        {"remote-x", "勤務時間の相談", "勤務時間の記録方法を見直します。", "人事", "Minutes"},
        {"hiring", "採用会議", "来期の採用計画を確認しました。採用面接は二回実施し、最終面接は役員が担当します。", "人事", "Recruitment"},
        {"hiring-x", "面接官トレーニング", "面接官の心得を共有しました。", "人事", "Minutes"},
    };
}

// The sentence has to be a verbatim part of the stored text, as the tests look for it in the
// prompt byte for byte. The source is a key of the fixture.
struct Question {
    std::string text, source, sentence;
};

const std::vector<Question>& questions() {
    static const std::vector<Question> list = {
        {"予算はいくら？", "budget", "来期の予算は総額1200万円で承認されました"},
        {"次の定例会議はいつ？", "next", "次回の定例会議は12月20日の10時からです"},
        {"広告費の担当は誰？", "ads", "広告費,佐藤,300万円"},
        {"交通費の上限は？", "travel", "交通費の上限は一日五千円"},
        {"新製品のリリース日はいつに決まりましたか", "release", "新製品のリリース日は3月15日に決まりました"},
        {"サーバー移行で発生した不具合の原因は何でしたか", "outage", "原因は設定ファイルの文字コードでした"},
        {"田中さんが引き受けた宿題は？", "homework", "田中さんが見積書を金曜までに作成する"},
        {"経費精算の締め日はいつですか", "closing", "経費精算の締め日は毎月25日です"},
        {"オンボーディング資料を誰が作りますか", "onboarding", "オンボーディング資料は鈴木さんが作ります"},
        {"API のレート制限は何件？", "api", "APIのレート制限は毎分600件です"},
        {"在宅勤務の手当はいくらですか", "remote", "在宅勤務の手当は月額3000円を支給する"},
        {"採用面接は何回ありますか", "hiring", "採用面接は二回実施し"},
    };
    return list;
}

class Retrieval : public ::testing::Test {
protected:
    void SetUp() override {
        // Points the provider at the scripted server, so the later questions go there and not to
        // an Ollama running on the developer's machine.
        config.set_provider_config("ollama_local", {{"base_url", ollama.url()}});
        for (const auto& source : fixture()) {
            // Records are added in the order of the fixture, which is what makes a distractor
            // newer than its target. Documents get a path and no segments; meetings get segments,
            // from which a passage can take its place in the recording.
            store::NewMeeting meeting{.title = source.title, .transcript = source.text, .project_name = source.project,
                                      .category = source.category};
            if (source.document) {
                meeting.source_type = "document";
                meeting.file_path = "/docs/" + source.key + ".txt";
            } else {
                meeting.transcript_segments = sentences_as_segments(source.text);
            }
            ids[source.key] = history.add_meeting(meeting);
        }
    }

    // Comes first because the configuration and the database are created inside it, and so it is
    // also destroyed last, after both have gone.
    test::TempDir dir;
    ScriptedOllama ollama;
    ConfigManager config{ConfigManager::Options{.config_path = dir / "config.json",
                                                .secret_store = std::make_shared<test::FakeSecretStore>()}};
    store::HistoryManager history{(dir / "history.db").string()};
    std::map<std::string, std::int64_t> ids;
};

}  // namespace

TEST_F(Retrieval, NaturalQuestionsFindTheirSourceAndSendTheAnsweringSentence) {
    ChatService chat(config, history);
    // Three modes times twelve questions. The source may stand anywhere in the list, since the
    // model's stray keywords can bring in others, but the answering sentence must be in the prompt
    // in all three modes.
    for (const auto analysis : {Analysis::Empty, Analysis::RelatedWords, Analysis::Verbose}) {
        ollama.analysis = analysis;
        for (const auto& question : questions()) {
            SCOPED_TRACE(std::string(name_of(analysis)) + ": " + question.text);
            ollama.system_prompts.clear();
            const auto result = chat.answer(question.text, {}, "ollama_local", "gemma3:1b");
            std::vector<std::int64_t> found;
            for (const auto& source : result.sources) found.push_back(source.id);
            EXPECT_NE(std::find(found.begin(), found.end(), ids.at(question.source)), found.end());
            // Exactly one final question per call. The assertion also guards the index below,
            // because the list was emptied just before.
            ASSERT_EQ(ollama.system_prompts.size(), 1u);
            EXPECT_NE(ollama.system_prompts[0].find(question.sentence), std::string::npos);
            // The window holds the whole prompt (about a token per character) and stays within the model's.
            EXPECT_GE(ollama.windows.back(), static_cast<int>(utf8_length(ollama.system_prompts[0])));
            EXPECT_LE(ollama.windows.back(), 32768);
            EXPECT_EQ(result.reply, "回答です。");
        }
    }
}

TEST_F(Retrieval, QuestionsSpelledOtherwiseFindTheSameSentence) {
    // The stored text says サーバー, オンボーディング, API and 締め日.
    const std::vector<Question> spelled_otherwise = {
        {"サーバ移行で発生した不具合の原因は何でしたか", "outage", "原因は設定ファイルの文字コードでした"},
        {"ｵﾝﾎﾞｰﾃﾞｨﾝｸﾞ資料を誰が作りますか", "onboarding", "オンボーディング資料は鈴木さんが作ります"},
        {"api のレート制限は何件？", "api", "APIのレート制限は毎分600件です"},
        {"経費精算の締日はいつですか", "closing", "経費精算の締め日は毎月25日です"},
    };
    ChatService chat(config, history);
    for (const auto& question : spelled_otherwise) {
        SCOPED_TRACE(question.text);
        ollama.system_prompts.clear();
        const auto result = chat.answer(question.text, {}, "ollama_local", "gemma3:1b");
        ASSERT_FALSE(result.sources.empty());
        EXPECT_EQ(result.sources[0].id, ids.at(question.source));
        ASSERT_EQ(ollama.system_prompts.size(), 1u);
        EXPECT_NE(ollama.system_prompts[0].find(question.sentence), std::string::npos);
    }
}

TEST_F(Retrieval, PassagesCarryTheirPlaceAndTheSourceListFollowsThem) {
    ChatService chat(config, history);
    const auto result = chat.answer("交通費の上限は？", {}, "ollama_local", "gemma3:1b");
    ASSERT_FALSE(result.passages.empty());
    // The manual's rule is sent as a passage of its own, not as the head of the document.
    EXPECT_EQ(result.passages[0].record.id, ids.at("travel"));
    // The id alone would prove little, because the rule about purchases with the same word 上限 is
    // in the same document. The passage itself has to contain the travel rule.
    EXPECT_NE(result.passages[0].text.find("交通費の上限"), std::string::npos);
    EXPECT_LE(utf8_length(result.passages[0].text), CHAT_PASSAGE_CHARS);
    EXPECT_EQ(result.sources[0].id, ids.at("travel"));

    const auto release = chat.answer("新製品のリリース日はいつに決まりましたか", {}, "ollama_local", "gemma3:1b");
    ASSERT_FALSE(release.passages.empty());
    EXPECT_TRUE(release.passages[0].start_s.has_value());  // a meeting's passage knows where it is in the recording
    EXPECT_NE(ollama.system_prompts.back().find("### Meeting: 製品企画会議 ("), std::string::npos);
    // The start of the time stamp is enough here: the three segments of this meeting end at 15
    // seconds.
    EXPECT_NE(ollama.system_prompts.back().find("Content: [録音 00:"), std::string::npos);
}

TEST_F(Retrieval, NothingFoundIsSaidWithoutAskingTheModel) {
    ChatService chat(config, history);
    std::string streamed;
    const auto result = chat.answer("有給休暇の繰り越しは？", {}, "ollama_local", "gemma3:1b",
                                    [&](std::string_view piece) { streamed += piece; });
    EXPECT_EQ(result.reply, NO_CONTEXT_TEXT);
    EXPECT_EQ(streamed, NO_CONTEXT_TEXT);
    EXPECT_TRUE(result.sources.empty());
    // Only final questions are recorded, so this does not rule out analysis prompts. The fixed
    // text must reach the callback as well as the reply, or a caller that shows only streamed
    // pieces would show nothing.
    EXPECT_TRUE(ollama.system_prompts.empty());
}

TEST_F(Retrieval, NamesFoundInTheQuestionRankButDoNotFilter) {
    // "予算" is both a category and the word searched for: the category's record ranks first, and
    // records outside it that hold the word are still found; a chosen project does filter.
    const auto other = history.add_meeting({.title = "部門予算の見直し", .transcript = "部門ごとの予算を見直した。",
                                            .project_name = "経理", .category = "Minutes"});
    // No ChatService takes part in this test, so the analyzer is connected to the store by hand,
    // with the projects and categories that the store passes in.
    history.set_query_analyzer([this](const std::string& query, const auto& projects, const auto& categories) {
        auto result = QueryAnalyzer(projects, categories, {.config = &config, .provider = "ollama_local", .model = "gemma3:1b"})
                          .analyze(query);
        return store::QueryAnalysis{result.projects, result.categories, result.keywords, result.own_keywords};
    });
    for (const auto analysis : {Analysis::Empty, Analysis::RelatedWords, Analysis::Verbose}) {
        SCOPED_TRACE(name_of(analysis));
        ollama.analysis = analysis;
        const auto hits = history.get_meetings_filtered({}, {}, "予算");
        std::vector<std::int64_t> found;
        for (const auto& hit : hits) found.push_back(hit.id);
        ASSERT_GE(found.size(), 2u);
        // First in spite of being older, so the matching category outweighs recency.
        EXPECT_EQ(found[0], ids.at("budget"));
        EXPECT_NE(std::find(found.begin(), found.end(), other), found.end());
        const auto chosen = history.get_meetings_filtered(std::vector<std::string>{"経理"}, {}, "予算");
        ASSERT_EQ(chosen.size(), 1u);
        EXPECT_EQ(chosen[0].id, other);
    }
}

TEST(ContentWords, QuestionsKeepTheirMeaningfulWords) {
    // The order counts, because whole vectors are compared: a compound comes first and its parts
    // follow, as in 広告費, 広告, 費. Question words, particles and the さん after a name are dropped,
    // while upper and lower case are kept. A text made only of such words gives an empty list.
    const struct {
        std::string text;
        std::vector<std::string> words;
    } cases[] = {
        {"予算はいくら？", {"予算"}},
        {"次の定例会議はいつ？", {"次", "定例会議", "定例", "会議"}},
        {"広告費の担当は誰？", {"広告費", "広告", "費", "担当"}},
        {"田中さんが引き受けた宿題は？", {"田中", "引き受け", "宿題"}},
        {"What is the budget for Q3?", {"budget", "Q3"}},
        {"について", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(content_words(c.text), c.words) << c.text;
}

TEST(BigramIndex, ATermIsFoundWhereverItStandsInTheText) {
    // The index text and the query expression agree: phrases of pairs, a prefix for one character,
    // folded width and case.
    EXPECT_EQ(bigram_index_text("予算案 ＡＢＣ Q3"), "予算 算案 案 abc q3");
    EXPECT_EQ(bigram_match_expression("予算"), "\"予算\"");
    // The pairs stand in one quoted phrase, so they must follow each other in the text. 交通 and 通費
    // in separate places do not match.
    EXPECT_EQ(bigram_match_expression("交通費"), "\"交通 通費\"");
    EXPECT_EQ(bigram_match_expression("費"), "\"費\"*");
    EXPECT_EQ(bigram_match_expression("ＡＩ"), "\"ai\"*");
    // Nothing is left to search for once punctuation is dropped, and the result is an empty
    // expression, not an empty pair of quotes.
    EXPECT_EQ(bigram_match_expression("!?"), "");
}
