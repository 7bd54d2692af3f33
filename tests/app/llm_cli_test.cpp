// `kesmira models llm`, `llm chat`, `minutes` and `templates` against a fake Ollama server.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <atomic>

#include <nlohmann/json.hpp>

#include "../llm/fake_ollama.h"
#include "support/http_test_server.h"
#include "platform/process.h"
#include "store/history_manager.h"
#include "support/test_support.h"

using namespace kesmira;
namespace fs = std::filesystem;

namespace {

// Drives the kesmira command line from outside, with a fake Ollama server in the test process, and
// checks exit codes, both output streams and the requests the fake received. SetUp stores the
// fake's address in the configuration of a temporary folder, and later runs in that folder find it
// there. Tests steer the fake by changing its fields between runs, and those settings and its
// request counts carry over from run to run within a test. Tests about meetings open the history
// database in the same folder, so test and program work on one file.
class LlmCli : public ::testing::Test {
protected:
    platform::ProcessResult run(std::vector<std::string> args) { return test::run_kesmira(dir.path(), std::move(args)); }
    void SetUp() override {
        // A failed ASSERT here makes GoogleTest skip the test body, so no test goes on with an
        // address other than the fake's.
        ASSERT_EQ(run({"config", "set", "providers.ollama_local.base_url", fake.url()}).exit_code, 0);
    }
    test::TempDir dir;
    test::FakeOllama fake;
};

}  // namespace

TEST_F(LlmCli, ModelsListing) {
    auto empty = run({"models", "llm"});
    EXPECT_EQ(empty.exit_code, 0);  // a running server without models
    // The notice belongs on stderr: a script reading stdout gets nothing rather than a sentence it
    // would take for a model name.
    EXPECT_TRUE(empty.stdout_text.empty());
    EXPECT_NE(empty.stderr_text.find("No models found for ollama_local"), std::string::npos);

    // The second model must vanish from the listing because of its ':cloud' tag; the expected JSON
    // below has one entry only.
    fake.tags = {{"models", {{{"model", "gemma3:1b"}, {"size", 815319791}}, {{"model", "x:cloud"}, {"size", 1}}}}};
    auto listed = run({"models", "llm", "--json"});
    ASSERT_EQ(listed.exit_code, 0) << listed.stderr_text;
    // Both sides are parsed, so key order and spacing do not matter. The size is in units of
    // 1024^3 bytes with two decimals: 815319791 / 1073741824 = 0.759, shown as 0.76, where 10^9
    // would give 0.82.
    EXPECT_EQ(nlohmann::json::parse(listed.stdout_text),
              nlohmann::json::parse(R"([{"name":"gemma3:1b","size_bytes":815319791,"size_gb":0.76}])"));
    auto human = run({"models", "llm"});
    EXPECT_NE(human.stdout_text.find("gemma3:1b"), std::string::npos);
    // Exit code 2 stands for a wrong argument, 1 for a valid command that could not be carried
    // out, as with the missing key below.
    EXPECT_EQ(run({"models", "llm", "--provider", "nobody"}).exit_code, 2);
    // Without a keyring: the keyring of this run is shared with tests that store a key beside it.
    auto no_key = test::run_kesmira(dir.path(), {"models", "llm", "--provider", "gemini_api"},
                                    {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()}});
    EXPECT_EQ(no_key.exit_code, 1);
    EXPECT_TRUE(no_key.stderr_text.starts_with("kesmira: Gemini API Key is required. Set it with: ")) << no_key.stderr_text;
}

