/*
 * Builds model clients from a provider name or from the settings, and turns a question into
 * projects, categories and search keywords. QueryAnalyzer asks its client up to twice, first for
 * names and then for related words, and reconcile combines the first answer with plain text
 * matching, so an analysis still succeeds when the model fails or is slow. The tests script the
 * model with ScriptedClient or a local HTTP server, and read the log to see which fallback was
 * taken.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/config_manager.h"
#include "core/logging.h"
#include "core/text.h"
#include "fake_ollama.h"
#include "llm/gemini_client.h"
#include "llm/llm_factory.h"
#include "llm/ollama_local_client.h"
#include "llm/query_analyzer.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace kesmira::llm;

namespace {

class Llm : public ::testing::Test {
protected:
    // Each call gives a new manager over the same file and secret store. Analyzers receive it as a
    // raw pointer, so the returned owner must be kept alive as long as they are.
    std::unique_ptr<ConfigManager> config() {
        return std::make_unique<ConfigManager>(ConfigManager::Options{.config_path = dir / "config.json", .secret_store = secrets});
    }
    test::TempDir dir;
    test::LogCapture log;
    // No test here stores a key in it, so a gemini_api client built from the settings is refused
    // for want of one.
    std::shared_ptr<test::FakeSecretStore> secrets = std::make_shared<test::FakeSecretStore>();
};

// A client whose answers are scripted, recording the prompts it gets.
struct ScriptedClient : BaseLLMClient {
    // Used up from the front, one for each chat call; once the list is empty, chat answers with an
    // empty string.
    std::vector<std::string> answers;
    std::vector<std::string> prompts;
    bool fail = false;
    std::vector<std::string> get_available_models() override { return {}; }
    std::string generate_minutes(const std::string&, const std::string&, const VisualContexts&) override { return ""; }
    std::string extract_category(const std::string&, const std::string&) override { return ""; }
    std::string generate_title(const std::string&, const std::string&) override { return ""; }
    std::string chat(const std::string&, const std::vector<Message>& messages) override {
        // Recorded before the failure check, so failed calls count as asked too.
        prompts.push_back(messages.back().content);
        if (fail) throw std::runtime_error("model offline");
        if (answers.empty()) return "";
        auto answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    }
};

}  // namespace

TEST_F(Llm, FactoryBuildsTheProvidersClientsAndRefusesOthers) {
    auto local = LLMFactory::create_client("ollama_local", "ignored-key", "http://localhost:11434", 0.2);
    // The cast gives null for any other client type, and the assertion stops the test before the
    // next line dereferences it.
    ASSERT_NE(dynamic_cast<OllamaLocalClient*>(local.get()), nullptr);
    EXPECT_DOUBLE_EQ(dynamic_cast<OllamaLocalClient*>(local.get())->temperature(), 0.2);
    EXPECT_TRUE(log.has("LLMFactory: Creating client for ollama_local (Temp: 0.2)"));
    EXPECT_NE(dynamic_cast<GeminiClient*>(get_llm_client("gemini_api", "key").get()), nullptr);
    try {
        LLMFactory::create_client("gemini_api");
        // Reached only when no exception was thrown, so a silent success counts as a failure.
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Gemini API Key is required.");
    }
    for (const std::string provider : {"", "openai"}) {
        try {
            LLMFactory::create_client(provider);
            FAIL();
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Unknown LLM provider: " + provider);
        }
        // For the empty provider the expected text would end in a space. The log is searched
        // without it, while the exception message above keeps it.
        EXPECT_TRUE(log.has(std::string(strip("Unsupported LLM provider: " + provider))));
    }
}

TEST_F(Llm, StoreOperationsUseTheSettingsAndFallBack) {
    test::FakeOllama ollama;
    auto cfg = config();
    cfg->set_llm_temperature(0.3);
    auto record = cfg->get_provider_config("ollama_local");
    // The existing record is changed and written back, so the provider's other settings survive.
    record["base_url"] = ollama.url();
    cfg->set_provider_config("ollama_local", record);

    auto client = get_llm_client(*cfg);
    EXPECT_DOUBLE_EQ(dynamic_cast<OllamaLocalClient*>(client.get())->temperature(), 0.3);
    EXPECT_EQ(dynamic_cast<OllamaLocalClient*>(client.get())->host(), ollama.url());

    // A running server without models gives its empty list, not the fallback.
    EXPECT_TRUE(get_llm_models(*cfg).empty());
    // The server's list changes between two calls with the same settings, so the next result shows
    // that models are fetched anew and not remembered.
    ollama.tags = {{"models", {{{"model", "gemma3:1b"}}}}};
    EXPECT_EQ(get_llm_models(*cfg), std::vector<std::string>{"gemma3:1b"});

    // No key is stored, so the client cannot be built and the provider's fallback list is returned
    // instead of an exception.
    EXPECT_EQ(get_llm_models(*cfg, "gemini_api"), std::vector<std::string>{"gemini-2.0-flash"});
    EXPECT_TRUE(log.has("Could not fetch live models for gemini_api: Gemini API Key is required."));
    // An unknown provider does not throw here either; it gets a general fallback.
    EXPECT_EQ(get_llm_models(*cfg, "someone_else"), std::vector<std::string>{"gemma3:2b"});
}

TEST(SimilarityRatio, MatchesDifflib) {
    struct Case {
        std::string a, b;
        // Twice the matched characters over the combined length: abcd and bcde share bcd, so 2 * 3
        // / 8 = 0.75. Characters are counted, not bytes, hence 12 / 13 for the Japanese pair. The
        // argument order matters: for tide and diet the first longest block is the t, with nothing
        // left to match on either side, giving 2 / 8, while the reverse order would give 0.5.
        double ratio;
    } cases[] = {
        {"abcd", "bcde", 0.75},
        {"Alpha", "Alpah", 0.8},
        {"プロジェクト", "プロジェクトA", 12.0 / 13.0},
        {"Marketing", "Marketting", 18.0 / 19.0},
        {"orlinde", "Orlinde-AI", 12.0 / 17.0},
        {"tide", "diet", 0.25},
        {"", "", 1.0},
        {"abc", "", 0.0},
    };
    for (const auto& c : cases) EXPECT_NEAR(similarity_ratio(c.a, c.b), c.ratio, 1e-12) << c.a << " / " << c.b;
}

TEST_F(Llm, ReconcileFindsNamesSynonymsAndKeywords) {
    auto cfg = config();
    // Marketing and Marketting differ by one letter on purpose, so that Marketin resembles both a
    // project and a category. The client has no answers because reconcile takes the model's answer
    // as an argument.
    QueryAnalyzer analyzer({"Alpha", "Orlinde-AI", "Marketing"}, {"Minutes", "Bug-Report", "Marketting"},
                           {.config = cfg.get(), .model = "m", .client = std::make_unique<ScriptedClient>()});
    struct Case {
        std::string answer, query;
        // Listed as projects, categories, keywords and the number of the question's own keywords.
        // The last equals the keyword count in each row, since reconcile adds no related words.
        // Some compounds also give a shorter word: 議事録 adds 議事, and 新機能 adds 機能.
        AnalysisResult expected;
    } cases[] = {
        // A synonym finds the category; the question's own words stay its keywords, particles left out.
        {"", "先週の議事録と予算の話", {{}, {"Minutes"}, {"先週", "議事録", "議事", "予算"}, 4}},
        {"", "議事録", {{}, {"Minutes"}, {"議事録", "議事"}, 2}},
        // Other letter case finds the project.
        {"", "alpha の進捗", {{"Alpha"}, {}, {"alpha", "進捗"}, 2}},
        // The model's answer names a project; its text never becomes a keyword.
        {"['Orlinde-AI'] と 新しい 予定", "新機能について", {{"Orlinde-AI"}, {}, {"新機能", "機能"}, 2}},
        // Similar to a project and a category: the project only.
        {"", "Marketin plan", {{"Marketing"}, {}, {"Marketin", "plan"}, 2}},
        // One-character words and punctuation only.
        {"", "a ! b ?", {{}, {}, {}, 0}},
        {"", "a、bc。", {{}, {}, {"bc"}, 1}},
        // Nothing but function words: the text itself, as written.
        {"", "について", {{}, {}, {"について"}, 1}},
    };
    for (const auto& c : cases) {
        const auto result = analyzer.reconcile(c.answer, c.query);
        EXPECT_EQ(result.projects, c.expected.projects) << c.query;
        EXPECT_EQ(result.categories, c.expected.categories) << c.query;
        EXPECT_EQ(result.keywords, c.expected.keywords) << c.query;
        EXPECT_EQ(result.own_keywords, c.expected.own_keywords) << c.query;
    }
    // The question's words in the order written, none dropped for a cap of eight.
    const auto many = analyzer.reconcile("", "k1 k2 k3 k4 k5 k6 k7 k8 k9 k10 k1");
    // Eleven words go in and ten come out, because the repeated k1 is dropped.
    EXPECT_EQ(many.keywords, (std::vector<std::string>{"k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9", "k10"}));
}

TEST_F(Llm, AnalyzeAsksTwiceAndCapsTheKeywords) {
    auto cfg = config();
    auto scripted = std::make_unique<ScriptedClient>();
    // Taken before the analyzer becomes the owner; the pointer stays usable only while that
    // analyzer lives.
    auto* client = scripted.get();
    // The first answer serves the question about names, the second the one about related words.
    // The second mixes separators, quotes and asterisks, and holds a one-letter word, an overlong
    // phrase and a repeated 予算案, none of which may add a keyword of its own.
    client->answers = {"['Alpha']",
                       "予算案, 「見積もり」、 \"コスト\"\n*経費*, x, 非常に長いキーワードでありすぎる例の言葉, 予算案"};
    QueryAnalyzer analyzer({"Alpha"}, {"Minutes"}, {.config = cfg.get(), .model = "gemma3:1b", .client = std::move(scripted)});
    const auto result = analyzer.analyze("Alphaの予算");
    EXPECT_EQ(result.projects, std::vector<std::string>{"Alpha"});
    // The question's words first; then the model's words that are words (not "「見積もり」", not one letter).
    EXPECT_EQ(result.keywords, (std::vector<std::string>{"Alpha", "予算", "予算案", "コスト", "経費"}));
    // Alpha and 予算 come from the question; the three keywords after them come from the model. This
    // count marks the boundary.
    EXPECT_EQ(result.own_keywords, 2u);
    ASSERT_EQ(client->prompts.size(), 2u);
    EXPECT_NE(client->prompts[0].find("【プロジェクト名リスト】\n['Alpha']\n\n【カテゴリー名リスト】\n['Minutes']\n\n質問: Alphaの予算\n答え:\n"),
              std::string::npos);
    EXPECT_TRUE(client->prompts[0].starts_with("\n以下の質問を読み"));
    EXPECT_TRUE(client->prompts[1].starts_with("ユーザーの検索クエリ: \"Alphaの予算\"\n\n"));

    // Related words never push the list past 15.
    auto wordy = std::make_unique<ScriptedClient>();
    std::string related;
    for (int i = 0; i < 20; ++i) related += "rel" + std::to_string(i) + ",";
    // The empty first answer names no project or category, so all 20 offered words come from the
    // second. Two own words leave room for 13 of them.
    wordy->answers = {"", related};
    QueryAnalyzer capped({}, {}, {.config = cfg.get(), .model = "m", .client = std::move(wordy)});
    const auto capped_result = capped.analyze("alpha beta");
    EXPECT_EQ(capped_result.keywords.size(), 15u);
    EXPECT_EQ(capped_result.keywords[0], "alpha");  // the question's words are never pushed out
    EXPECT_EQ(capped_result.keywords[1], "beta");

    // An answer that repeats the prompt gives no related words at all.
    auto echo = std::make_unique<ScriptedClient>();
    // Some of these words, such as パソコン, would pass as keywords by themselves; the whole answer is
    // dropped because it repeats the prompt.
    echo->answers = {"", "ユーザーの検索クエリ: 予算\nこのクエリに対する表記揺れ、類義語\n例: クエリが「PC」なら -> パソコン, コンピュータ, ノートPC, 端末"};
    QueryAnalyzer echoed({}, {}, {.config = cfg.get(), .model = "m", .client = std::move(echo)});
    EXPECT_EQ(echoed.analyze("予算").keywords, std::vector<std::string>{"予算"});

    // A failing model: empty answers, the analysis still works.
    auto failing = std::make_unique<ScriptedClient>();
    // Both requests fail, and each failure leaves its own log line, checked below.
    failing->fail = true;
    QueryAnalyzer offline({}, {"Minutes"}, {.config = cfg.get(), .model = "m", .client = std::move(failing)});
    const auto fallback = offline.analyze("議事録の一覧");
    // Found by matching the synonym 議事録 in the question, without help from the model.
    EXPECT_EQ(fallback.categories, std::vector<std::string>{"Minutes"});
    EXPECT_EQ(fallback.keywords, (std::vector<std::string>{"議事録", "議事", "一覧"}));
    EXPECT_TRUE(log.has("Error during intent extraction: model offline"));
    EXPECT_TRUE(log.has("QueryAnalyzer: Expansion failed: model offline"));
}

TEST_F(Llm, AnalyzerModelComesFromTheSettings) {
    auto cfg = config();
    // No model at all: keyword-only, no model call.
    cfg->set_value("last_models", ordered_json::object());
    auto scripted = std::make_unique<ScriptedClient>();
    auto* client = scripted.get();
    QueryAnalyzer none({}, {}, {.config = cfg.get(), .client = std::move(scripted)});
    // Without a model the question is not split as reconcile would do: the text with its space is
    // one keyword, counted as one.
    EXPECT_EQ(none.analyze("予算 会議"), (AnalysisResult{{}, {}, {"予算 会議"}, 1}));
    // A supplied client is not enough; with no model name it is never asked.
    EXPECT_TRUE(client->prompts.empty());
    EXPECT_TRUE(log.has("QueryAnalyzer: No LLM client or model configured. Falling back to keyword-only search."));

    cfg->set_last_model("qwen3:4b", "ollama_local");
    // The provider's record names no model here, so the last one used is taken.
    EXPECT_EQ(QueryAnalyzer({}, {}, {.config = cfg.get()}).model(), "qwen3:4b");
    auto record = cfg->get_provider_config("ollama_local");
    record["model"] = "gemma3:1b";
    cfg->set_provider_config("ollama_local", record);
    QueryAnalyzer explicit_model({}, {}, {.config = cfg.get()});
    // A model in the provider's record goes before the last one used, which is still qwen3:4b.
    EXPECT_EQ(explicit_model.model(), "gemma3:1b");
    EXPECT_TRUE(explicit_model.has_client());

    // A provider whose client cannot be built: logged, no client, keyword-only.
    cfg->set_active_provider("gemini_api");
    QueryAnalyzer no_key({}, {}, {.config = cfg.get()});
    EXPECT_FALSE(no_key.has_client());
    EXPECT_TRUE(log.has("QueryAnalyzer: Failed to initialize LLM client: Gemini API Key is required."));
    EXPECT_EQ(no_key.analyze("x y").keywords, std::vector<std::string>{"x y"});
}

TEST_F(Llm, ASlowModelDelaysTheAnalysisOnlyUpToItsLimit) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    // Atomic because the server's handler counts on another thread while the test reads the value.
    std::atomic<int> chats{0};
    // Declared after the mutex, the condition and the flag, so it is destroyed before them; its
    // handlers use all three by reference.
    test::HttpTestServer slow;
    // Answered at once, so that the chat request alone uses up the time limit.
    slow.server().Post("/api/show", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"modelfile":"FROM gemma3:1b","details":{"format":"gguf"}})", "application/json");
    });
    slow.server().Post("/api/chat", [&](const httplib::Request&, httplib::Response& res) {
        ++chats;
        std::unique_lock lock(mutex);
        // The predicate ignores spurious wake-ups, and the 60 seconds bound the wait should the
        // test end without releasing it. Both are far from the analyzer's 300 milliseconds, so the
        // limit always runs out first.
        released.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
        res.set_content(R"({"message":{"role":"assistant","content":"['Alpha']"}})", "application/json");
    });
    auto cfg = config();
    QueryAnalyzer analyzer({"ＡＩ推進"}, {"Minutes"},
                           {.config = cfg.get(),
                            .model = "gemma3:1b",
                            .client = std::make_unique<OllamaLocalClient>(slow.url()),
                            .time_limit = std::chrono::milliseconds(300)});
    // Plain text matching decides (with case and width folded); the second question is never asked.
    const auto result = analyzer.analyze("ai推進の議事録");
    // The answer held back by the server names Alpha, so this result can only come from the
    // question's text. Folding turns the full-width ＡＩ into ai, which then matches.
    EXPECT_EQ(result.projects, std::vector<std::string>{"ＡＩ推進"});
    EXPECT_EQ(result.categories, std::vector<std::string>{"Minutes"});
    // One request was made and abandoned; a second one would have made the caller wait again.
    EXPECT_EQ(chats.load(), 1);
    EXPECT_TRUE(log.has("QueryAnalyzer: The model gave no analysis within"));
    {
        // The flag is set under the mutex the handler waits with, so the change cannot slip
        // between its check and its sleep. Without it the handler could stay blocked for the rest
        // of its 60 seconds.
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
}
