// Ollama's model listings (GET /api/tags) and model descriptions (POST /api/show): any answer body
// is read as the client reads it; a model whose record carries a remote host or model is marked
// remote, and nothing crashes.
#include <nlohmann/json.hpp>

#include "core/json_input.h"
#include "fuzz_support.h"
#include "llm/ollama_local_client.h"

namespace {

bool names_remote(const nlohmann::json& record) {
    if (!record.is_object()) return false;
    for (const char* key : {"remote_host", "remote_model"}) {
        const auto field = record.find(key);
        if (field == record.end() || field->is_null()) continue;
        if (field->is_string() && field->get_ref<const std::string&>().empty()) continue;
        return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesmira::fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    nlohmann::json answer;
    try {
        answer = kesmira::parse_json_input(body);
    } catch (const kesmira::JsonInputError&) {
        return 0;  // refused as unreadable, as the client does
    }
    // As a listing.
    const auto models = kesmira::llm::listed_models(answer);
    size_t objects = 0;
    if (answer.is_object() && answer.contains("models") && answer["models"].is_array()) {
        for (const auto& record : answer["models"]) {
            if (!record.is_object()) continue;
            FUZZ_CHECK(objects < models.size());
            const bool remote = names_remote(record) || (record.contains("details") && names_remote(record["details"]));
            FUZZ_CHECK(models[objects].remote == remote);
            ++objects;
        }
    }
    FUZZ_CHECK(models.size() == objects);
    for (const auto& model : models) {
        (void)kesmira::llm::is_cloud_model_name(model.name);
    }
    // As the description of one model.
    const bool remote = kesmira::llm::is_marked_remote(answer);
    if (names_remote(answer)) FUZZ_CHECK(remote);
    return 0;
}