TEST_F(LlmCli, ChatPrintsTheAnswerOrTheErrorText) {
    fake.chat_answer = "こんにちは";
    auto ok = run({"llm", "chat", "hello", "--model", "gemma3:1b", "--system", "be kind"});
    ASSERT_EQ(ok.exit_code, 0) << ok.stderr_text;
    EXPECT_EQ(ok.stdout_text, "こんにちは\n");
    // The last request the fake got must be the chat itself; anything the program asks the server
    // beforehand comes earlier in the list.
    const auto request = nlohmann::json::parse(fake.requests().back().body);
    EXPECT_EQ(request["messages"][0]["content"], "be kind");

    // The fake would still answer this chat. What differs from the call above is the '-cloud' in
    // the model's name, and the refusal comes from the program.
    auto blocked = run({"llm", "chat", "hello", "--model", "gpt-oss:120b-cloud"});
    EXPECT_EQ(blocked.exit_code, 1);
    EXPECT_NE(blocked.stderr_text.find("SECURITY BLOCK: Model 'gpt-oss:120b-cloud'"), std::string::npos);

    // The status and error text stay set for the rest of the test, so successful chats have to
    // come before this point.
    fake.chat_status = 404;
    fake.chat_error = "model not found";
    auto missing = run({"llm", "chat", "hello", "--model", "gemma3:1b"});
    EXPECT_EQ(missing.exit_code, 1);
    // A terminal user is told what to type, not where the window's switch is.
    EXPECT_NE(missing.stderr_text.find("the model 'gemma3:1b' is not installed in Ollama; download it with 'ollama pull "
                                       "gemma3:1b'"),
              std::string::npos) << missing.stderr_text;
    EXPECT_EQ(missing.stderr_text.find("設定画面"), std::string::npos);
}

TEST_F(LlmCli, ListingFailuresExitOneWithTheReason) {
    // A server that is down, broken, or hostile.
    test::TempDir other;
    // A second folder leaves the fixture's configuration alone. Setting an address must succeed
    // even when nothing answers there; only the listing afterwards may fail.
    ASSERT_EQ(test::run_kesmira(other.path(), {"config", "set", "providers.ollama_local.base_url", "http://127.0.0.1:9"}).exit_code, 0);
    auto unreachable = test::run_kesmira(other.path(), {"models", "llm"});
    EXPECT_EQ(unreachable.exit_code, 1);
    EXPECT_NE(unreachable.stderr_text.find("cannot list the models of ollama_local: Failed to connect to Ollama"),
              std::string::npos) << unreachable.stderr_text;

    test::HttpTestServer broken;
    std::string tags_body;
    int tags_status = 500;
    // The handler reads body and status by reference, so each case changes the reply without a new
    // route. They are changed only between runs, after the previous program has exited.
    broken.server().Get("/api/tags", [&](const httplib::Request&, httplib::Response& res) {
        res.status = tags_status;
        res.set_content(tags_body, "application/json");
    });
    ASSERT_EQ(test::run_kesmira(other.path(), {"config", "set", "providers.ollama_local.base_url", broken.url()}).exit_code, 0);
    // In order: a server error whose JSON message is passed on, a huge plain error body that is
    // cut with an ellipsis, a success status with a page that is not JSON, and valid JSON nested
    // 100000 levels deep, which must end in a message and not in a crash of the parser.
    struct Case {
        int status;
        std::string body, expected;
    } cases[] = {
        {500, R"({"error":"llama runner crashed"})", "llama runner crashed"},
        {500, std::string(100000, 'E'), "EEEE…"},
        {200, "<html>proxy login</html>", "not readable JSON (syntax error at byte 1)"},
        {200, std::string(100000, '[') + std::string(100000, ']'), "nested deeper than"},
    };
    for (const auto& c : cases) {
        tags_status = c.status;
        tags_body = c.body;
        auto result = test::run_kesmira(other.path(), {"models", "llm"});
        EXPECT_EQ(result.exit_code, 1) << c.expected;
        EXPECT_NE(result.stderr_text.find(c.expected), std::string::npos) << result.stderr_text.substr(0, 400);
        // The limit is in bytes and covers the whole of stderr, so a 100000 byte reply cannot
        // flood the terminal. The next check keeps the JSON library's own exception text out of
        // the message.
        EXPECT_LT(result.stderr_text.size(), 1000u);
        EXPECT_EQ(result.stderr_text.find("json.exception"), std::string::npos);
    }
}

