/*
 * Sends the start of a transcript with a fixed instruction to a language model and turns the reply
 * into a RouteResult. The reply passes through three stages: cutting out the JSON object, parsing
 * it, and matching its keyword against the strategy_value texts. An unknown keyword ends as CLEAN
 * but keeps the model's own reason and confidence, while a failed call or an unreadable reply ends
 * in the clean helper.
 */
#include "llm/intent_router.h"

#include <nlohmann/json.hpp>

#include <array>

#include "core/config_manager.h"
#include "core/json_input.h"
#include "core/logging.h"
#include "core/text.h"
#include "llm/llm_factory.h"

namespace kesmira::llm {
namespace {

// Only this much of the transcript's beginning is sent, so what comes later has no influence on
// the choice.
constexpr size_t MATERIAL_CHARS = 4000;

// The candidates route compares the model's keyword with. A strategy missing here can't be chosen,
// so a new one needs an entry here, in both name switches and in the instruction's list.
constexpr std::array<TransformationStrategy, 6> STRATEGIES = {
    TransformationStrategy::MINUTES, TransformationStrategy::ACTION_ITEMS, TransformationStrategy::FAQ,
    TransformationStrategy::SPEC,    TransformationStrategy::ARTICLE,      TransformationStrategy::CLEAN,
};

// Built once, on first use. The keywords listed in it must stay equal to the strategy_value texts:
// ACTION_ITEMS, for instance, is offered as "tasks", and a keyword that differs would fall through
// to CLEAN.
const std::string& system_instruction() {
    static const std::string text =
        "あなたはプロのコンテンツ分析AIです。提供された文字起こしテキストを読み、最も適切な変換(アウトプット)形式を1つ選んでください。\n"
        "\n"
        "選択肢:\n"
        "- minutes: 会議や打ち合わせの記録。決定事項や経緯が重要な場合。\n"
        "- tasks: アクションアイテムや誰が何をいつまでにやるかというタスク管理が主眼の場合。\n"
        "- faq: 知識の共有、質問と回答のやり取り、ナレッジベース化が主な目的の場合。\n"
        "- spec: 技術的な議論、設計、アルゴリズム、ロジックの構築が含まれる場合。\n"
        "- article: ストーリー性がある、一般向けに読ませる記事、ブログ、レポートに適している場合。\n"
        "- clean: 上記に当てはまらない汎用的な要約や、単なる「話し言葉の清書」の場合。\n"
        "\n"
        "### 厳格な出力ルール:\n"
        "1. JSON形式のみを出力してください。\n"
        "2. 前置き、挨拶、まとめ、考察などは一切含めないでください。\n"
        "3. 文字起こしの内容そのものを要約しないでください。分類のみを行ってください。\n"
        "4. フォーマットは以下の通りです:\n"
        "{\"strategy\": \"キーワード\", \"reason\": \"分類した理由\", \"confidence\": 0.9}";
    return text;
}

// The result for failures. Its confidence of 0.0 sets it apart from the empty transcript, which is
// also CLEAN but with 1.0.
RouteResult clean(std::string reason) { return {TransformationStrategy::CLEAN, std::move(reason), 0.0}; }

// A JSON value as text: a string as itself, anything else as its JSON.
std::string as_text(const nlohmann::json& value) {
    // The replace handler swaps invalid UTF-8 for a replacement character, where the default
    // handler would throw.
    return value.is_string() ? value.get<std::string>()
                             : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

const char* strategy_value(TransformationStrategy strategy) {
    switch (strategy) {
        case TransformationStrategy::MINUTES: return "minutes";
        case TransformationStrategy::ACTION_ITEMS: return "tasks";
        case TransformationStrategy::FAQ: return "faq";
        case TransformationStrategy::SPEC: return "spec";
        case TransformationStrategy::ARTICLE: return "article";
        case TransformationStrategy::CLEAN: return "clean";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "clean";
}

const char* strategy_name(TransformationStrategy strategy) {
    switch (strategy) {
        case TransformationStrategy::MINUTES: return "MINUTES";
        case TransformationStrategy::ACTION_ITEMS: return "ACTION_ITEMS";
        case TransformationStrategy::FAQ: return "FAQ";
        case TransformationStrategy::SPEC: return "SPEC";
        case TransformationStrategy::ARTICLE: return "ARTICLE";
        case TransformationStrategy::CLEAN: return "CLEAN";
    }
    return "CLEAN";
}

IntentRouter::IntentRouter(ConfigManager& config, ClientMaker make_client)
    : config_(config), make_client_(std::move(make_client)) {
    // An empty maker means the stored settings are used. The lambda keeps a pointer to the config,
    // which must therefore outlive the router.
    if (!make_client_) {
        make_client_ = [config = &config_](const std::string& provider) { return client_from_settings(*config, provider, 0.7); };
    }
}

RouteResult IntentRouter::route(const std::string& transcript, const std::string& provider,
                                const std::string& model_name) {
    // Answered before a client is built, so an empty transcript needs neither a key nor a known
    // provider.
    if (transcript.empty()) return {TransformationStrategy::CLEAN, "Empty content", 1.0};
    const auto client = make_client_(provider);  // a failure here reaches the caller

    try {
        const std::string material = "文字起こしテキスト:\n" + utf8_prefix(transcript, MATERIAL_CHARS);
        const std::string answer = client->transform(material, model_name, system_instruction());
        if (answer.empty()) {
            KLOG_ERROR("Intent routing failed: LLM returned empty output.");
            return clean("LLM returned empty output");
        }
        // The object from the first "{" to the last "}": drops code fences and words around it.
        std::string json_text(strip(answer));
        // A reply like "Sure: {...} Done" is reduced to the braces and what lies between them.
        // With either brace missing the whole stripped reply goes to the parser.
        const auto open = json_text.find('{');
        const auto close = json_text.rfind('}');
        if (open != std::string::npos && close != std::string::npos) {
            // A closing brace before the opening one gives an empty text, because the unsigned
            // length would otherwise wrap around.
            json_text = close >= open ? json_text.substr(open, close - open + 1) : std::string();
        }
        nlohmann::json data;
        try {
            // Only a parse failure is caught here, with its own reason; other exceptions go to the
            // outer handler.
            data = parse_json_input(json_text);
        } catch (const JsonInputError&) {
            KLOG_WARNING("Intent routing: LLM returned text instead of JSON. Falling back to CLEAN. Output head: {}...",
                         utf8_prefix(answer, 200));
            return clean("Failed to parse JSON, falling back to default clean summary");
        }
        // Valid JSON can still be a list: "[1]" has no braces, parses, and ends in the outer
        // handler as a classification error.
        if (!data.is_object()) throw std::runtime_error("the answer is a JSON " + std::string(data.type_name()) + ", not an object");

        // Folding the case lets "Tasks" match "tasks". The contains check comes first because
        // operator[] on a mutable object would insert a null for a missing key.
        const std::string value = fold_case(data.contains("strategy") ? as_text(data["strategy"]) : "clean");
        TransformationStrategy strategy = TransformationStrategy::CLEAN;
        for (const auto candidate : STRATEGIES) {
            if (value == strategy_value(candidate)) strategy = candidate;
        }
        RouteResult result{strategy, "No reason provided", 0.0};
        if (data.contains("reason")) result.reason = as_text(data["reason"]);
        // A confidence sent as a string, such as "0.9", is ignored and stays 0.0. A number is
        // taken as it is, without a range check.
        if (data.contains("confidence") && data["confidence"].is_number()) result.confidence = data["confidence"].get<double>();
        KLOG_INFO("Intent detected: {} (Confidence: {})", strategy_name(strategy), result.confidence);
        return result;
    } catch (const std::exception& e) {
        KLOG_ERROR("Intent routing failed: {}", e.what());
        return clean(std::string("Classification error: ") + e.what());
    }
}

}  // namespace kesmira::llm
