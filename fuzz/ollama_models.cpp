// Ollama's model listings (GET /api/tags) and model descriptions (POST /api/show).
//
// Two uses of each input. As an answer body, read as the client reads it: nothing crashes and every
// object of the listing becomes one model. As a recipe: the bytes choose the models of a listing,
// each with values put where the server marks a model that runs elsewhere (remote_host and
// remote_model, at the top or in "details") and decoys put elsewhere. Each choice carries its
// answer, so whether a model is remote is known before the client reads the text.
#include <nlohmann/json.hpp>

#include "core/json_input.h"
#include "fuzz_support.h"
#include "llm/ollama_local_client.h"

namespace {

using nlohmann::ordered_json;

// A value for one of the two marking fields and whether the server means "elsewhere" by it.
// A field the server set with any value marks the model; only null or an empty text is "unset".
struct Mark {
    ordered_json value;
    bool remote;
};

Mark pick_mark(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange<int>(0, 8)) {
        case 0:
            return {nullptr, false};
        case 1:
            return {"", false};
        case 2:
            return {"https://ollama.com:443", true};
        case 3:
            return {"gpt-oss:120b", true};
        case 4:
            return {input.ConsumeIntegralInRange<int>(-5, 5), true};
        case 5:
            return {input.ConsumeBool(), true};
        case 6:
            return {ordered_json::object({{"host", "x"}}), true};
        case 7:
            return {ordered_json::array(), true};
        default: {
            std::string text = input.ConsumeRandomLengthString(24);
            const bool remote = !text.empty();
            return {std::move(text), remote};
        }
    }
}

// Keys and places that never mark a model: other letter cases, look-alike names, the words in
// free text, and the marking fields one level too deep.
void add_decoy(FuzzedDataProvider& input, ordered_json& record) {
    switch (input.ConsumeIntegralInRange<int>(0, 6)) {
        case 0:
            record["Remote_Host"] = "https://ollama.com";
            break;
        case 1:
            record["remote"] = true;
            break;
        case 2:
            record["license"] = "remote_host: Hosted Service, remote_model";
            break;
        case 3:
            record["model_info"] = {{"remote_host", "https://ollama.com"}};
            break;
        case 4:
            if (!record.contains("details")) record["details"] = ordered_json::object();
            if (record["details"].is_object()) record["details"]["families"] = {{{"remote_model", "x"}}};
            break;
        case 5:
            record["system"] = "You run in the cloud (remote).";
            break;
        // Prefixed, so it can never be one of the fields that count.
        default:
            record["x-" + input.ConsumeRandomLengthString(12)] = input.ConsumeRandomLengthString(12);
            break;
    }
}

struct Built {
    ordered_json record;
    bool remote = false;
};

// Builds a record step by step and keeps, for each of the four places, the answer of the value
// last written there: a later write replaces an earlier one, and a "details" made anew holds none.
Built build_known_record(FuzzedDataProvider& input) {
    Built built;
    bool top[2] = {false, false};  // remote_host, remote_model
    bool details[2] = {false, false};
    auto& record = built.record;
    record = ordered_json::object();
    if (input.ConsumeBool()) record["name"] = input.ConsumeRandomLengthString(20);
    if (input.ConsumeBool()) record["model"] = input.ConsumeRandomLengthString(20);
    if (input.ConsumeBool()) record["size"] = input.ConsumeIntegral<std::int64_t>();
    const int steps = input.ConsumeIntegralInRange<int>(0, 4);
    for (int step = 0; step < steps; ++step) {
        switch (input.ConsumeIntegralInRange<int>(0, 2)) {
            case 0: {
                const int which = input.ConsumeBool() ? 0 : 1;
                const char* key = which == 0 ? "remote_host" : "remote_model";
                Mark mark = pick_mark(input);
                if (input.ConsumeBool()) {
                    record[key] = std::move(mark.value);
                    top[which] = mark.remote;
                } else {
                    if (!record.contains("details") || !record["details"].is_object()) {
                        record["details"] = ordered_json::object();
                        details[0] = details[1] = false;
                    }
                    record["details"][key] = std::move(mark.value);
                    details[which] = mark.remote;
                }
                break;
            }
            case 1: {
                // "details" that is no object holds no marks.
                record["details"] =
                    input.ConsumeBool() ? ordered_json("remote_host") : ordered_json::array({"remote_model"});
                details[0] = details[1] = false;
                break;
            }
            default: {
                const bool had_details = record.contains("details");
                add_decoy(input, record);
                // A decoy that made "details" (deep fields) starts it empty of marks.
                if (!had_details && record.contains("details")) details[0] = details[1] = false;
                break;
            }
        }
    }
    built.remote = top[0] || top[1] || details[0] || details[1];
    return built;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesmira::fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // As an answer body: read as the client reads it, nothing crashes.
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    try {
        const nlohmann::json answer = kesmira::parse_json_input(body);
        const auto models = kesmira::llm::listed_models(answer);
        size_t objects = 0;
        if (answer.is_object() && answer.contains("models") && answer["models"].is_array()) {
            for (const auto& record : answer["models"]) objects += record.is_object() ? 1 : 0;
        }
        FUZZ_CHECK(models.size() == objects);
        for (const auto& model : models) (void)kesmira::llm::is_cloud_model_name(model.name);
        (void)kesmira::llm::is_marked_remote(answer);
    } catch (const kesmira::JsonInputError&) {
        // refused as unreadable, as the client does
    }

    // As a recipe: a listing whose every model's marking is known.
    FuzzedDataProvider input(data, size);
    std::vector<bool> expected;
    ordered_json listing = {{"models", ordered_json::array()}};
    const int count = input.ConsumeIntegralInRange<int>(1, 6);
    for (int i = 0; i < count; ++i) {
        if (input.ConsumeIntegralInRange<int>(0, 7) == 0) {
            listing["models"].push_back("not a model");  // skipped by the reader
            continue;
        }
        Built built = build_known_record(input);
        expected.push_back(built.remote);
        listing["models"].push_back(std::move(built.record));
    }
    // Bytes that are not UTF-8 in the random texts are written as U+FFFD, as a server would send them.
    const std::string text =
        listing.dump(input.ConsumeBool() ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
    const nlohmann::json read = kesmira::parse_json_input(text);
    const auto models = kesmira::llm::listed_models(read);
    FUZZ_CHECK(models.size() == expected.size());
    size_t at = 0;
    for (const auto& record : read["models"]) {
        if (!record.is_object()) continue;
        FUZZ_CHECK(models[at].remote == expected[at]);
        // The same record as the answer of show.
        FUZZ_CHECK(kesmira::llm::is_marked_remote(record) == expected[at]);
        ++at;
    }
    return 0;
}
