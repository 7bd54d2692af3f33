// The minutes service with a scripted client: direct and map-reduce generation, what is stored,
// the status texts and the error texts.
#include <gtest/gtest.h>

#include "core/config_manager.h"
#include "core/event_bus.h"
#include "core/logging.h"
#include "core/model_registry.h"
#include "core/text.h"
#include "llm/minutes_service.h"
#include "llm/ollama_local_client.h"
#include "fake_ollama.h"
#include "store/glossary.h"
#include "store/history_manager.h"
#include "support/store_env.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace kesmira::llm;

namespace {

// Shared by the clients a service creates. It lives in the fixture, because the service owns those
// clients and a test could not look into them after a call.
struct Calls {
    std::vector<std::string> chats, minutes_inputs, title_inputs;
    std::string title = "予算の確認";
    // Set to an empty string, it makes the model answer nothing; left unset, the client makes up
    // its own answer.
    std::optional<std::string> minutes_answer;  // what generate_minutes answers when set
    std::string fail_with;  // thrown by the section calls when set
};

// Holds a reference to the Calls it was given, so that object must outlive the client.
struct ScriptedClient : BaseLLMClient {
    explicit ScriptedClient(Calls& calls) : calls_(calls) {}
    std::vector<std::string> get_available_models() override { return {"m1", "m2"}; }
    std::string generate_minutes(const std::string& transcript, const std::string&, const VisualContexts&) override {
        // Checked before the input is recorded, so a failed call leaves no trace in
        // minutes_inputs. chat() below does the same.
        if (!calls_.fail_with.empty()) throw std::runtime_error(calls_.fail_with);
        calls_.minutes_inputs.push_back(transcript);
        if (calls_.minutes_answer) return *calls_.minutes_answer;
        // The answer states how many characters arrived, which lets a test see from the result
        // that the whole transcript was sent.
        return "# 議事録\n" + std::to_string(utf8_length(transcript));
    }
    std::string extract_category(const std::string&, const std::string&) override { return ""; }
    std::string generate_title(const std::string& minutes, const std::string&) override {
        calls_.title_inputs.push_back(minutes);
        return calls_.title;
    }
    std::string chat(const std::string&, const std::vector<Message>& messages) override {
        if (!calls_.fail_with.empty()) throw std::runtime_error(calls_.fail_with);
        // Stored first, then counted, so the first section is answered with "- 要点 1". Only the
        // last message is kept, the one that carries the section.
        calls_.chats.push_back(messages.back().content);
        return "- 要点 " + std::to_string(calls_.chats.size());
    }
    Calls& calls_;
};

class Minutes : public ::testing::Test, protected test::StoreEnv {
protected:
    // The factory captures the fixture, so a service must not be used after its test has ended.
    MinutesService service() {
        return MinutesService(config, {.history = &history,
                                       .events = &bus,
                                       .make_client = [this](const std::string&) {
                                           return std::make_unique<ScriptedClient>(calls);
                                       }});
    }
    // Repeats a pool of 16 characters up to the wanted length. They take three bytes each in
    // UTF-8, so code that counted bytes would see 3999 characters as 11997 and split a text that
    // must stay whole.
    static std::string japanese(size_t characters) {
        static const std::u32string pool = U"会議予算来期議事録確認担当者日程";
        std::string text;
        for (size_t i = 0; i < characters; ++i) text += utf8_encode(pool[i % pool.size()]);
        return text;
    }

    Calls calls;
};

}  // namespace

