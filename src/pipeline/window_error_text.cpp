#include "pipeline/window_error_text.h"

#include "llm/minutes_template.h"
#include "speech/hub_model_cache.h"

namespace kesmira::pipeline {

bool is_ollama_unreachable(std::string_view error_text) {
    return error_text.find("Failed to connect to Ollama") != std::string_view::npos ||
           error_text.find("Connection refused") != std::string_view::npos;
}

std::string window_error_text(const std::exception& error) {
    if (const auto* download = dynamic_cast<const speech::ModelDownloadError*>(&error)) {
        const std::string model = download->file_name().empty() ? "" : "「" + download->file_name() + "」";
        return "Whisperモデル" + model +
               "をダウンロードできませんでした。"
               "インターネット接続と保存先ディスクの空き容量を確認して、もう一度お試しください。"
               "オフラインで使うには、ダウンロード済みのモデルを選んでください。";
    }
    if (const auto* unknown = dynamic_cast<const llm::UnknownTemplateError*>(&error)) {
        std::string names;
        for (const auto& name : unknown->available()) names += (names.empty() ? "" : "、") + name;
        return "議事録テンプレート「" + unknown->name() + "」が見つかりません。使えるテンプレート: " +
               (names.empty() ? "（なし）" : names);
    }
    if (is_ollama_unreachable(error.what())) return OLLAMA_NOT_RUNNING_TEXT;
    return error.what();
}

}  // namespace kesmira::pipeline
