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

std::string knowledge_problem_window_text(store::DocumentProblem problem, const std::string& extension) {
    using store::DocumentProblem;
    switch (problem) {
        case DocumentProblem::Unreadable: return "ファイルを読み込めません";
        case DocumentProblem::LinkOutside: return "ナレッジフォルダの外にあるファイルへのリンクです";
        case DocumentProblem::NotThisFormat: return "拡張子と中身の形式が違います（名前の変更、または古い形式のファイル）";
        case DocumentProblem::Damaged: return "ファイルが壊れているか、途中で切れています";
        case DocumentProblem::Encrypted: return "パスワードで保護されています";
        case DocumentProblem::TooLarge: return "展開すると大きすぎます（zip爆弾の可能性があります）";
        case DocumentProblem::UnsafeEntry: return "文書の外を指す名前（../ など）の項目を含んでいます";
        case DocumentProblem::EntityDeclared: return "XMLエンティティの宣言を含んでいます（安全のため読み込みません）";
        case DocumentProblem::NoText:
            return extension == ".pdf" ? "テキストがありません（スキャン画像のPDF）。OCRしてから追加してください"
                                       : "テキストがありません";
        case DocumentProblem::TimedOut: return "読み込みに時間がかかりすぎました";
        case DocumentProblem::NotStored: return "データベースに保存できませんでした";
    }
    return "取り込めませんでした";
}

}  // namespace kesmira::pipeline