TEST_F(LlmCli, HugeListingsAreCappedAndMetadataIsCheckedBeforeAChat) {
    nlohmann::json many = nlohmann::json::array();
    // Counting from 1000 gives names of equal length, m1000 to m1519, so text order and number
    // order agree. 520 is 20 more than the listing takes.
    for (int i = 0; i < 520; ++i) many.push_back({{"model", "m" + std::to_string(1000 + i) + ":1b"}, {"size", 1}});
    fake.tags = {{"models", many}};
    auto listed = run({"models", "llm", "--json"});
    ASSERT_EQ(listed.exit_code, 0) << listed.stderr_text;
    EXPECT_EQ(nlohmann::json::parse(listed.stdout_text).size(), 500u);
    // One metadata request per listed model: 500 and not 520 shows that the cap is applied before
    // the lookups. The count is cumulative, so it is read before the chat below.
    EXPECT_EQ(fake.count("/api/show"), 500u);

    // A model whose metadata says it runs elsewhere is refused by name as well.
    fake.show_answers["mistral:7b"] = {{"remote_host", "https://ollama.com:443"}, {"remote_model", "mistral:7b"}};
    // Nothing in this name hints at a remote model; only the metadata set above does.
    auto blocked = run({"llm", "chat", "hello", "--model", "mistral:7b"});
    EXPECT_EQ(blocked.exit_code, 1);
    EXPECT_NE(blocked.stderr_text.find("SECURITY BLOCK: Model 'mistral:7b'"), std::string::npos) << blocked.stderr_text;
    // No chat request at all in this test: the refusal comes before the prompt leaves the program.
    EXPECT_EQ(fake.count("/api/chat"), 0u);
}

TEST_F(LlmCli, ModelTextCannotDriveTheTerminal) {
    // The answer holds a sequence that sets the window title and one that clears the screen. Only
    // the control bytes ESC and BEL are dropped, so the rest shows as harmless text, while newline
    // and tab stay because answers need them.
    fake.chat_answer = "安全\x1b]0;pwned\x07 text\x1b[2J\n次の行\tタブ";
    auto ok = run({"llm", "chat", "hello", "--model", "gemma3:1b"});
    ASSERT_EQ(ok.exit_code, 0) << ok.stderr_text;
    EXPECT_EQ(ok.stdout_text, "安全]0;pwned text[2J\n次の行\tタブ\n");
    fake.chat_status = 500;
    fake.chat_error = "bad\x1b[31m thing\nsecond line";
    auto failed = run({"llm", "chat", "hello", "--model", "gemma3:1b"});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.stderr_text.find('\x1b'), std::string::npos);
    // The one newline is the end of the message: a line break inside the server's error text must
    // not start a second line.
    EXPECT_EQ(std::count(failed.stderr_text.begin(), failed.stderr_text.end(), '\n'), 1);
}