// Up to 4000 characters stay in one piece, and an empty text gives one empty piece. Beyond that a
// window of at most 4000 starts at every multiple of 3800 below the length, so neighbours share
// 200. For 7601 the starts are 0, 3800 and 7600.
TEST(ChunkText, WindowsOfCodePointsWithOverlap) {
    struct Case {
        size_t length;
        std::vector<std::pair<size_t, size_t>> windows;  // [start, end) in characters
    } cases[] = {
        {0, {{0, 0}}},
        {3999, {{0, 3999}}},
        {4000, {{0, 4000}}},
        {4001, {{0, 4000}, {3800, 4001}}},
        {7601, {{0, 4000}, {3800, 7601}, {7600, 7601}}},  // the third lies inside the second
    };
    for (const auto& c : cases) {
        std::u32string points;
        // Neighbouring characters differ and the series repeats only after 2000, so a window that
        // is off by one does not compare equal by chance.
        for (size_t i = 0; i < c.length; ++i) points += static_cast<char32_t>(0x4e00 + i % 2000);  // 3-byte characters
        std::string text;
        for (const char32_t p : points) text += utf8_encode(p);
        const auto chunks = _chunk_text(text);
        // ASSERT, because the loop below uses the same index for both lists.
        ASSERT_EQ(chunks.size(), c.windows.size()) << c.length;
        for (size_t k = 0; k < chunks.size(); ++k) {
            std::string expected;
            for (size_t i = c.windows[k].first; i < c.windows[k].second; ++i) expected += utf8_encode(points[i]);
            // Compared inside EXPECT_TRUE with the length as the message; EXPECT_EQ would print
            // thousands of characters on a failure.
            EXPECT_TRUE(chunks[k] == expected) << c.length << " section " << k << ": " << utf8_length(chunks[k])
                                               << " characters";
        }
    }
}

TEST_F(Minutes, ShortTranscriptsGoInOneCallLongOnesThroughEverySection) {
    auto s = service();
    // The number in the answer is the length that was sent: the transcript went out whole, with no
    // section calls.
    EXPECT_EQ(s.generate_minutes_sync(japanese(3999), "ollama_local", "gemma3:1b"), "# 議事録\n3999");
    EXPECT_TRUE(calls.chats.empty());

    // 30 000 characters: eight sections, each summarised once, then one final call.
    std::vector<std::string> statuses;
    auto listening = bus.on_status([&](const std::string& text) { statuses.push_back(text); });
    calls.minutes_inputs.clear();
    // The closing character does not occur in the pool, so finding it in the last section proves
    // that the end was reached. With it the text has 30 000 characters, and the section starts run
    // from 0 to 26 600 in steps of 3800.
    const std::string transcript = japanese(29999) + "終";
    s.generate_minutes_sync(transcript, "ollama_local", "gemma3:1b");
    const auto sections = _chunk_text(transcript);
    ASSERT_EQ(sections.size(), 8u);
    ASSERT_EQ(calls.chats.size(), 8u);
    for (size_t k = 0; k < 8; ++k) EXPECT_TRUE(calls.chats[k].ends_with("--- セクション内容 ---\n" + sections[k])) << k;
    EXPECT_TRUE(calls.chats.back().ends_with("終"));  // the end of the transcript is not cut off
    ASSERT_EQ(calls.minutes_inputs.size(), 1u);
    // The final call gets the summaries, numbered and in order, in place of the transcript.
    EXPECT_TRUE(calls.minutes_inputs[0].starts_with("セクション 1 の要約:\n- 要点 1\n\nセクション 2 の要約:"));
    // Eight statuses for the sections and one for the joining.
    ASSERT_EQ(statuses.size(), 9u);
    EXPECT_EQ(statuses[0], "🧠 AI解析中 (Map): 1/8 セクションを処理中...");
    EXPECT_EQ(statuses[7], "🧠 AI解析中 (Map): 8/8 セクションを処理中...");
    EXPECT_EQ(statuses[8], "🧠 AI解析中 (Reduce): 中間要約を統合して最終議事録を作成中...");
    // No meeting: nothing stored, no title, but the model is remembered.
    EXPECT_TRUE(calls.title_inputs.empty());
    EXPECT_EQ(config.get_last_model(), "gemma3:1b");
}

