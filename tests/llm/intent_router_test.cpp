// The intent router against a table of model answers, good and bad.
#include <gtest/gtest.h>

#include "core/config_manager.h"
#include "core/logging.h"
#include "core/text.h"
#include "llm/intent_router.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace kesmira::llm;

namespace {

// Answers transform with a scripted text (or failure) and keeps what it was asked.
struct ScriptedTransform : BaseLLMClient {
    std::string answer;
    bool fail = false;
    // The client is built inside the router's factory, out of the test's reach, so it writes what
    // it was asked into strings that the fixture owns.
    std::string* seen_material = nullptr;
    std::string* seen_instruction = nullptr;
    std::vector<std::string> get_available_models() override { return {}; }
    std::string generate_minutes(const std::string&, const std::string&, const VisualContexts&) override { return ""; }
    std::string extract_category(const std::string&, const std::string&) override { return ""; }
    std::string generate_title(const std::string&, const std::string&) override { return ""; }
    std::string chat(const std::string&, const std::vector<Message>&) override { return ""; }
    std::string transform(const std::string& material, const std::string&, const std::string& instruction,
                          const VisualContexts&) override {
        // Recorded before the scripted failure is thrown, so a failing call can be inspected too.
        if (seen_material != nullptr) *seen_material = material;
        if (seen_instruction != nullptr) *seen_instruction = instruction;
        if (fail) throw std::runtime_error("model offline");
        return answer;
    }
};

class Router : public ::testing::Test {
protected:
    IntentRouter router_answering(const std::string& answer, bool fail = false) {
        // The answer and the flag are copied into the factory, because it runs later, when the
        // argument behind the reference may be gone. The fixture itself is captured by pointer and
        // must outlive the router.
        return IntentRouter(config, [=, this](const std::string&) {
            auto client = std::make_unique<ScriptedTransform>();
            client->answer = answer;
            client->fail = fail;
            client->seen_material = &material;
            client->seen_instruction = &instruction;
            return client;
        });
    }

    test::TempDir dir;
    test::LogCapture log;
    // Starts from a fresh directory and its own secret store; the last check of this file needs a
    // configuration without a key for the cloud provider.
    ConfigManager config{ConfigManager::Options{.config_path = dir / "config.json",
                                                .secret_store = std::make_shared<test::FakeSecretStore>()}};
    std::string material, instruction;
};

}  // namespace

TEST_F(Router, ModelAnswersDegradeToCleanAndNeverThrow) {
    const std::string parse_failure = "Failed to parse JSON, falling back to default clean summary";
    using S = TransformationStrategy;
    // Bad fields degrade one by one: an unknown strategy becomes CLEAN but keeps its reason and
    // its 0.4, and an array as reason is kept as JSON text. "Tasks" is found inside a fenced
    // block, whatever its case, and means ACTION_ITEMS. The 100000 nested brackets balance, yet
    // count as a parse failure, while the short array is read and refused for being an array.
    struct Case {
        std::string answer;
        RouteResult expected;
    } cases[] = {
        {R"({"strategy": "minutes", "reason": "決定事項が多い", "confidence": 0.9})", {S::MINUTES, "決定事項が多い", 0.9}},
        {"はい、分類します。\n```json\n{\"strategy\": \"Tasks\", \"reason\": \"宿題\", \"confidence\": 0.8}\n```\n以上です。",
         {S::ACTION_ITEMS, "宿題", 0.8}},
        {R"({"strategy": "ＦＡＱ", "reason": "r", "confidence": 1})", {S::FAQ, "r", 1.0}},  // full-width, folded
        {R"({"strategy": "summary", "reason": "要約", "confidence": 0.4})", {S::CLEAN, "要約", 0.4}},
        {R"({"reason": "no strategy"})", {S::CLEAN, "no strategy", 0.0}},
        {R"({"strategy": "spec"})", {S::SPEC, "No reason provided", 0.0}},
        {R"({"strategy": 3, "reason": ["a"], "confidence": "high"})", {S::CLEAN, "[\"a\"]", 0.0}},  // wrong types
        {R"({"strategy": "article", "reason": "x", "confidence": 0.7,})", {S::CLEAN, parse_failure, 0.0}},  // trailing comma
        {"} the object is missing {", {S::CLEAN, parse_failure, 0.0}},
        {"minutes です", {S::CLEAN, parse_failure, 0.0}},
        {"", {S::CLEAN, "LLM returned empty output", 0.0}},
        {std::string(100000, '[') + std::string(100000, ']'), {S::CLEAN, parse_failure, 0.0}},
        {R"(["minutes"])", {S::CLEAN, "Classification error: the answer is a JSON array, not an object", 0.0}},
        {"{\"strategy\": \"clean\", \"reason\": \"" + std::string(200000, 'x') + "\", \"confidence\": 0.5}",
         {S::CLEAN, std::string(200000, 'x'), 0.5}},
    };
    for (const auto& c : cases) {
        const auto result = router_answering(c.answer).route("会議の文字起こし", "ollama_local", "gemma3:1b");
        // Only the head of the answer is printed on failure, since some rows are 200000 characters
        // long.
        EXPECT_EQ(result.strategy, c.expected.strategy) << c.answer.substr(0, 80);
        EXPECT_EQ(result.reason, c.expected.reason) << c.answer.substr(0, 80);
        EXPECT_DOUBLE_EQ(result.confidence, c.expected.confidence) << c.answer.substr(0, 80);
    }
    // The capture spans the whole loop, so entries from single rows can be checked here. This
    // answer names a strategy, but plain text is not searched for keywords.
    EXPECT_TRUE(log.has("Intent routing: LLM returned text instead of JSON. Falling back to CLEAN. Output head: minutes です..."));
    EXPECT_TRUE(log.has("Intent detected: ACTION_ITEMS"));
}

TEST_F(Router, MaterialInstructionAndTheCasesWithoutAModel) {
    std::string transcript;
    for (int i = 0; i < 5000; ++i) transcript += "議";
    // The marker lies far beyond the cut at 4000, so it must not reach the model.
    transcript += "END";
    router_answering(R"({"strategy": "faq"})").route(transcript, "ollama_local", "m");
    EXPECT_EQ(material, "文字起こしテキスト:\n" + std::string(utf8_prefix(transcript, 4000)));
    EXPECT_TRUE(instruction.starts_with("あなたはプロのコンテンツ分析AIです。"));
    // The prompt ends with a sample answer whose three keys are the ones the router reads back.
    EXPECT_TRUE(instruction.ends_with(R"({"strategy": "キーワード", "reason": "分類した理由", "confidence": 0.9})"));

    // Confidence 1.0 sets this apart from the failures, which give 0.0. The scripted text would
    // have led to a parse failure, so the result shows that the model's answer played no part.
    EXPECT_EQ(router_answering("ignored").route("", "ollama_local", "m"),
              (RouteResult{TransformationStrategy::CLEAN, "Empty content", 1.0}));
    EXPECT_EQ(router_answering("", true).route("text", "ollama_local", "m"),
              (RouteResult{TransformationStrategy::CLEAN, "Classification error: model offline", 0.0}));

    // Only a client that cannot be built reaches the caller: the cloud provider without a key.
    IntentRouter real(config);
    // A failure while the client answers becomes a CLEAN result, as above, but one while the
    // client is being built passes through route() to the caller.
    EXPECT_THROW(real.route("text", "gemini_api", "gemini-2.0-flash"), std::invalid_argument);
    EXPECT_STREQ(strategy_name(TransformationStrategy::ACTION_ITEMS), "ACTION_ITEMS");
}