TEST_F(LlmCli, MinutesAndRouteOfAStoredMeeting) {
    std::string transcript;
    for (int i = 0; i < 900; ++i) transcript += "来期の予算を確認する。";  // 9 900 characters: three sections
    // This is the database the program itself opens for this folder, so ids returned here are
    // valid on its command line. The handle stays open across the runs and reads back what they
    // wrote.
    store::HistoryManager history((dir / "roaming/Kesmira/history.db").string());
    const auto id = history.add_meeting({.title = "定例", .transcript = transcript});

    // The fake gives this same text to every chat call, including the section summaries and the
    // title, yet stdout must show it once.
    fake.chat_answer = "- 予算を確認";
    auto minutes = run({"minutes", std::to_string(id), "--model", "gemma3:1b"});
    ASSERT_EQ(minutes.exit_code, 0) << minutes.stderr_text;
    EXPECT_EQ(minutes.stdout_text, "- 予算を確認\n");
    // The stages in English, one line each.
    EXPECT_NE(minutes.stderr_text.find("Summarising section 3 of 3...\n"), std::string::npos) << minutes.stderr_text;
    EXPECT_NE(minutes.stderr_text.find("Writing the minutes from the section summaries...\n"), std::string::npos);
    EXPECT_EQ(fake.count("/api/chat"), 5u);  // three sections, the final minutes, the title
    // The stored minutes lack the newline that is added for printing.
    EXPECT_EQ(history.get_meeting(id)->minutes, "- 予算を確認");

    // Models often wrap JSON in a code fence, so the fence must be stripped before parsing. The
    // strategy 'tasks' is mapped to ACTION_ITEMS, and 0.8 is printed with two decimals.
    fake.chat_answer = "```json\n{\"strategy\": \"tasks\", \"reason\": \"宿題が多い\", \"confidence\": 0.8}\n```";
    auto route = run({"route", std::to_string(id), "--model", "gemma3:1b"});
    ASSERT_EQ(route.exit_code, 0) << route.stderr_text;
    EXPECT_EQ(route.stdout_text, "ACTION_ITEMS 0.80 宿題が多い\n");

    auto missing = run({"minutes", "9999", "--model", "gemma3:1b"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.stderr_text.find("no record with id 9999"), std::string::npos);
}

TEST_F(LlmCli, MinutesAreRefusedForShortTranscriptsAndEmptyAnswersKeepWhatIsStored) {
    store::HistoryManager history((dir / "roaming/Kesmira/history.db").string());
    // 49 characters once trimmed: the same rule as the screens, before any model call.
    const auto short_id = history.add_meeting({.title = "短い", .transcript = "  " + std::string(49, 'x') + "\n"});
    // Untrimmed, the text has 2 + 49 + 1 = 52 characters and would pass the limit of 50, so this
    // also proves that the trimmed length counts.
    auto refused = run({"minutes", std::to_string(short_id), "--model", "gemma3:1b"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.stderr_text.find("too little transcript for minutes (50 characters or more"), std::string::npos)
        << refused.stderr_text;
    EXPECT_EQ(fake.count("/api/chat"), 0u);

    std::string transcript;
    // 11 characters ten times make 110, enough to get past the length check and reach the model.
    for (int i = 0; i < 10; ++i) transcript += "来期の予算を確認する。";
    const auto id = history.add_meeting({.title = "定例", .transcript = transcript});
    history.update_minutes(id, "# 良い議事録", "m0");
    // An answer of nothing but white space counts as empty too. Without that rule it would
    // overwrite the good minutes stored above, and the title with them.
    for (const std::string blank : {"", " \n "}) {
        fake.chat_answer = blank;
        auto empty = run({"minutes", std::to_string(id), "--model", "gemma3:1b"});
        EXPECT_EQ(empty.exit_code, 1) << empty.stdout_text;
        EXPECT_NE(empty.stderr_text.find("empty answer"), std::string::npos) << empty.stderr_text;
        EXPECT_EQ(history.get_meeting(id)->minutes, "# 良い議事録");
        EXPECT_EQ(history.get_meeting(id)->title, "定例");
    }
}

TEST_F(LlmCli, AskAnswersFromTheStoreWithItsSources) {
    store::HistoryManager history((dir / "roaming/Kesmira/history.db").string());
    history.add_meeting({.title = "予算会議", .transcript = "来期の予算は三百万円と決定した。", .project_name = "Alpha"});
    fake.chat_answer = "三百万円です。";
    auto ask = run({"ask", "予算 について", "--model", "gemma3:1b", "--json"});
    ASSERT_EQ(ask.exit_code, 0) << ask.stderr_text;
    const auto json = nlohmann::json::parse(ask.stdout_text);
    EXPECT_EQ(json["answer"], "三百万円です。");
    // ASSERT, because the lines below index the array: on a const JSON value an index past the end
    // is undefined behaviour.
    ASSERT_EQ(json["sources"].size(), 1u);
    EXPECT_EQ(json["sources"][0]["title"], "予算会議");
    EXPECT_EQ(json["sources"][0]["kind"], "meeting");
    // The context went to the local model in the system message.
    const auto request = nlohmann::json::parse(fake.requests().back().body);
    EXPECT_NE(request["messages"][0]["content"].get<std::string>().find("### Meeting: 予算会議"), std::string::npos);

    // An empty question is refused as an empty search is, before any model call.
    const auto chats = fake.count("/api/chat");
    // U+3000 is the full-width space of Japanese input; it must count as blank like the ASCII one.
    for (const std::string blank : {"", " ", "\u3000"}) {
        auto empty = run({"ask", blank, "--model", "gemma3:1b"});
        EXPECT_EQ(empty.exit_code, 2) << blank;
        EXPECT_NE(empty.stderr_text.find("the question is empty"), std::string::npos) << empty.stderr_text;
    }
    EXPECT_EQ(fake.count("/api/chat"), chats);

    auto human = run({"ask", "予算 について", "--model", "gemma3:1b"});
    // The comparison stops at the opening bracket, so what follows the title there is left open.
    EXPECT_NE(human.stdout_text.find("三百万円です。\n\nSources:\n- 予算会議 ("), std::string::npos) << human.stdout_text;
}

TEST_F(LlmCli, AQuestionForTheLocalModelSendsNothingToTheCloud) {
    // A listener stands in for the cloud endpoint; the active provider is the cloud one.
    test::HttpTestServer cloud;
    // Atomic because the handler runs on the server's thread while the test reads the count.
    std::atomic<int> cloud_requests{0};
    // A pre-routing handler sees each request before any path is matched, so a call to an
    // unexpected path is counted as well.
    cloud.server().set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
        ++cloud_requests;
        res.status = 500;
        return httplib::Server::HandlerResponse::Handled;
    });
    const test::EnvChanges env = {{"KESMIRA_GEMINI_BASE_URL", cloud.url()}};
    ASSERT_EQ(test::run_kesmira(dir.path(), {"config", "set", "providers.gemini_api.api_key", "-"}, env, "test-key").exit_code, 0);
    ASSERT_EQ(run({"config", "set", "active_provider", "gemini_api"}).exit_code, 0);
    store::HistoryManager history((dir / "roaming/Kesmira/history.db").string());
    history.add_meeting({.title = "予算会議", .transcript = "来期の予算は三百万円と決定した。", .project_name = "Alpha",
                         .category = "予算"});
    fake.chat_answer = "三百万円です。";

    // Only --provider selects the local model here. Any step of the answer that fell back to the
    // active provider would raise the counter, which is why it is checked before the cloud run
    // below.
    auto local = test::run_kesmira(dir.path(), {"ask", "予算はいくら？", "--provider", "ollama_local", "--model", "gemma3:1b"}, env);
    ASSERT_EQ(local.exit_code, 0) << local.stderr_text;
    EXPECT_NE(local.stdout_text.find("三百万円です。"), std::string::npos);
    EXPECT_EQ(cloud_requests.load(), 0);

    // The same question for the active (cloud) provider does reach the listener: it is listening.
    // (The keyring is shared with tests running beside this one; without the key the program
    // refuses before any request, and there is nothing to check.)
    const auto cloud_run = test::run_kesmira(dir.path(), {"ask", "予算はいくら？", "--model", "gemini-2.0-flash"}, env);
    if (cloud_run.stderr_text.find("API Key is required") == std::string::npos) {
        // The listener replies 500 to everything, so the cloud run cannot succeed; that it was
        // contacted is all that counts.
        EXPECT_GT(cloud_requests.load(), 0);
    }
}

