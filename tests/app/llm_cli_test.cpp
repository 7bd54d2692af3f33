// `kesmira models llm` and `kesmira llm chat` against a fake Ollama server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../llm/fake_ollama.h"
#include "platform/process.h"
#include "support/test_support.h"

using namespace kesmira;

namespace {

class LlmCli : public ::testing::Test {
protected:
    platform::ProcessResult run(std::vector<std::string> args) { return test::run_kesmira(dir.path(), std::move(args)); }
    void SetUp() override {
        ASSERT_EQ(run({"config", "set", "providers.ollama_local.base_url", fake.url()}).exit_code, 0);
    }
    test::TempDir dir;
    test::FakeOllama fake;
};

}  // namespace

TEST_F(LlmCli, ModelsListing) {
    auto empty = run({"models", "llm"});
    EXPECT_EQ(empty.exit_code, 0);
    EXPECT_TRUE(empty.stdout_text.empty());
    EXPECT_NE(empty.stderr_text.find("No models found for ollama_local"), std::string::npos);

    fake.tags = {{"models", {{{"model", "gemma3:1b"}, {"size", 815319791}}, {{"model", "x:latest"}, {"size", 1}}}}};
    auto listed = run({"models", "llm", "--json"});
    ASSERT_EQ(listed.exit_code, 0) << listed.stderr_text;
    EXPECT_EQ(nlohmann::json::parse(listed.stdout_text),
              nlohmann::json::parse(R"([{"name":"gemma3:1b","size_bytes":815319791,"size_gb":0.76}])"));
    auto human = run({"models", "llm"});
    EXPECT_NE(human.stdout_text.find("gemma3:1b"), std::string::npos);
    EXPECT_EQ(run({"models", "llm", "--provider", "nobody"}).exit_code, 2);
    auto no_key = run({"models", "llm", "--provider", "gemini_api"});
    EXPECT_EQ(no_key.exit_code, 1);
    EXPECT_EQ(no_key.stderr_text, "kesmira: Gemini API Key is required.\n");
}

TEST_F(LlmCli, ChatPrintsTheAnswerOrTheErrorText) {
    fake.chat_answer = "こんにちは";
    auto ok = run({"llm", "chat", "hello", "--model", "gemma3:1b", "--system", "be kind"});
    ASSERT_EQ(ok.exit_code, 0) << ok.stderr_text;
    EXPECT_EQ(ok.stdout_text, "こんにちは\n");
    const auto request = nlohmann::json::parse(fake.requests().back().body);
    EXPECT_EQ(request["messages"][0]["content"], "be kind");

    auto blocked = run({"llm", "chat", "hello", "--model", "llama3:latest"});
    EXPECT_EQ(blocked.exit_code, 1);
    EXPECT_NE(blocked.stderr_text.find("SECURITY BLOCK: Model 'llama3:latest'"), std::string::npos);

    fake.chat_status = 404;
    fake.chat_error = "model not found";
    auto missing = run({"llm", "chat", "hello", "--model", "gemma3:1b"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.stderr_text.find("がPCにインストールされていません"), std::string::npos);
}
