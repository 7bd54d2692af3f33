/*
 * Handlers registered in the constructor answer from the public fields as they stand when a
 * request arrives, so a test steers the server by assigning fields between calls. Before it
 * answers, a handler stores the request in a list, which requests() and count() read back.
 * Handlers run on the server's threads: the mutex guards that list and the taking of structured
 * answers, while the other fields are read without it and have to be set while no request is
 * running.
 */
#pragma once
// An Ollama server for tests: the REST endpoints the program uses, answers set per test, and
// every request recorded.
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/text.h"
#include "support/http_test_server.h"

namespace kesmira::test {

struct RecordedRequest {
    std::string method, path, body;
};

class FakeOllama {
public:
    FakeOllama() {
        auto& s = server_.server();
        s.Get("/api/tags", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content(tags.dump(), "application/json");
        });
        s.Post("/api/show", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            // A body without a model gives an empty name here, but a body that is not JSON throws.
            const auto model = nlohmann::json::parse(req.body).value("model", "");
            // The order decides: a model in show_missing gets 404 even if show_answers also has
            // it, and show_answers wins over the default reply built below.
            if (show_missing.count(model)) {
                res.status = 404;
                res.set_content(R"({"error":"model not found"})", "application/json");
                return;
            }
            if (show_answers.count(model)) {
                res.set_content(show_answers.at(model).dump(), "application/json");
                return;
            }
            nlohmann::json info = {{"modelfile", "FROM " + model}, {"details", {{"format", "gguf"}}}};
            // Only the default reply takes this text; a model with its own entry in show_answers
            // has returned already.
            if (show_extra.count(model)) info["model_info"] = {{"general.source", show_extra.at(model)}};
            res.set_content(info.dump(), "application/json");
        });
        s.Post("/api/chat", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            // A status other than 200 skips streaming, so a streamed request then gets the plain
            // JSON error below. Streamed replies do not use structured_answers.
            if (chat_status == 200 && nlohmann::json::parse(req.body).value("stream", false)) {
                // Streamed: the answer two characters at a time, as tokens arrive.
                std::string lines;
                // Cutting by code points keeps a multi-byte character whole; half of one would be
                // invalid UTF-8, on which dump() throws. "answer" goes out as "an", "sw", "er".
                const std::u32string points = utf8_to_code_points(chat_answer);
                for (size_t at = 0; at < points.size(); at += 2) {
                    std::string piece;
                    for (size_t i = at; i < std::min(points.size(), at + 2); ++i) piece += utf8_encode(points[i]);
                    lines += nlohmann::json({{"message", {{"role", "assistant"}, {"content", piece}}}, {"done", false}}).dump() +
                             "\n";
                }
                lines += chat_stream_end + "\n";
                res.set_content(lines, "application/x-ndjson");
                return;
            }
            std::string answer = chat_answer;
            if (nlohmann::json::parse(req.body).contains("format")) {
                // record() has released the mutex by now. It is not recursive, so record() must
                // not be called while this lock is held.
                std::lock_guard lock(mutex_);
                if (!structured_answers.empty()) {
                    // An answer is used up even when chat_status makes the reply an error.
                    answer = structured_answers.front();
                    structured_answers.erase(structured_answers.begin());
                }
            }
            res.status = chat_status;
            res.set_content(chat_status == 200 ? nlohmann::json({{"message", {{"role", "assistant"}, {"content", answer}}}}).dump()
                                               : nlohmann::json({{"error", chat_error}}).dump(),
                            "application/json");
        });
        s.Post("/api/generate", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content(R"({"done":true})", "application/json");
        });
        s.Delete("/api/delete", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            const auto model = nlohmann::json::parse(req.body).value("model", "");
            // This one name fails; a delete of another model gets status 200 with no body.
            if (model == "missing:1b") {
                res.status = 404;
                res.set_content(R"({"error":"model 'missing:1b' not found"})", "application/json");
            }
        });
        s.Post("/api/pull", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content(pull_stream, "application/x-ndjson");
        });
    }

    std::string url() const { return server_.url(); }
    // Returns a copy made under the lock, so the caller can walk it while the server goes on
    // recording.
    std::vector<RecordedRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Works on the copy from requests(), which takes the lock itself; locking here as well would
    // deadlock. Paths must match exactly.
    size_t count(const std::string& path) {
        size_t n = 0;
        for (const auto& r : requests()) n += r.path == path;
        return n;
    }

    nlohmann::json tags = {{"models", nlohmann::json::array()}};
    std::map<std::string, std::string> show_extra;  // model → text put into its shown metadata
    std::map<std::string, nlohmann::json> show_answers;  // model → its whole answer to show
    std::set<std::string> show_missing;
    int chat_status = 200;
    std::string chat_answer = "answer";
    // Answers to requests with a `format` (a schema), one each in order; chat_answer once used up.
    // Set before the requests are made.
    std::vector<std::string> structured_answers;
    // The last record of a streamed answer.
    std::string chat_stream_end = R"({"message":{"role":"assistant","content":""},"done":true})";
    std::string chat_error;
    std::string pull_stream;

private:
    void record(const httplib::Request& req) {
        std::lock_guard lock(mutex_);
        requests_.push_back({req.method, req.path, req.body});
    }
    HttpTestServer server_;
    std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace kesmira::test
