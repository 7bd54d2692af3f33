/*
 * Checks that the Ollama client keeps inference on this machine, and how it talks to the server,
 * mostly against a scripted HTTP server. A test sets the fake's answers, makes client calls, then
 * checks the result or exception, the captured log and the requests the fake recorded. The
 * fixture's client is the upper layer, which judges URLs and models and words the errors; the
 * pull, redirect and stall tests drive OllamaApi directly. The fake's settings and recorded
 * requests last for a whole test, so later steps build on earlier ones. The program tests put a
 * shell script called ollama first in PATH.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/http_client.h"
#include "core/logging.h"
#include "core/model_registry.h"
#include "fake_ollama.h"
#include "llm/ollama_api.h"
#include "llm/ollama_local_client.h"
#include "platform/environment.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace kesmira::llm;
namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture for each test, so the request list, the log and the registry
// start fresh. Clients made in a test body are destroyed before these members, which keeps the
// registry pointer they were given valid for their whole life.
class Ollama : public ::testing::Test {
protected:
    OllamaLocalClient client() { return OllamaLocalClient(fake.url(), 0.4, &registry); }
    // Walks the whole request list and lets later chats overwrite earlier ones, so the most recent
    // chat body is returned. The result is a copy: a test that has made another call must ask
    // again to see the new request.
    nlohmann::json last_chat() {
        for (const auto& r : fake.requests())
            if (r.path == "/api/chat") last = nlohmann::json::parse(r.body);
        return last;
    }

    test::TempDir dir;
    test::LogCapture log;
    test::FakeOllama fake;
    ModelRegistry registry;
    // Kept between calls of last_chat(). It is a null JSON value until a chat has been recorded.
    nlohmann::json last;
};

}  // namespace

// A plain search for a loopback name would accept several of the false rows, where the name is
// only the start of a longer host, the user part or a query value. Credentials in front of a real
// loopback host are refused too, and so are a missing scheme and one other than http or https.
TEST(LoopbackRule, UrlsAreJudgedOnTheirParsedHost) {
    // The URL is a std::string because two rows contain NUL bytes. They pass their length
    // explicitly (31 and 28); without it the constructor would stop at the first NUL, leave only
    // the localhost part, and the row would no longer test anything.
    struct Case {
        std::string url;
        bool loopback;
    } cases[] = {
        {"http://127.0.0.1:11434", true},
        {"http://localhost:11434", true},
        {"HTTP://LOCALHOST:11434/", true},
        {"https://127.0.0.1", true},
        {"http://127.0.0.1.evil.example:11434", false},
        {"http://localhost.evil.example", false},
        {"http://localhost@evil.example:11434", false},
        {"http://user:pw@127.0.0.1:11434", false},
        {"http://evil.example/?next=http://127.0.0.1", false},
        {"http://[::1]:11434", false},  // only the two named hosts are accepted
        {"ftp://127.0.0.1", false},
        {"localhost:11434", false},
        {"", false},
        {"http://0x7f.0.0.1", true},  // the parser normalises it: it is 127.0.0.1
        // libcurl stops reading at a NUL: the text after it is not what would be contacted.
        {std::string("http://localhost\0@evil.example/", 31), false},
        {std::string("https://LOCALHOST\0\0z4040/api", 28), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;
}

TEST_F(Ollama, NonLoopbackUrlsAreReplacedWithTheLocalServer) {
    ModelRegistry local;
    // An external address, an empty string and no URL at all take the same path: the client is
    // still built, but points at the default local server, and the alert is logged. Clearing the
    // log on each pass makes sure that the alert found belongs to this URL and not to the one
    // before.
    for (const std::optional<std::string>& url : {std::optional<std::string>("http://10.0.0.5:11434"),
                                                 std::optional<std::string>(""), std::optional<std::string>()}) {
        log.clear();
        OllamaLocalClient c(url, 0.7, &local);
        EXPECT_EQ(c.host(), "http://127.0.0.1:11434");
        EXPECT_TRUE(log.has("| CRITICAL | SECURITY ALERT: Attempted to initialize Ollama with external or non-loopback URL"));
    }
    // The counter-example: a loopback URL with an unusual port is kept as given and raises no
    // alert. The registry is asked while this client is still alive.
    log.clear();
    OllamaLocalClient kept("http://localhost:11500", 0.7, &local);
    EXPECT_EQ(kept.host(), "http://localhost:11500");
    EXPECT_FALSE(log.has("SECURITY ALERT"));
    EXPECT_TRUE(local.has_client(LLM_CLIENT_NAME));
}

TEST_F(Ollama, ListingsHideCloudModelsByNameAndByMetadata) {
    // Eight entries, four of which must go: one has "cloud" in its name in mixed case, one carries
    // remote fields in the listing, one shows them only in its metadata, and one has no metadata
    // to check. What is left is gemma3, qwen and llama3 twice. The gemma3 entry uses "name" where
    // the others use "model", so both keys have to be read.
    fake.tags = {{"models",
                  {{{"model", "llama3:8b"}, {"size", 4661224676}},
                   {{"name", "gemma3:4b"}, {"size", 3338801804}},
                   {{"model", "Big-CLOUD-model:70b"}, {"size", 1}},
                   {{"model", "qwen:latest"}, {"size", 1}},
                   {{"model", "mistral:7b"}, {"size", 1}},
                   {{"model", "phi3:mini"}, {"size", 1}},
                   {{"model", "glm:9b"}, {"size", 1}, {"remote_model", "glm-4.6"}, {"remote_host", "https://ollama.com:443"}},
                   {{"model", "llama3:8b"}, {"size", 4661224676}}}}};
    fake.show_answers["mistral:7b"] = {{"remote_host", "https://ollama.com:443"}, {"remote_model", "mistral"}};
    // A model whose details can't be fetched is treated like a cloud model and left out: not being
    // able to prove that it is local is enough.
    fake.show_missing.insert("phi3:mini");
    auto c = client();
    // The names come back sorted and without duplicates, so the two llama3 entries become one and
    // gemma3 moves to the front.
    EXPECT_EQ(c.get_available_models(), (std::vector<std::string>{"gemma3:4b", "llama3:8b", "qwen:latest"}));
    EXPECT_TRUE(log.has("SECURITY: Blocked 2 cloud model(s) from the list: Big-CLOUD-model:70b, glm:9b"));
    EXPECT_TRUE(log.has("SECURITY: Model 'mistral:7b' metadata contains cloud indicators. Blocking."));
    EXPECT_TRUE(log.has("SECURITY: Could not verify model 'phi3:mini' locality"));
    // Models the listing already marks as cloud ones are never even shown to the server.
    for (const auto& r : fake.requests()) {
        EXPECT_EQ(r.body.find("CLOUD"), std::string::npos);
        EXPECT_EQ(r.body.find("glm"), std::string::npos);
    }

    const auto info = c.get_models_info();
    ASSERT_EQ(info.size(), 4u);  // duplicates are kept here
    // The size in GB is bytes divided by 1024 three times, rounded to two decimals: 3338801804 /
    // 1073741824 = 3.109..., which gives 3.11. Dividing by a thousand million would give 3.34
    // instead.
    EXPECT_EQ(info[0], (ModelInfo{"gemma3:4b", 3338801804, 3.11}));
    EXPECT_EQ(info[1].name, "llama3:8b");
    EXPECT_DOUBLE_EQ(info[1].size_gb, 4.34);

    // An answer without a "models" key is not an error for the caller: the list is empty and the
    // log says why.
    fake.tags = nlohmann::json::object();
    EXPECT_TRUE(c.get_available_models().empty());
    EXPECT_TRUE(log.has("Ollama Local: No models found or unknown format: "));
}

TEST_F(Ollama, LocalityIsJudgedByTheServersFieldsNotByItsTexts) {
    // Answers shaped like the server's own: licences, system prompts and templates speak of
    // clouds and hosted services for models that run right here.
    const nlohmann::json gemma_details = {{"format", "gguf"}, {"family", "gemma3"}, {"parameter_size", "4.3B"},
                                          {"quantization_level", "Q4_K_M"}};
    // The first two rows hold words such as "Hosted Service", "remote API" and "Cloud" in free
    // text and must still count as local. What marks a model is a non-empty remote_host or
    // remote_model, at the top level or inside details, or a cloud word in its own name.
    struct Case {
        std::string model;
        nlohmann::json shown;
        bool local;
    } cases[] = {
        {"gemma3:4b",
         {{"license", "Gemma Terms of Use\n...\"Hosted Service\" means any hosted service or remote API through which "
                      "Gemma is made available ..."},
          {"modelfile", "FROM /root/.ollama/models/blobs/sha256-aeda\nTEMPLATE \"\"\"{{ .Prompt }}\"\"\""},
          {"template", "{{- range .Messages }}<start_of_turn>{{ .Role }}\n{{ .Content }}<end_of_turn>{{ end }}"},
          {"details", gemma_details},
          {"model_info", {{"general.architecture", "gemma3"}, {"general.license", "gemma"}}},
          {"capabilities", {"completion", "vision"}}},
         true},
        {"qwen2.5:7b",
         {{"license", "Apache License Version 2.0 ..."},
          {"system", "You are Qwen, created by Alibaba Cloud. You are a helpful assistant."},
          {"template", "{{- if .System }}<|im_start|>system\n{{ .System }}<|im_end|>{{ end }}"},
          {"details", {{"format", "gguf"}, {"family", "qwen2"}, {"parameter_size", "7.6B"}}}},
         true},
        {"llama3:latest",  // the tag a model pulled without one gets
         {{"modelfile", "FROM llama3:latest"}, {"details", {{"format", "gguf"}, {"family", "llama"}}}},
         true},
        {"phi4:14b",  // empty remote fields are no mark
         {{"remote_host", ""}, {"remote_model", nullptr}, {"details", {{"format", "gguf"}}}},
         true},
        {"deepseek-v3.1:671b",
         {{"remote_model", "deepseek-v3.1:671b"}, {"remote_host", "https://ollama.com:443"},
          {"details", {{"format", ""}, {"family", ""}}}},
         false},
        {"kimi:1t",  // only the details carry the mark
         {{"details", {{"format", "gguf"}, {"remote_host", "https://ollama.com:443"}}}},
         false},
        {"gpt-oss:120b-cloud", {{"details", {{"format", "gguf"}}}}, false},  // refused by its name alone
        {"minimax-m2:cloud", {{"details", {{"format", "gguf"}}}}, false},
    };
    // The listing is made from the same rows but carries no remote fields itself, so the verdict
    // has to come from the name or from the answer to the metadata request. The expected names are
    // sorted because the client returns them sorted.
    nlohmann::json listing = nlohmann::json::array();
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        fake.show_answers[c.model] = c.shown;
        listing.push_back({{"model", c.model}, {"size", 1}});
        if (c.local) expected.push_back(c.model);
    }
    std::sort(expected.begin(), expected.end());
    fake.tags = {{"models", listing}};
    auto lister = client();
    EXPECT_EQ(lister.get_available_models(), expected);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        // A new client for each row means that nothing the lister object has learned can decide
        // the outcome. The chat path must therefore reach the same verdict as the listing.
        auto chat_client = client();
        // The fake counts requests over the whole test, so the number is taken before the call and
        // compared with the one after it.
        const auto chats_before = fake.count("/api/chat");
        if (c.local) {
            EXPECT_EQ(chat_client.chat(c.model, {{"user", "hi", {}}}), "answer");
            EXPECT_EQ(fake.count("/api/chat"), chats_before + 1);
        } else {
            EXPECT_THROW(chat_client.chat(c.model, {{"user", "hi", {}}}), CloudModelBlockedError);
            EXPECT_EQ(fake.count("/api/chat"), chats_before);  // refused before any chat
        }
    }
}

// These names are enough to decide on, so building the client and refusing the call must both
// leave the request list empty. An empty name is refused as well, as are names with "remote" or
// "hosted" in them.
TEST_F(Ollama, CloudModelsAreRefusedBeforeAnyRequest) {
    auto c = client();
    for (const std::string model : {"gpt-oss:20b-cloud", "My-Cloud:1b", "", "x-remote", "hosted-llm:1b"}) {
        EXPECT_THROW(c.chat(model, {{"user", "hi", {}}}), CloudModelBlockedError) << model;
        EXPECT_THROW(c.generate_title("text", model), CloudModelBlockedError);
        EXPECT_THROW(c.extract_category("text", model), CloudModelBlockedError);
        EXPECT_THROW(c.transform("text", model, "instruction"), CloudModelBlockedError);
        // Four of the five calls let CloudModelBlockedError through, while generate_minutes wraps
        // it in its own error. Handlers are tried in order: an unwrapped refusal lands in the
        // first one and fails the test, and only another std::runtime_error gets as far as the
        // check of its text.
        try {
            c.generate_minutes("text", model);
            ADD_FAILURE();
        } catch (const CloudModelBlockedError&) {
            ADD_FAILURE() << "generate_minutes reports the refusal as a generation failure";
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("Chat/Generation failed: SECURITY BLOCK: Model '" + model + "'"));
        }
    }
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_TRUE(log.has("SECURITY BLOCK: Attempted inference with cloud model 'gpt-oss:20b-cloud'. Request DENIED"));
}

TEST_F(Ollama, ServerErrorsBecomeTheUsersTexts) {
    auto c = client();
    // An empty minutes_message means that generate_minutes must give the same text as chat. The
    // 404 and the memory shortage get a text for the user without any prefix, while other errors
    // keep the server's words behind a prefix that differs between the two calls. Two rows share
    // status 500, so the status alone can't choose the message; the error text has to be looked
    // at.
    struct Case {
        int status;
        std::string error;
        std::string chat_message;
        std::string minutes_message;
    } cases[] = {
        {404, "model 'llama3:8b' not found",
         "モデル 'llama3:8b' がPCにインストールされていません。設定画面の「Local Smart」機能を再度オンにするか、手動でダウンロードしてください。",
         "モデル 'llama3:8b' がPCにインストールされていません。設定画面の「Local Smart」機能を再度オンにするか、手動でダウンロードしてください。"},
        {500, "model requires more system memory (9.1 GiB) than is available (4.0 GiB)",
         "メモリ不足によりモデル 'llama3:8b' を起動できませんでした。PCのメモリが不足しているか、モデルが大きすぎます。設定画面からより軽量なモデルを選択してください。\n"
         "詳細: model requires more system memory (9.1 GiB) than is available (4.0 GiB)",
         ""},
        {500, "llama runner process has terminated", "Chat failed: llama runner process has terminated",
         "Chat/Generation failed: llama runner process has terminated"},
    };
    for (const auto& c_ : cases) {
        fake.chat_status = c_.status;
        fake.chat_error = c_.error;
        try {
            c.chat("llama3:8b", {{"user", "hi", {}}});
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c_.chat_message);
        }
        try {
            c.generate_minutes("transcript", "llama3:8b");
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c_.minutes_message.empty() ? c_.chat_message : c_.minutes_message);
        }
    }
    EXPECT_TRUE(log.has("Ollama local chat failed (404): model 'llama3:8b' not found"));
    EXPECT_TRUE(log.has("Ollama local RAM exhaustion (500)"));
    // The fake still answers with the last row's 500 here. Title and category swallow such a
    // failure and return a placeholder, so that a missing title does not lose the rest of the
    // work, whereas a refused cloud model does throw from these same two methods.
    EXPECT_EQ(c.generate_title("t", "llama3:8b"), "タイトルなし");
    EXPECT_EQ(c.extract_category("t", "llama3:8b"), "未分類");
}

TEST_F(Ollama, ServerNotRunning) {
    // A port where nothing listens: connection refused at once.
    OllamaLocalClient c("http://127.0.0.1:9", 0.7, &registry);
    // With no server the calls fail in different ways: listings come back empty, a chat throws,
    // and a delete returns false. Callers that need to tell "no models" from "no server" have only
    // the log to go by.
    EXPECT_TRUE(c.get_available_models().empty());
    EXPECT_TRUE(log.has("Ollama is not running. Local models could not be fetched."));
    EXPECT_TRUE(c.get_models_info().empty());
    try {
        c.chat("llama3:8b", {{"user", "hi", {}}});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Chat failed: Failed to connect to Ollama")) << e.what();
    }
    EXPECT_FALSE(c.delete_model("llama3:8b"));
}

TEST_F(Ollama, PromptsImagesAndAnswerCleanup) {
    auto c = client();
    test::write_file(dir / "frame1.jpg", "JPEGDATA");
    fake.chat_answer = "## 会議の概要\n...";
    // Two images are passed but only the first file exists. The missing one is skipped without
    // failing the minutes, which is why the request below holds exactly one base64 string.
    const auto minutes = c.generate_minutes("本文です", "llama3:8b",
                                            std::vector<VisualContext>{{(dir / "frame1.jpg").string(), 1.0, ""},
                                                                       {(dir / "missing.jpg").string(), 2.0, ""}});
    EXPECT_EQ(minutes, "## 会議の概要\n...");
    auto request = last_chat();
    EXPECT_EQ(request["model"], "llama3:8b");
    EXPECT_EQ(request["stream"], false);
    // Two options and no more: the temperature given to the client's constructor and the window
    // size. A further option sent by the client would change this count and has to be added here.
    EXPECT_DOUBLE_EQ(request["options"]["temperature"].get<double>(), 0.4);
    // The context window holds the prompt and the answer (the server's default could cut them).
    EXPECT_EQ(request["options"].size(), 2u);
    EXPECT_EQ(request["options"]["num_ctx"], 4096);
    ASSERT_EQ(request["messages"].size(), 1u);
    EXPECT_EQ(request["messages"][0]["images"], nlohmann::json::array({base64_encode("JPEGDATA")}));
    EXPECT_EQ(request["messages"][0]["content"],
              "以下の文字起こしテキストを元に、構造化された議事録をMarkdown形式で作成してください。\n"
              "項目は「会議の概要」「決定事項」「ネクストアクション」を含めて、適切なヘッダーやリスト(# や -)を使用してください。\n"
              "\n--- 文字起こしテキスト ---\n本文です");

    fake.chat_answer = "  # 週次定例\n";
    // The text is trimmed first and the "#" is dropped afterwards: "  # 週次定例\n" becomes "# 週次定例"
    // and then " 週次定例". The space that followed the "#" stays, and the expected value includes it.
    EXPECT_EQ(c.generate_title("本文", "llama3:8b"), " 週次定例");
    fake.chat_answer = "AI技術,\nプロジェクト進捗\n";
    // Line breaks are removed, not turned into spaces, so the two categories end up joined by the
    // comma alone.
    EXPECT_EQ(c.extract_category("本文", "llama3:8b"), "AI技術,プロジェクト進捗");
    // Without images the key is left out altogether instead of being sent as an empty array.
    EXPECT_FALSE(last_chat()["messages"][0].contains("images"));

    fake.chat_answer = "{\"strategy\": \"minutes\"}";
    // The answer to a transform is passed on unchanged, since the caller may have asked for JSON.
    // The instruction travels as the system message and the text follows it as the user's, and the
    // order matters in what is sent.
    EXPECT_EQ(c.transform("transcript", "llama3:8b", "Answer in JSON"), "{\"strategy\": \"minutes\"}");
    request = last_chat();
    EXPECT_EQ(request["messages"][0], (nlohmann::json{{"role", "system"}, {"content", "Answer in JSON"}}));
    EXPECT_EQ(request["messages"][1]["role"], "user");

    c.generate("plain prompt", "llama3:8b");
    EXPECT_EQ(last_chat()["messages"].size(), 1u);
    c.generate("plain prompt", "llama3:8b", "be brief");
    EXPECT_EQ(last_chat()["messages"][0]["role"], "system");
}

TEST_F(Ollama, UnloadDeleteAndRegistryNotices) {
    // A client that has not run a chat has no model to release, so unload() must not send
    // anything.
    auto fresh = client();
    fresh.unload();
    EXPECT_EQ(fake.count("/api/generate"), 0u);

    auto c = client();
    // Cleared so that the request for VRAM found below can only come from this chat.
    log.clear();
    c.chat("llama3:8b", {{"user", "hi", {}}});
    EXPECT_TRUE(log.has("ModelManager: VRAM requested by 'llm_local'"));
    c.unload();
    // Unloading is a generate request with an empty prompt and keep_alive 0, which makes Ollama
    // drop the model from memory at once. It names the model of the last chat, so the client has
    // to remember it between the two calls.
    ASSERT_EQ(fake.count("/api/generate"), 1u);
    for (const auto& r : fake.requests()) {
        if (r.path != "/api/generate") continue;
        const auto body = nlohmann::json::parse(r.body);
        EXPECT_EQ(body["model"], "llama3:8b");
        EXPECT_EQ(body["prompt"], "");
        EXPECT_EQ(body["keep_alive"], 0);
    }
    EXPECT_TRUE(c.delete_model("llama3:8b"));
    EXPECT_FALSE(c.delete_model("missing:1b"));
    EXPECT_TRUE(log.has("OllamaLocalClient: Failed to delete model 'missing:1b'"));
}

TEST_F(Ollama, PullReadsTheStreamedRecords) {
    // The stream is one JSON object per line. The five records must lead to five callbacks in the
    // same order; those without byte counts leave total unset instead of reporting 0.
    fake.pull_stream =
        "{\"status\":\"pulling manifest\"}\n"
        "{\"status\":\"pulling abc\",\"digest\":\"sha256:abc\",\"total\":1000,\"completed\":250}\n"
        "{\"status\":\"pulling abc\",\"digest\":\"sha256:abc\",\"total\":1000,\"completed\":1000}\n"
        "{\"status\":\"verifying sha256 digest\"}\n{\"status\":\"success\"}\n";
    OllamaApi api(fake.url());
    std::vector<PullProgress> seen;
    api.pull("gemma3:1b", [&](const PullProgress& p) { seen.push_back(p); });
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[1].completed, 250);
    EXPECT_EQ(seen[1].total, 1000);
    EXPECT_FALSE(seen[0].total);
    EXPECT_EQ(seen.back().status, "success");

    // The HTTP exchange has already begun when this error arrives as a record in the stream, so it
    // must be read from the body. A stream that just ends counts as a failure too, because only a
    // "success" record proves that the model is complete.
    fake.pull_stream = "{\"status\":\"pulling manifest\"}\n{\"error\":\"pull model manifest: file does not exist\"}\n";
    EXPECT_THROW(api.pull("nope:1b"), OllamaResponseError);
    fake.pull_stream = "{\"status\":\"pulling manifest\"}\n";  // cut off before success
    EXPECT_THROW(api.pull("cut:1b"), std::runtime_error);
}

TEST_F(Ollama, OllamaProgramRunsWithAnArgumentVectorAndTheHost) {
    fs::create_directories(dir / "bin");
    // The directory for the fake comes first, so the script wins over a real program. The check
    // that nothing is installed yet also needs /usr/bin and /bin to hold no ollama. It turns true
    // once the script exists, so the lookup result must not be kept from the first call.
    test::ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    test::ScopedEnv host("OLLAMA_HOST", "127.0.0.1:11434");
    EXPECT_FALSE(ollama_program::installed());
    // The script's exit code is the check: pull succeeds only if "--" is the second argument and
    // the whole name, with its spaces and semicolon, is the third. The "--" ends the options, so a
    // name that starts with a dash would still be read as a name.
    test::write_fake_program(dir / "bin", "ollama", R"(
case "$1" in
  list) printf 'NAME ID SIZE\ngemma3:1b abc 815 MB\nhost=%s\n' "$OLLAMA_HOST" ;;
  pull) [ "$2" = "--" ] && [ "$3" = 'gemma3:1b; rm -rf /' ] && exit 0; exit 1 ;;
  serve) exit 0 ;;
esac)");
    EXPECT_TRUE(ollama_program::installed());
    const auto listing = ollama_program::list();
    ASSERT_TRUE(listing);
    EXPECT_NE(listing->find("gemma3:1b"), std::string::npos);
    EXPECT_NE(listing->find("host=127.0.0.1:11434"), std::string::npos);
    EXPECT_TRUE(ollama_program::pull("gemma3:1b; rm -rf /"));  // one argument, never a shell
    EXPECT_TRUE(ollama_program::serve());
}

namespace {

// Stands in for a proxy or a redirect target: counts every request that reaches it.
struct Listener {
    // The handler runs before routing and answers any path itself. It replies with a valid empty
    // listing, so a request that strays here shows up as a wrong result and in the count, not as a
    // connection error. The count is atomic because the handler runs on the server's threads.
    Listener() {
        server.server().set_pre_routing_handler([this](const httplib::Request&, httplib::Response& res) {
            ++requests;
            res.set_content(R"({"models":[]})", "application/json");
            return httplib::Server::HandlerResponse::Handled;
        });
    }
    test::HttpTestServer server;
    std::atomic<int> requests{0};
};

}  // namespace

TEST_F(Ollama, LocalTrafficNeverGoesThroughAProxy) {
    Listener proxy;
    // With one of these set in the developer's shell, local hosts might be exempt from the proxy
    // anyway, and the test would pass without proving anything.
    test::ScopedEnv no_proxy("no_proxy", std::nullopt), no_proxy_upper("NO_PROXY", std::nullopt);
    // The lower-case name matters here: for plain http URLs libcurl reads http_proxy only in that
    // spelling.
    test::ScopedEnv http_proxy("http_proxy", proxy.server.url()), all_proxy("ALL_PROXY", proxy.server.url());
    test::ScopedEnv https_proxy("HTTPS_PROXY", proxy.server.url());
    fake.tags = {{"models", {{{"name", "gemma3:1b"}, {"size", 815000000}}}}};
    fake.chat_answer = "local answer";
    auto c = client();
    EXPECT_EQ(c.get_available_models(), std::vector<std::string>{"gemma3:1b"});
    EXPECT_EQ(c.chat("gemma3:1b", {Message{"user", "議事録の本文", {}}}), "local answer");
    EXPECT_EQ(proxy.requests.load(), 0);
    EXPECT_EQ(fake.count("/api/chat"), 1u);

    // Other traffic (the cloud provider's, downloads) still honours the user's proxy.
    net::HttpRequest through;
    // The address belongs to a block reserved for documentation, so no real server answers there.
    // A 200 can only have come from the proxy.
    through.url = "http://192.0.2.1/v1beta/models";
    EXPECT_EQ(net::send(through).status, 200);
    EXPECT_EQ(proxy.requests.load(), 1);
}

TEST_F(Ollama, RedirectIsAnErrorNamingTheStatusAndTheBodyStaysHere) {
    // Declared before the redirecting server, whose handler uses it, so it is destroyed after that
    // server.
    Listener elsewhere;
    test::HttpTestServer redirecting;
    redirecting.server().set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        // Status 307 tells a client to repeat the same method and body at the new place. Following
        // it would therefore hand the chat text to the other server, and the zero count at the end
        // shows that this does not happen.
        res.status = 307;
        res.set_header("Location", elsewhere.server.url() + req.path);
        return httplib::Server::HandlerResponse::Handled;
    });
    OllamaApi api(redirecting.url());
    try {
        api.chat("gemma3:1b", {Message{"user", "社外秘の議事録", {}}}, 0.3);
        FAIL() << "a redirect must fail the call";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("307"), std::string::npos) << e.what();
    }
    EXPECT_THROW(api.list(), std::runtime_error);
    EXPECT_EQ(elsewhere.requests.load(), 0);
}

TEST_F(Ollama, AnAnswerThatStopsHalfWayFailsInsteadOfHanging) {
    // These three are used by the handler through references, so they are declared before the
    // server in order to outlive it.
    std::mutex mutex;
    std::condition_variable released;
    bool done = false;
    test::HttpTestServer stalling;
    stalling.server().Post("/api/chat", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
            // The JSON breaks off inside a string. The client has received its first bytes by
            // then, so the limit that applies is the idle one, set to 1 second below, and not the
            // wait for an answer to begin. The handler holds the connection open for up to 60
            // seconds.
            const std::string half = R"({"message":{"role":"assistant","content":"半分)";
            sink.write(half.data(), half.size());
            std::unique_lock lock(mutex);
            released.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
            sink.done();
            return true;
        });
    });
    OllamaTimeouts timeouts;
    timeouts.idle_after_first_byte = std::chrono::seconds(1);
    OllamaApi api(stalling.url(), timeouts);
    try {
        api.chat("gemma3:1b", {Message{"user", "hi", {}}}, 0.3);
        ADD_FAILURE() << "a stalled answer must fail";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("stopped answering"), std::string::npos) << e.what();
    }
    {
        // The flag is set under the lock so that the handler can't miss the wake-up between
        // checking it and going to sleep. Without this step it would sit in its wait for the rest
        // of the 60 seconds.
        std::lock_guard lock(mutex);
        done = true;
    }
    released.notify_all();
}

TEST(OllamaProgram, ServeGetsTheHostWithoutChangingOurEnvironment) {
    test::TempDir dir;
    fs::create_directories(dir / "bin");
    test::ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    // The variable is unset here, so the value the script sees must be supplied by serve() for the
    // child alone. The last check confirms that our own environment has stayed without it.
    test::ScopedEnv host("OLLAMA_HOST", std::nullopt);
    const auto marker = dir / "host.txt";
    test::write_fake_program(dir / "bin", "ollama", "printf '%s' \"$OLLAMA_HOST\" > '" + marker.string() + "'");
    EXPECT_TRUE(ollama_program::serve());
    // Polled because the script writes the file in its own time, and serve() is not assumed to
    // wait for it.
    EXPECT_TRUE(test::wait_until([&] { return test::read_file(marker) == "127.0.0.1:11434"; }));
    EXPECT_FALSE(platform::get_env("OLLAMA_HOST"));
}

TEST_F(Ollama, AStreamedAnswerArrivesInPiecesAndEqualsTheOneCallAnswer) {
    fake.chat_answer = "来期の予算は三百万円です。";
    auto c = client();
    const auto whole = c.chat("gemma3:1b", {Message{"user", "予算は？", {}}});
    std::vector<std::string> pieces;
    const auto streamed =
        c.chat_streamed("gemma3:1b", {Message{"user", "予算は？", {}}}, [&](std::string_view p) { pieces.emplace_back(p); });
    EXPECT_EQ(streamed, whole);
    // More than three pieces shows that the text is handed on as it arrives. One call with the
    // complete answer would pass the other comparisons.
    EXPECT_GT(pieces.size(), 3u);
    std::string joined;
    for (const auto& p : pieces) joined += p;
    EXPECT_EQ(joined, whole);
    EXPECT_TRUE(last_chat()["stream"].get<bool>());

    fake.chat_status = 404;
    fake.chat_error = "model not found";
    EXPECT_THROW(c.chat_streamed("gemma3:1b", {Message{"user", "x", {}}}, [](std::string_view) {}), std::runtime_error);
}

TEST_F(Ollama, AStreamThatDoesNotEndCleanlyIsAnErrorNotACrash) {
    fake.chat_answer = "途中まで";
    auto c = client();
    // A "done" that is not true or false is a damaged answer.
    for (const std::string end : {R"({"done":"true"})", R"({"done":null})", R"({"done":1})", R"({"message":{"content":""}})"}) {
        fake.chat_stream_end = end;
        try {
            c.chat_streamed("gemma3:1b", {Message{"user", "x", {}}}, [](std::string_view) {});
            ADD_FAILURE() << end;
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("Chat failed: Ollama")) << e.what();
        }
    }
    // A line without end is refused once it passes the limit, not held whole.
    fake.chat_stream_end = std::string(net::LineSplitter::MAX_LINE_BYTES + 1, 'x');
    try {
        c.chat_streamed("gemma3:1b", {Message{"user", "x", {}}}, [](std::string_view) {});
        ADD_FAILURE() << "an endless line was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("longer than 8 MiB"), std::string::npos) << e.what();
    }
    // Whatever the text sink throws comes out of the call, after the transfer was stopped.
    fake.chat_stream_end = R"({"done":true})";
    // A type of its own with its own text, so the message found below can't be mistaken for an
    // error of the client.
    struct SinkFull : std::runtime_error {
        SinkFull() : std::runtime_error("the sink is full") {}
    };
    int pieces = 0;
    try {
        c.chat_streamed("gemma3:1b", {Message{"user", "x", {}}}, [&](std::string_view) {
            ++pieces;
            throw SinkFull();
        });
        ADD_FAILURE() << "the sink's failure was lost";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("the sink is full"), std::string::npos) << e.what();
    }
    // After the first throw the sink must not be called again, even if more of the answer is
    // waiting.
    EXPECT_EQ(pieces, 1);
}
