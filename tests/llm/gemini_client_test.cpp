/*
 * Drives the Gemini client, and the minutes service on top of it, against a local HTTP server that
 * speaks the Gemini REST API. The fixture points the client there through an environment variable,
 * records what arrives, and hands out queued failures before it gives the normal answer. Retry
 * waits go into a list instead of being slept, so whole retry schedules can be checked at once. A
 * typical test queues failures or changes the answer, calls the client, then compares the result
 * with the recorded requests and waits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "core/logging.h"
#include "llm/gemini_client.h"
#include "llm/minutes_service.h"
#include "support/store_env.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace kesmira::llm;

namespace {

const std::string KEY = "AIzaSy-test-key-0000";

// Speaks the Gemini REST API; each answer comes from a script of statuses.
class Gemini : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = server.server();
        // The colon sits right before the method name, so streamGenerateContent requests do not
        // match this route. The tests that stream register their own.
        s.Post(R"(/v1beta/models/(.+):generateContent)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            // A query string is reduced to a fixed mark. A test that compares the whole path
            // thereby also proves that nothing, the key included, travelled in the query.
            paths.push_back(req.path + (req.params.empty() ? "" : "?query"));
            keys.push_back(req.get_header_value("x-goog-api-key"));
            bodies.push_back(nlohmann::json::parse(req.body));
            // One queued failure answers one request, and the normal answer returns once the queue
            // is empty. The request is recorded before this point, so failed attempts count in
            // paths too.
            if (!failures.empty()) {
                // This binding copies the front element. A reference would no longer name this
                // failure after the erase on the next line.
                const auto [status, body] = failures.front();
                failures.erase(failures.begin());
                res.status = status;
                res.set_content(body, "application/json");
                return;
            }
            // The extra braces make one-element arrays:
            // {"candidates":[{"content":{"parts":[{"text":"答え"}]}}]}.
            res.set_content(nlohmann::json({{"candidates", {{{"content", {{"parts", {{{"text", answer}}}}}}}}}}).dump(),
                            "application/json");
        });
        s.Get("/v1beta/models", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            keys.push_back(req.get_header_value("x-goog-api-key"));
            // Listing has its own failure queue, so failures meant for the model list are not
            // eaten by a generate request, nor the other way round.
            if (!list_failures.empty()) {
                res.status = list_failures.front().first;
                res.set_content(list_failures.front().second, "application/json");
                list_failures.erase(list_failures.begin());
                return;
            }
            // The list comes in two pages. The first holds a model that cannot generate content
            // and a page token; a request with a token gets the second, which has no further token
            // and so ends the paging.
            if (req.get_param_value("pageToken").empty()) {
                res.set_content(R"({"models":[
                    {"name":"models/gemini-2.0-flash","supportedGenerationMethods":["generateContent","countTokens"]},
                    {"name":"models/embedding-001","supportedGenerationMethods":["embedContent"]}],
                    "nextPageToken":"p2"})", "application/json");
            } else {
                res.set_content(R"({"models":[{"name":"models/gemini-1.5-pro","supportedGenerationMethods":["generateContent"]}]})",
                                "application/json");
            }
        });
    }
    // The last argument replaces the real pause: it notes the wait in seconds and returns at once.
    // It captures the fixture, so the client must not outlive the test.
    GeminiClient client(double temperature = 0.7) {
        return GeminiClient(KEY, temperature, [this](std::chrono::duration<double> wait) { waits.push_back(wait.count()); });
    }
    // Builds one entry for the failure queues. The code is used twice, as the HTTP status and
    // inside the JSON error, as a real error answer has it.
    static std::pair<int, std::string> error(int code, const std::string& status, const std::string& message) {
        return {code, nlohmann::json({{"error", {{"code", code}, {"status", status}, {"message", message}}}}).dump()};
    }

    test::TempDir dir;
    test::LogCapture log;
    test::HttpTestServer server;
    // Must stay below server: members are initialised in the order of declaration, and this one
    // needs the server's URL. On the way out the variable is restored before the server goes.
    test::ScopedEnv endpoint{"KESMIRA_GEMINI_BASE_URL", server.url()};
    std::mutex mutex;
    std::vector<std::string> paths, keys;
    std::vector<nlohmann::json> bodies;
    std::vector<std::pair<int, std::string>> failures, list_failures;
    std::vector<double> waits;
    std::string answer = "答え";
    // Read by the streaming route that one test registers; the routes in SetUp ignore it.
    int stream_status = 200;
};

}  // namespace

TEST_F(Gemini, KeyIsRequiredAndTravelsOnlyInAHeader) {
    // A missing key and an empty key are both refused in the constructor, before a request can be
    // made.
    EXPECT_THROW(GeminiClient(std::nullopt), std::invalid_argument);
    try {
        GeminiClient c("");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Gemini API Key is required.");
    }
    EXPECT_TRUE(paths.empty());

    auto c = client();
    EXPECT_EQ(c.chat("", {{"user", "hi", {}}}), "答え");
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0], "/v1beta/models/gemma-4-31b-it:generateContent");  // the default model, no query string
    EXPECT_EQ(keys[0], KEY);
    // The log is searched after a failed call as well as a good one, since an error text is a
    // likely place for request details to leak into.
    failures = {error(400, "INVALID_ARGUMENT", "bad request")};
    EXPECT_THROW(c.chat("gemini-2.0-flash", {{"user", "hi", {}}}), std::runtime_error);
    EXPECT_EQ(log.everything().find(KEY), std::string::npos);
}

TEST_F(Gemini, RequestShapes) {
    test::write_file(dir / "frame.jpg", "JPEG");
    auto c = client(0.25);
    // The second picture does not exist on disk. It is left out and the call goes on: two parts
    // arrive, the text and the one readable frame.
    c.generate_minutes("本文", "gemini-2.0-flash",
                       std::vector<VisualContext>{{(dir / "frame.jpg").string(), 0, ""}, {(dir / "gone.jpg").string(), 1, ""}});
    auto body = bodies.back();
    ASSERT_EQ(body["contents"][0]["parts"].size(), 2u);
    EXPECT_TRUE(body["contents"][0]["parts"][0]["text"].get<std::string>().ends_with("--- 文字起こしテキスト ---\n本文"));
    EXPECT_EQ(body["contents"][0]["parts"][1]["inline_data"]["mime_type"], "image/jpeg");
    // 0.25 has an exact binary form, so it survives the trip through JSON unchanged.
    EXPECT_DOUBLE_EQ(body["generationConfig"]["temperature"].get<double>(), 0.25);

    // In a chat, a system message is sent among the contents with the role "model". The
    // instruction given to transform() below travels apart from them, as systemInstruction.
    c.chat("m", {{"system", "be brief", {}}, {"user", "hello", {}}});
    body = bodies.back();
    EXPECT_EQ(body["contents"][0]["role"], "model");
    EXPECT_EQ(body["contents"][1]["role"], "user");
    EXPECT_EQ(body["contents"][1]["parts"][0]["text"], "hello");

    c.transform("the transcript", "m", "answer in JSON");
    body = bodies.back();
    EXPECT_EQ(body["systemInstruction"]["parts"][0]["text"], "answer in JSON");
    EXPECT_EQ(body["contents"][0]["parts"][0]["text"], "the transcript");

    // The text is cut to 2000 characters for this question. The label stands directly before the
    // letters, so 2001 of them would fail the check as surely as 1999.
    c.extract_category(std::string(2500, 'a'), "m");
    body = bodies.back();
    EXPECT_FALSE(body.contains("generationConfig"));
    EXPECT_TRUE(body["contents"][0]["parts"][0]["text"].get<std::string>().ends_with("内容: " + std::string(2000, 'a')));

    // Blanks around the title and the quotation marks a model likes to add are both stripped.
    answer = "  \"週次定例の振り返り\"  ";
    EXPECT_EQ(c.generate_title("text", "m"), "週次定例の振り返り");
    // An empty answer is no error at this level. Title and category fall back to fixed texts,
    // while chat() hands the empty string on to its caller.
    answer = "";
    EXPECT_EQ(c.generate_title("text", "m"), "無題の会議");
    EXPECT_EQ(c.extract_category("text", "m"), "未分類");
    EXPECT_EQ(c.chat("m", {{"user", "x", {}}}), "");
    EXPECT_FALSE(c.delete_model("gemini-2.0-flash"));
}

TEST_F(Gemini, TransientErrorsAreRetriedOnBothSchedules) {
    auto c = client();
    // Two 503 answers: the request's own retries absorb them (waits 2 and 4 s).
    failures = {error(503, "UNAVAILABLE", "overloaded"), error(503, "UNAVAILABLE", "overloaded")};
    EXPECT_EQ(c.chat("m", {{"user", "x", {}}}), "答え");
    EXPECT_EQ(waits, (std::vector<double>{2, 4}));

    // Always busy: 10 calls of 5 requests each, the call-level waits between them, then the error.
    waits.clear();
    paths.clear();
    // Sixty is more than the 50 requests the client will make, so the queue cannot run dry and let
    // a late attempt succeed.
    for (int i = 0; i < 60; ++i) failures.push_back(error(429, "RESOURCE_EXHAUSTED", "quota"));
    try {
        c.chat("m", {{"user", "x", {}}});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Chat failed: 429")) << e.what();
    }
    EXPECT_EQ(paths.size(), 50u);
    std::vector<double> call_level;
    for (size_t i = 0; i < waits.size(); ++i) {
        // Both layers write into one list. A call makes five requests with four waits between
        // them, so indexes 0 to 3 are the request's own and index 4 is the call's, then again 9,
        // 14 and so on up to 44. The tenth call adds four more and no call-level wait, as nothing
        // follows it.
        if ((i + 1) % 5 == 0) call_level.push_back(waits[i]);  // after each request's four own waits
    }
    // The call-level wait starts at 4 s, doubles from the third one on and stops growing at 120 s.
    EXPECT_EQ(call_level, (std::vector<double>{4, 4, 8, 16, 32, 64, 120, 120, 120}));
    EXPECT_EQ(waits.size(), 10u * 4u + 9u);
    EXPECT_TRUE(log.has("Gemini API busy (App-level attempt 9). Retrying in 120s... Error: 429"));
}

TEST_F(Gemini, NonTransientErrorsFailAtOnce) {
    auto c = client();
    failures = {error(400, "INVALID_ARGUMENT", "Request contains an invalid argument.")};
    try {
        c.generate_minutes("x", "m");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Gemini API Error: 400 INVALID_ARGUMENT. Request contains an invalid argument.");
    }
    // Neither layer waited, and a single request was made: a 400 is final for both.
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(paths.size(), 1u);

    // A 500 whose text says the quota ran out is retried at the call level.
    failures = {error(500, "INTERNAL", "resource_exhausted while serving")};
    EXPECT_EQ(c.transform("x", "m", "i"), "答え");
    // A lone 4 shows which layer retried. Had the request repeated itself, the list would start
    // with its own first wait of 2.
    EXPECT_EQ(waits, (std::vector<double>{4}));
}

TEST(GeminiTransient, WhatCountsAsTransient) {
    struct Case {
        // An exception_ptr lets errors of different types share one table and keeps their dynamic
        // type, so is_transient_error() sees a GeminiApiError as such when it is rethrown.
        std::exception_ptr error;
        bool transient;
    };
    // Takes the error by its own type; a std::exception parameter would slice off the status and
    // the text.
    auto make = [](auto e) { return std::make_exception_ptr(e); };
    // The second case carries 400 as its first number and 503 as its last and still counts as
    // transient, so one busy code of the two is enough. Plain runtime errors are judged by their
    // text.
    const std::vector<Case> cases = {
        {make(GeminiApiError(429, "", "x", std::nullopt)), true},
        {make(GeminiApiError(400, "", "x", 503)), true},
        {make(GeminiApiError(400, "INVALID_ARGUMENT", "x", std::nullopt)), false},
        {make(std::runtime_error("Service Unavailable")), true},
        {make(std::runtime_error("model is experiencing high demand")), true},
        {make(std::runtime_error("rate limit hit")), true},
        {make(std::runtime_error("server busy")), true},
        {make(std::runtime_error("permission denied")), false},
    };
    for (const auto& c : cases) {
        try {
            std::rethrow_exception(c.error);
        } catch (const std::exception& e) {
            EXPECT_EQ(is_transient_error(e), c.transient) << e.what();
        }
    }
}

TEST_F(Gemini, ModelListFiltersPagesAndRetries) {
    auto c = client();
    // The server sends the flash model on page one and the pro model on page two, so this order
    // shows that the pages were joined and sorted. The "models/" prefix is gone, and the embedding
    // model is dropped because it does not support generateContent.
    EXPECT_EQ(c.get_available_models(), (std::vector<std::string>{"gemini-1.5-pro", "gemini-2.0-flash"}));
    EXPECT_EQ(c.get_models_info()[0], (ModelInfo{"gemini-1.5-pro", 0, 0.0}));

    // A busy first answer: the request's retries, then success.
    list_failures = {error(503, "UNAVAILABLE", "busy")};
    EXPECT_EQ(c.get_available_models().size(), 2u);

    // A rejected key does not throw out of the listing: the caller gets an empty list, and the
    // reason is found in the log.
    list_failures = {error(400, "INVALID_ARGUMENT", "API key not valid. Please pass a valid API key.")};
    EXPECT_TRUE(c.get_available_models().empty());
    EXPECT_TRUE(log.has("Gemini API key is invalid or expired. Models could not be fetched."));
}

TEST_F(Gemini, ModelListRetriesTransientFailuresOnItsOwnSchedule) {
    auto c = client();
    // Not a status the request retries itself, but a transient text: the listing's own retries
    // wait 2 s, then 4 s, and give up after the third attempt.
    const auto overloaded = error(500, "INTERNAL", "The service is UNAVAILABLE right now");
    list_failures = {overloaded, overloaded};
    // Two failures use up two attempts, and the third brings both pages.
    EXPECT_EQ(c.get_available_models().size(), 2u);
    EXPECT_EQ(waits, (std::vector<double>{2.0, 4.0}));

    waits.clear();
    // With a third failure the attempts are spent. There are still two waits, because none follows
    // the last attempt, and the result is an empty list rather than an exception.
    list_failures = {overloaded, overloaded, overloaded};
    EXPECT_TRUE(c.get_available_models().empty());
    EXPECT_EQ(waits, (std::vector<double>{2.0, 4.0}));
}

TEST_F(Gemini, RedirectIsRefusedAndTheKeyNeverReachesTheOtherHost) {
    test::HttpTestServer elsewhere;
    // Atomic because the handler runs on a thread of the other server while the test reads the
    // count on its own.
    std::atomic<int> reached{0};
    std::string seen_key;
    // A pre-routing handler sees requests before their path is matched, so a followed redirect
    // would be counted whatever path or method it used.
    elsewhere.server().set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        ++reached;
        seen_key = req.get_header_value("x-goog-api-key");
        res.set_content("{}", "application/json");
        return httplib::Server::HandlerResponse::Handled;
    });
    server.server().set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        // 307 tells a client to repeat the same method and body at the new address, so following
        // it would send the whole POST on to the other host.
        res.status = 307;
        res.set_header("Location", elsewhere.url() + req.path);
        return httplib::Server::HandlerResponse::Handled;
    });
    try {
        client().chat("gemini-2.0-flash", {Message{"user", "hello", {}}});
        FAIL() << "a redirect must fail the call";
    } catch (const std::exception& e) {
        // The status has to show in the error text, otherwise the user could not tell a redirect
        // from another failure.
        EXPECT_NE(std::string(e.what()).find("307"), std::string::npos) << e.what();
    }
    EXPECT_EQ(reached.load(), 0);
    EXPECT_TRUE(seen_key.empty());
}

TEST_F(Gemini, AStreamedAnswerArrivesInPiecesAndFallsBackWhenStreamingFails) {
    server.server().Post(R"(/v1beta/models/(.+):streamGenerateContent)", [this](const httplib::Request& req, httplib::Response& res) {
        keys.push_back(req.get_header_value("x-goog-api-key"));
        if (stream_status != 200) {
            res.status = stream_status;
            res.set_content(R"({"error":{"code":503,"status":"UNAVAILABLE","message":"busy"}})", "application/json");
            return;
        }
        std::string events;
        for (const std::string piece : {"来期の", "予算は", "三百万円です。"}) {
            nlohmann::json event = {{"candidates", {{{"content", {{"parts", {{{"text", piece}}}}}}}}}};
            // Only the last piece carries a finish reason; it is what tells a complete answer from
            // one that was cut off.
            if (piece == "三百万円です。") event["candidates"][0]["finishReason"] = "STOP";
            // A server-sent event is a "data: " line closed by an empty line. The events leave
            // here as one body, so the client has to split them itself instead of taking one read
            // for one piece.
            events += "data: " + event.dump() + "\r\n\r\n";
        }
        res.set_content(events, "text/event-stream");
    });
    auto c = client();
    std::vector<std::string> pieces;
    const auto streamed = c.chat_streamed("gemini-2.0-flash", {Message{"user", "予算は？", {}}},
                                          [&](std::string_view p) { pieces.emplace_back(p); });
    EXPECT_EQ(streamed, "来期の予算は三百万円です。");
    EXPECT_EQ(pieces, (std::vector<std::string>{"来期の", "予算は", "三百万円です。"}));
    // The streaming request carries the key in the same header as the plain one.
    EXPECT_EQ(keys.back(), KEY);

    // Streaming refused before the first piece: the one-call answer, with its retries.
    stream_status = 503;
    pieces.clear();
    EXPECT_EQ(c.chat_streamed("gemini-2.0-flash", {Message{"user", "x", {}}}, [&](std::string_view p) { pieces.emplace_back(p); }),
              answer);
    // The fallback passes its whole answer to the callback as a single piece, so a caller that
    // only shows pieces still shows everything.
    EXPECT_EQ(pieces, std::vector<std::string>{answer});
}

TEST_F(Gemini, AStreamThatDoesNotFinishIsNoAnswer) {
    std::string events;
    // The handler holds events by reference, so the loop below changes the reply by assigning to
    // it before a call.
    server.server().Post(R"(/v1beta/models/(.+):streamGenerateContent)",
                         [&](const httplib::Request&, httplib::Response& res) { res.set_content(events, "text/event-stream"); });
    // Without a finish reason the event looks like one from the middle of an answer; a stream that
    // ends after it counts as cut off.
    auto text_event = [](const std::string& text, const std::string& finish = "") {
        nlohmann::json event = {{"candidates", {{{"content", {{"parts", {{{"text", text}}}}}}}}}};
        if (!finish.empty()) event["candidates"][0]["finishReason"] = finish;
        return "data: " + event.dump() + "\r\n\r\n";
    };
    const std::string error_event = "data: {\"error\":{\"code\":500,\"message\":\"internal\"}}\r\n\r\n";
    const std::string safety_event = "data: {\"candidates\":[{\"finishReason\":\"SAFETY\"}]}\r\n\r\n";
    // The table turns on whether text was already shown. Once "前半" has reached the callback, a
    // second full answer would repeat it, so a break after that is an error; before it the client
    // can still ask again in one call. An answer withheld for a finish reason fails in both cases.
    struct Case {
        std::string name, events;
        std::optional<std::string> answer;  // nothing: the call fails
        std::string error_part;
    } cases[] = {
        {"finished", text_event("前半") + text_event("後半", "STOP"), "前半後半", ""},
        {"cut after text", text_event("前半"), std::nullopt, "stopped before Gemini finished it"},
        {"error after text", text_event("前半") + error_event, std::nullopt, "error during the answer: internal"},
        {"withheld", safety_event, std::nullopt, "withheld the answer (finish reason SAFETY)"},
        {"withheld after text", text_event("前半") + safety_event, std::nullopt, "finish reason SAFETY"},
        // Before any text, the one-call request takes over.
        {"cut before text", "", answer, ""},
        {"error before text", error_event, answer, ""},
    };
    auto c = client();
    for (const auto& k : cases) {
        events = k.events;
        // Gathers what the callback was given. For a good answer it must equal the returned text,
        // so no piece is lost or shown twice, in the fallback too.
        std::string shown;
        try {
            const auto result = c.chat_streamed("gemini-2.0-flash", {Message{"user", "x", {}}},
                                                [&](std::string_view p) { shown += p; });
            // ASSERT leaves the test here, so the lines below do not read an empty optional.
            ASSERT_TRUE(k.answer.has_value()) << k.name << " gave " << result;
            EXPECT_EQ(result, *k.answer) << k.name;
            EXPECT_EQ(shown, *k.answer) << k.name;
        } catch (const std::runtime_error& e) {
            // An error is right only for the cases without an expected answer; for the others this
            // check fails and names the case.
            EXPECT_FALSE(k.answer.has_value()) << k.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(k.error_part), std::string::npos) << k.name << ": " << e.what();
        }
    }
}

TEST_F(Gemini, StructuredAnswersAskForJsonAgainstTheSchemaThroughMinutes) {
    // The minutes service asks Gemini for a template's JSON, and reads its answer.
    test::StoreEnv env;
    const auto catalog = load_templates({builtin_templates_dir()});
    const auto& t = require_template(catalog, "商談");
    nlohmann::json filled = nlohmann::json::object();
    for (size_t i = 0; i < t.sections.size(); ++i) {
        // The answer's keys count the sections from 1: s1, s2 and so on. A text section takes a
        // string; the other kinds get an empty array, which is a valid answer with no entries.
        filled["s" + std::to_string(i + 1)] =
            t.sections[i].kind == SectionKind::Text ? nlohmann::json("東和精機と打ち合わせ") : nlohmann::json::array();
    }
    answer = filled.dump();
    // The factory passes just the key. The variable set by the fixture is still in force, so this
    // client also talks to the test server.
    MinutesService service(env.config, {.history = &env.history,
                                        .events = &env.bus,
                                        .make_client = [](const std::string&) { return std::make_unique<GeminiClient>(KEY); }});
    const auto minutes = service.generate_minutes_sync("東和精機と打ち合わせをした。", "gemini_api", "gemini-2.0-flash", std::nullopt, t);
    // One request in all: the answer fitted the schema at the first try, and without a meeting no
    // title is asked for.
    ASSERT_EQ(bodies.size(), 1u);
    const auto& config = bodies[0]["generationConfig"];
    EXPECT_EQ(config["responseMimeType"], "application/json");
    // The schema is converted for Gemini first, not sent in the form answer_schema() gives.
    EXPECT_EQ(config["responseSchema"], gemini_response_schema(answer_schema(t)));
    EXPECT_TRUE(minutes.starts_with("# 議事録（商談）\n\n## 概要\n\n東和精機と打ち合わせ\n")) << minutes;
    // A task section with no entries keeps its heading and the table head, with no rows below.
    EXPECT_NE(minutes.find("## 宿題\n\n| 内容 | 担当 | 期限 |\n| --- | --- | --- |\n\n"), std::string::npos) << minutes;
}