namespace {

// One part of a zip file, read with libarchive.
std::string zip_part(const std::string& bytes, const std::string& name) {
    archive* zip = archive_read_new();
    archive_read_support_format_zip(zip);
    std::string content;
    // Data that cannot be opened, or a missing part, gives an empty string, and the caller's text
    // checks then fail.
    if (archive_read_open_memory(zip, bytes.data(), bytes.size()) == ARCHIVE_OK) {
        archive_entry* entry = nullptr;
        while (archive_read_next_header(zip, &entry) == ARCHIVE_OK) {
            if (archive_entry_pathname(entry) != name) continue;
            // The buffer must have its full size before the read, which fills it in place.
            content.resize(static_cast<size_t>(archive_entry_size(entry)));
            archive_read_data(zip, content.data(), content.size());
        }
    }
    // This also releases the entry, which belongs to the reader and must not be freed separately.
    archive_read_free(zip);
    return content;
}

}  // namespace

TEST_F(LlmCli, MinutesInATemplateOfTheMeetingOrItsProjectThenExportedToWord) {
    store::HistoryManager history((dir / "roaming/Kesmira/history.db").string());
    std::string transcript;
    for (int i = 0; i < 10; ++i) transcript += "東和精機の真壁さんが見積を金曜までに出す。";
    const auto id = history.add_meeting({.title = "商談", .transcript = transcript, .project_name = "営業 第一"});
    const auto other = history.add_meeting({.title = "定例", .transcript = transcript, .project_name = "その他"});

    // An unknown name is refused before any model call, with the names there are.
    auto unknown = run({"minutes", std::to_string(id), "--model", "gemma3:1b", "--template", "週報"});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_NE(unknown.stderr_text.find("unknown minutes template '週報'; the templates are: "), std::string::npos)
        << unknown.stderr_text;
    for (const std::string name : {"定例会議", "商談", "1on1"}) EXPECT_NE(unknown.stderr_text.find(name), std::string::npos);
    // The same command succeeds further down, once a template file with this name exists.
    EXPECT_EQ(run({"templates", "use", "週報", "--project", "営業 第一"}).exit_code, 2);
    EXPECT_EQ(fake.count("/api/chat"), 0u);

    auto listed = run({"templates", "list"});
    ASSERT_EQ(listed.exit_code, 0) << listed.stderr_text;
    EXPECT_NE(listed.stdout_text.find("商談\t概要、先方の要望・課題、"), std::string::npos) << listed.stdout_text;
    // A user's own template, and a broken one named on stderr.
    test::write_file(dir / "roaming/Kesmira/templates/weekly.json",
                     R"({"name":"週報","sections":[{"title":"今週","kind":"list","holds":"やったこと"},)"
                     R"({"title":"宿題","kind":"tasks","holds":"来週やること"}]})");
    test::write_file(dir / "roaming/Kesmira/templates/broken.json", "{");
    // Each run reads the template folder afresh, and the broken file must not keep the valid one
    // from being listed.
    listed = run({"templates", "list"});
    EXPECT_NE(listed.stdout_text.find("週報\t今週、宿題\t"), std::string::npos) << listed.stdout_text;
    EXPECT_NE(listed.stderr_text.find("broken.json: not valid JSON"), std::string::npos) << listed.stderr_text;

    auto chosen = run({"templates", "use", "週報", "--project", "営業 第一"});
    ASSERT_EQ(chosen.exit_code, 0) << chosen.stderr_text;
    fake.chat_answer = "見積の件";  // the title
    fake.structured_answers = {R"({"s1":["見積の相談"],"s2":[{"task":"見積を出す","owner":"真壁さん","due":"金曜"}]})"};
    // No --template is given, so the template comes from the project's choice made above. In the
    // answer, s1 and s2 are the template's sections by position: the list becomes bullets, the
    // tasks a table of task, owner and due date.
    auto minutes = run({"minutes", std::to_string(id), "--model", "gemma3:1b"});
    ASSERT_EQ(minutes.exit_code, 0) << minutes.stderr_text;
    EXPECT_EQ(minutes.stdout_text,
              "# 議事録（週報）\n\n## 今週\n\n- 見積の相談\n\n## 宿題\n\n| 内容 | 担当 | 期限 |\n| --- | --- | --- |\n"
              "| 見積を出す | 真壁さん | 金曜 |\n\n");
    // A meeting's own choice beats its project's; --free-form is today's minutes.
    fake.structured_answers = {"{}", "{}"};
    // The queued answers hold none of the template's sections. The command still succeeds, with
    // the template's heading and the raw answer under a heading of its own, so nothing the model
    // said is lost.
    auto named = run({"minutes", std::to_string(other), "--model", "gemma3:1b", "--template", "1on1"});
    ASSERT_EQ(named.exit_code, 0) << named.stderr_text;
    EXPECT_TRUE(named.stdout_text.starts_with("# 議事録（1on1）\n")) << named.stdout_text;
    EXPECT_NE(named.stdout_text.find("## 整形されていない回答"), std::string::npos);
    fake.chat_answer = "- 自由形式";
    auto free_form = run({"minutes", std::to_string(other), "--model", "gemma3:1b", "--free-form"});
    EXPECT_EQ(free_form.stdout_text, "- 自由形式\n");

    const fs::path out = dir / "書き出し 先";
    fs::create_directories(out);
    auto exported = run({"export", std::to_string(id), "--format", "docx", "--output", out.string()});
    ASSERT_EQ(exported.exit_code, 0) << exported.stderr_text;
    const std::string prefix = "Wrote " + (out / "Minutes_").string();
    ASSERT_TRUE(exported.stdout_text.starts_with(prefix)) << exported.stdout_text;
    // Cuts off 'Wrote ' (6 characters) and the final newline: for 'Wrote /a/b.docx' plus newline,
    // 16 characters, it takes 16 - 7 = 9 from position 6, '/a/b.docx'. The ASSERT above guarantees
    // the output is long enough.
    const fs::path file = exported.stdout_text.substr(6, exported.stdout_text.size() - 7);
    EXPECT_EQ(file.extension(), ".docx");
    const std::string document = zip_part(test::read_file(file), "word/document.xml");
    // Each text must stand unbroken in the XML; one split by markup would not be found. The last
    // occurs only in the transcript, so it shows that the transcript is exported along with the
    // minutes.
    for (const std::string text : {"議事録（週報）", "見積を出す", "真壁さん", "プロジェクト: 営業 第一", "東和精機の真壁さん"}) {
        EXPECT_NE(document.find(text), std::string::npos) << text;
    }
    // The tasks must arrive as a real Word table, not as the lines with bars that stdout shows.
    EXPECT_NE(document.find("<w:tbl>"), std::string::npos);
}
