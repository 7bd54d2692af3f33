// Ollama's streamed chat answer (one JSON record a line), cut into pieces of any size: the answer
// read from the pieces is the one read from the whole body, and nothing crashes.
#include <stdexcept>

#include "core/http_client.h"
#include "fuzz_support.h"
#include "llm/ollama_api.h"

namespace {

struct Outcome {
    std::string answer;
    std::string streamed;  // the pieces handed on, joined
    bool done = false;
    std::optional<std::string> error;
    std::optional<std::string> failure;  // what add_chat_record threw
    bool operator==(const Outcome&) const = default;
};

Outcome read(const std::vector<std::string_view>& pieces) {
    Outcome outcome;
    kesmira::net::LineSplitter lines;
    const auto on_line = [&](std::string_view line) {
        kesmira::llm::read_stream_line(line, outcome.error, [&](const nlohmann::json& record) {
            kesmira::llm::add_chat_record(record, outcome.answer, outcome.done,
                                          [&](std::string_view piece) { outcome.streamed += piece; });
        });
    };
    try {
        for (const auto piece : pieces) lines.feed(piece, on_line);
        lines.finish(on_line);
    } catch (const std::runtime_error& e) {
        outcome.failure = e.what();
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesmira::fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto input = kesmira::fuzz::chunked(data, size);
    const Outcome in_pieces = read(input.pieces());
    const Outcome whole = read({std::string_view(input.body)});
    FUZZ_CHECK(in_pieces == whole);
    FUZZ_CHECK(in_pieces.answer == in_pieces.streamed);
    FUZZ_CHECK(kesmira::fuzz::valid_utf8(in_pieces.answer));
    if (in_pieces.error) FUZZ_CHECK(kesmira::fuzz::valid_utf8(*in_pieces.error));
    return 0;
}