TEST_F(Minutes, AMeetingGetsItsMinutesAndATitleOfTheMinutes) {
    const auto id = history.add_meeting({.title = "元のタイトル", .transcript = "本文"});
    auto s = service();
    const auto minutes = s.generate_minutes_sync("本文です", "ollama_local", "gemma3:1b", id);
    const auto stored = history.get_meeting(id);
    EXPECT_EQ(stored->minutes, minutes);
    EXPECT_EQ(stored->minutes_model, "gemma3:1b");
    // The title is asked for once, from the finished minutes and not from the transcript.
    EXPECT_EQ(calls.title_inputs, std::vector<std::string>{minutes});
    ASSERT_TRUE(stored->title);
    // The service adds a part in parentheses to the model's title; only its beginning is compared.
    EXPECT_TRUE(stored->title->starts_with("予算の確認 (20")) << *stored->title;

    // A blank title leaves the meeting's title alone; a title's control characters are not kept.
    for (const std::string title : {"", " \n\t\u3000", "\x07\x1b\r"}) {
        // The title from the first run has to survive the three blank ones. The full-width space
        // U+3000 counts as blank, and so does a title with nothing but control characters.
        calls.title = title;
        s.generate_minutes_sync("本文です", "ollama_local", "gemma3:1b", id);
        EXPECT_TRUE(history.get_meeting(id)->title->starts_with("予算の確認 (20")) << title;
    }
    // Escape and bell are dropped and the line break becomes a space, so this is stored as
    // "]0;pwned新しい タイトル". The printable rest of the sequence stays.
    calls.title = "\x1b]0;pwned\x07新しい\nタイトル";
    s.generate_minutes_sync("本文です", "ollama_local", "gemma3:1b", id);
    EXPECT_TRUE(history.get_meeting(id)->title->starts_with("]0;pwned新しい タイトル (20")) << *history.get_meeting(id)->title;
}

TEST_F(Minutes, AnEmptyAnswerIsAFailureThatKeepsTheStoredMinutesAndTitle) {
    const auto id = history.add_meeting({.title = "元のタイトル", .transcript = "本文"});
    // Stored under a model other than the one used below, so an overwritten record would show in
    // the model name as well as in the text.
    history.update_minutes(id, "# 良い議事録", "m0");
    auto s = service();
    // Blank is judged by Unicode as well: a lone full-width space is no more an answer than an
    // empty string.
    for (const std::string answer : {"", "  \n\t ", "\u3000"}) {
        calls.minutes_answer = answer;
        try {
            s.generate_minutes_sync("本文です", "ollama_local", "m1", id);
            ADD_FAILURE() << "an empty answer was taken";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("empty answer"), std::string::npos) << e.what();
        }
        const auto stored = history.get_meeting(id);
        EXPECT_EQ(stored->minutes, "# 良い議事録");
        EXPECT_EQ(stored->minutes_model, "m0");
        EXPECT_EQ(stored->title, "元のタイトル");
    }
    // The answer is checked before the title is requested, so a blank one costs no second call and
    // cannot rename the meeting.
    EXPECT_TRUE(calls.title_inputs.empty());
}

