// Gemini's streamed answer (server-sent events), cut into pieces of any size: what is read from
// the pieces is what is read from the whole body, and nothing crashes.
#include "core/http_client.h"
#include "fuzz_support.h"
#include "llm/gemini_client.h"

namespace {

// Reads one body twice, once cut into pieces and once whole, and compares the results. Each read
// sends its pieces through a LineSplitter, whose lines go to a fresh GeminiStreamState, and copies
// the final state into an Outcome. No state passes from one read to the other.
struct Outcome {
    std::string answer;
    std::string streamed;
    bool started = false;
    std::optional<std::string> finish_reason;
    std::optional<std::string> error;
    bool operator==(const Outcome&) const = default;
};

Outcome read(const std::vector<std::string_view>& pieces) {
    kesmira::llm::GeminiStreamState stream;
    Outcome outcome;
    kesmira::net::LineSplitter lines;
    const auto on_line = [&](std::string_view line) {
        // Gathers the text handed to the callback apart from stream.answer, so that the two can be
        // compared later.
        stream.read_line(line, [&](std::string_view piece) { outcome.streamed += piece; });
    };
    for (const auto piece : pieces) lines.feed(piece, on_line);
    lines.finish(on_line);
    outcome.answer = stream.answer;
    outcome.started = stream.started;
    outcome.finish_reason = stream.finish_reason;
    outcome.error = stream.stream_error;
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesmira::fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // For example, the bytes 2, 3, 0 and then "abcdefgh" give the sizes 3 and 0, and so the pieces
    // "abc", "d", "efg", "h".
    const auto input = kesmira::fuzz::chunked(data, size);
    const Outcome in_pieces = read(input.pieces());
    // With an empty body this passes one empty piece, while pieces() gives none; both must have
    // the same outcome.
    const Outcome whole = read({std::string_view(input.body)});
    FUZZ_CHECK(in_pieces == whole);
    FUZZ_CHECK(in_pieces.answer == in_pieces.streamed);
    FUZZ_CHECK(in_pieces.started == !in_pieces.answer.empty());
    FUZZ_CHECK(kesmira::fuzz::valid_utf8(in_pieces.answer));
    if (in_pieces.error) FUZZ_CHECK(kesmira::fuzz::valid_utf8(*in_pieces.error));
    return 0;
}