TEST_F(Minutes, FailuresBecomeTheUsersTextsAndStoreNothing) {
    const auto id = history.add_meeting({.title = "t", .transcript = "x"});
    auto s = service();
    // An empty transcript or an empty model name is a mistake of the caller and keeps its own
    // exception type; failures of the model arrive as runtime errors.
    EXPECT_THROW(s.generate_minutes_sync("", "ollama_local", "m"), std::invalid_argument);
    EXPECT_THROW(s.generate_minutes_sync("text", "ollama_local", ""), std::invalid_argument);

    struct Case {
        std::string error, message_start;
    } cases[] = {
        {"Chat failed: 503 Service Unavailable", "現在AIモデルが非常に混雑しています（503 UNAVAILABLE）。\n"},
        {"The model is under HIGH DEMAND", "現在AIモデルが非常に混雑しています"},
        {"model 'x' not found", "Minutes generation failed: model 'x' not found"},
    };
    // A 503 and the words "high demand", here in capitals, both lead to the text about a busy
    // model. Other errors keep their own text behind a fixed prefix.
    for (const auto& c : cases) {
        calls.fail_with = c.error;
        try {
            // 9000 characters make three sections, so the error comes from chat() and not from the
            // final call.
            s.generate_minutes_sync(japanese(9000), "ollama_local", "m", id);  // fails in a section call
            ADD_FAILURE() << c.error;
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(c.message_start)) << e.what();
        }
    }
    // Stored minutes may be absent or empty here; both mean that nothing was saved.
    EXPECT_FALSE(history.get_meeting(id)->minutes.has_value() && !history.get_meeting(id)->minutes->empty());

    // The pass-throughs never throw; a client that cannot be built gives nothing.
    MinutesService unbuildable(config, {.history = &history, .events = &bus, .make_client = [](const std::string&)
                                                                                  -> std::unique_ptr<BaseLLMClient> {
                                            throw std::invalid_argument("Gemini API Key is required.");
                                        }});
    // An error in the factory is handled like one in the call itself: the result is an empty list
    // or false, and the reason goes to the log.
    EXPECT_TRUE(unbuildable.get_available_models("gemini_api").empty());
    EXPECT_TRUE(unbuildable.get_models_info("gemini_api").empty());
    EXPECT_FALSE(unbuildable.delete_model("gemini_api", "m"));
    EXPECT_TRUE(log.has("Failed to fetch models for gemini_api: Gemini API Key is required."));
    EXPECT_EQ(s.get_available_models("ollama_local"), (std::vector<std::string>{"m1", "m2"}));
}

namespace {

// Minutes in a template, through the real Ollama client against the fake server.
class TemplatedMinutes : public ::testing::Test, protected test::StoreEnv {
protected:
    // Clients get a pointer to the fixture's model registry, which must therefore live longer than
    // they do.
    MinutesService service() {
        return MinutesService(config, {.history = &history,
                                       .events = &bus,
                                       .make_client = [this](const std::string&) {
                                           return std::make_unique<OllamaLocalClient>(fake.url(), 0.2, &models);
                                       }});
    }
    // Keeps just the chat requests, in order of arrival, so other calls the client makes do not
    // shift the indexes the tests use.
    std::vector<nlohmann::json> chats() {
        std::vector<nlohmann::json> bodies;
        for (const auto& r : fake.requests())
            if (r.path == "/api/chat") bodies.push_back(nlohmann::json::parse(r.body));
        return bodies;
    }
    // The returned reference points into catalog, which is a member for that reason; a local one
    // would be gone on return. Calling this again replaces the catalog and ends earlier
    // references.
    const MinutesTemplate& meeting_template() {
        catalog = load_templates({builtin_templates_dir()});
        return require_template(catalog, "定例会議");
    }
    test::FakeOllama fake;
    ModelRegistry models;
    TemplatedMinutes() { fake.chat_answer = "定例の確認"; }  // the title

private:
    TemplateCatalog catalog;
};

// The keys follow the template's sections in order: s1 and s5 are text, s2 and s4 lists, s3 the
// tasks that become table rows.
const std::string FILLED = R"({"s1":"予算を確認した。","s2":["予算は三百万円"],
  "s3":[{"task":"見積を出す","owner":"真壁さん","due":"1月10日"}],"s4":["納期"],"s5":"来週火曜"})";

}  // namespace

TEST_F(TemplatedMinutes, TheModelFillsTheSchemaAndTheProgramWritesTheSections) {
    const auto& t = meeting_template();
    const auto id = history.add_meeting({.title = "元", .transcript = "来期の予算を確認する。"});
    // One answer is enough. The title request has no format, so the fake server gives it
    // chat_answer and leaves this queue alone.
    fake.structured_answers = {FILLED};
    const auto minutes = service().generate_minutes_sync("来期の予算を確認する。", "ollama_local", "gemma3:1b", id, t);
    // The headings, bullets and table come from the program; the model supplied just the values in
    // FILLED.
    EXPECT_EQ(minutes,
              "# 議事録（定例会議）\n\n## 概要\n\n予算を確認した。\n\n## 決定事項\n\n- 予算は三百万円\n\n## 宿題\n\n"
              "| 内容 | 担当 | 期限 |\n| --- | --- | --- |\n| 見積を出す | 真壁さん | 1月10日 |\n\n## 論点\n\n- 納期\n\n"
              "## 次回予定\n\n来週火曜\n");
    EXPECT_EQ(history.get_meeting(id)->minutes, minutes);
    const auto bodies = chats();
    ASSERT_EQ(bodies.size(), 2u);  // the minutes, then the title
    EXPECT_EQ(bodies[0]["format"], answer_schema(t));
    EXPECT_NE(bodies[0]["messages"][0]["content"].get<std::string>().find("来期の予算を確認する。"), std::string::npos);
    // A title is free text, so its request must not carry the schema of the minutes.
    EXPECT_FALSE(bodies[1].contains("format"));
}

TEST_F(TemplatedMinutes, AnAnswerThatDoesNotFitIsAskedForOnceMoreThenKeptUnstructured) {
    const auto& t = meeting_template();
    // The first case answers in prose and then correctly. The second gives valid JSON with one
    // section out of five, then prose, so neither attempt fits.
    struct Case {
        std::vector<std::string> answers;
        bool structured;
    } cases[] = {
        {{"議事録: 予算を確認しました", FILLED}, true},
        {{R"({"s1":"only one"})", "予算を確認しました（散文）"}, false},
    };
    for (const auto& c : cases) {
        // The server keeps its records through the whole test, so each round counts from what was
        // there before it.
        const size_t before = chats().size();
        fake.structured_answers = c.answers;
        const auto minutes =
            service().generate_minutes_sync("来期の予算を確認する。", "ollama_local", "gemma3:1b", std::nullopt, t);
        const auto bodies = chats();
        ASSERT_EQ(bodies.size() - before, 2u) << c.answers[0];  // asked twice, no title without a meeting
        // The second request carries the first answer and says what was wrong.
        const auto& retry = bodies.back()["messages"];
        ASSERT_EQ(retry.size(), 3u);
        EXPECT_EQ(retry[1]["role"], "assistant");
        EXPECT_EQ(retry[1]["content"], c.answers[0]);
        EXPECT_EQ(bodies.back()["format"], answer_schema(t));
        // The sections are there either way, in order.
        size_t at = 0;
        for (const auto& section : t.sections) {
            // The search starts at the previous heading, so a heading in the wrong place is not
            // found. After one miss the later searches start at npos and fail as well.
            at = minutes.find("## " + section.title + "\n", at);
            EXPECT_NE(at, std::string::npos) << section.title << "\n" << minutes;
        }
        if (c.structured) {
            EXPECT_EQ(minutes.find(UNSTRUCTURED_HEADING), std::string::npos);
            EXPECT_NE(minutes.find("| 見積を出す | 真壁さん | 1月10日 |"), std::string::npos);
        } else {
            // The text kept is the second answer; the first one, rejected, does not show up in the
            // minutes.
            EXPECT_EQ(minutes, render_unstructured_minutes(t, c.answers[1]));
        }
    }
}

TEST_F(TemplatedMinutes, ALongMeetingIsSummarisedBySectionsThenFilledOnce) {
    const auto& t = meeting_template();
    std::string transcript;
    // The sentence has 11 characters. The sections cover 0 to 4000 and 3800 to 4950.
    for (int i = 0; i < 450; ++i) transcript += "来期の予算を確認する。";  // 4 950 characters: two sections
    fake.chat_answer = "- 予算";
    fake.structured_answers = {FILLED};
    const auto minutes = service().generate_minutes_sync(transcript, "ollama_local", "gemma3:1b", std::nullopt, t);
    const auto bodies = chats();
    // Two section calls and the one that fills the template; with no meeting there is no title
    // call.
    ASSERT_EQ(bodies.size(), 3u);
    // Section summaries are asked for as plain text. They get chat_answer and leave the structured
    // answer for the last call.
    EXPECT_FALSE(bodies[0].contains("format"));
    EXPECT_FALSE(bodies[1].contains("format"));
    const std::string filled_from = bodies[2]["messages"][0]["content"];
    EXPECT_NE(filled_from.find("セクション 2 の要約:\n- 予算"), std::string::npos) << filled_from;
    EXPECT_NE(minutes.find("## 決定事項\n\n- 予算は三百万円"), std::string::npos);
}

TEST(ProjectTemplates, AProjectsChoiceThenTheDefaultThenNone) {
    test::StoreEnv env;
    // With neither a choice for the project nor a default there is no template at all, which is
    // not an error.
    EXPECT_EQ(template_name_for_project(env.config, "営業"), std::nullopt);
    env.config.set_value("default_minutes_template", "定例会議");
    set_project_template(env.config, "営業 第一", "商談");
    EXPECT_EQ(template_name_for_project(env.config, "営業 第一"), "商談");
    EXPECT_EQ(template_name_for_project(env.config, "その他"), "定例会議");
    // A second manager reads the same file from disk, so the choice cannot come from the first
    // one's memory.
    ConfigManager reread(ConfigManager::Options{.config_path = env.dir / "config.json",
                                                .secret_store = std::make_shared<test::FakeSecretStore>()});
    EXPECT_EQ(template_name_for_project(reread, "営業 第一"), "商談");  // saved
    // An empty name removes the project's choice instead of storing it, so the default applies
    // again.
    set_project_template(env.config, "営業 第一", "");
    EXPECT_EQ(template_name_for_project(env.config, "営業 第一"), "定例会議");
}

TEST_F(Minutes, TheModelIsToldHowTheCompanySpellsTheMeetingsTerms) {
    // Opens the history's own database file, which is how terms added here reach the service
    // without being passed to it.
    store::Glossary glossary((dir / "history.db").string());
    // Added without a project, this term applies to meetings of any project; the next two belong
    // to one project each.
    glossary.add("東和精機", "トウワセイキ");
    glossary.add("ルミナス計画", "", std::string("開発"));
    glossary.add("別案件", "", std::string("営業"));
    const auto id = history.add_meeting({.title = "定例", .transcript = "本文", .project_name = "開発"});
    service().generate_minutes_sync("とうわせいきの件です", "ollama_local", "gemma3:1b", id);
    ASSERT_EQ(calls.minutes_inputs.size(), 1u);
    const auto& sent = calls.minutes_inputs[0];
    EXPECT_TRUE(sent.starts_with("[用語集] ")) << sent;
    // The project's term and the general one are both sent. A reading follows in parentheses where
    // there is one, so ルミナス計画 stands alone.
    EXPECT_NE(sent.find("ルミナス計画、東和精機（トウワセイキ）"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("別案件"), std::string::npos) << sent;
    // The transcript follows unchanged, misheard name included; the glossary informs the model and
    // does not edit the text.
    EXPECT_NE(sent.find("[文字起こし]\nとうわせいきの件です"), std::string::npos) << sent;

    // Without terms for the meeting the transcript goes as it is.
    glossary.remove("東和精機");
    const auto other = history.add_meeting({.title = "雑談", .transcript = "本文", .project_name = "総務"});
    service().generate_minutes_sync("天気の話", "ollama_local", "gemma3:1b", other);
    ASSERT_EQ(calls.minutes_inputs.size(), 2u);
    // Compared as a whole: without terms even the glossary and transcript labels are left out.
    EXPECT_EQ(calls.minutes_inputs[1], "天気の話");
}
