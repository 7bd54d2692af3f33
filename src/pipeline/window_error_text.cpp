/*
 * Turns failures into the Japanese texts a screen shows. window_error_text tries specific
 * exception types and the Ollama wording first, then falls back to the failure kind. Except for an
 * unknown template or a text passed on as it is, it appends the error's own words behind
 * DETAIL_SEPARATOR, where split_detail later cuts them off again. The reasons for knowledge files
 * are a separate table that adds no detail. Nothing here keeps state.
 */
#include "pipeline/window_error_text.h"

#include <algorithm>

#include "llm/minutes_template.h"
#include "speech/hub_model_cache.h"
#include "speech/media_decoder.h"

namespace kesmira::pipeline {

bool is_ollama_unreachable(std::string_view error_text) {
    return error_text.find("Failed to connect to Ollama") != std::string_view::npos ||
           error_text.find("Connection refused") != std::string_view::npos;
}

std::string failure_text(FailureKind kind) {
    // There is no default case, so a compiler that warns about incomplete switches can point out a
    // new kind. Other leaves the switch and gets the general sentence below.
    switch (kind) {
        case FailureKind::HostNotFound: return "接続先が見つかりません（インターネット接続とプロキシの設定を確認してください）";
        case FailureKind::Refused: return "接続を拒否されました（接続先のサーバーが起動していない可能性があります）";
        case FailureKind::TimedOut: return "応答がないまま時間切れになりました";
        case FailureKind::Certificate:
            return "接続先の証明書を確認できませんでした（社内プロキシの証明書とPCの日時を確認してください）";
        case FailureKind::DiskFull: return "ディスクの空き容量が足りません";
        case FailureKind::NotMediaFile: return "音声や動画として読み取れないファイルです";
        case FailureKind::Folder: return "ファイルではなくフォルダーです";
        case FailureKind::Missing: return "ファイルが見つかりません";
        case FailureKind::ServerError: return "接続先のサーバーでエラーが起きました（しばらくしてから再試行してください）";
        case FailureKind::Cancelled: return "中止しました";
        case FailureKind::Other: break;
    }
    return "予期しないエラーが起きました（詳細を確認してください）";
}

namespace {

// The services' own refusals for the window are Japanese; a text without any non-ASCII letter is
// an English message from below that no kind was given for.
bool written_for_the_window(std::string_view text) {
    // In UTF-8 every byte of a non-ASCII character is 0x80 or more. Where char is signed such a
    // byte is negative, so without the cast the comparison would never hold.
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

std::string with_detail(std::string shown, std::string_view detail) {
    if (detail.empty()) return shown;
    return shown + std::string(DETAIL_SEPARATOR) + std::string(detail);
}

}  // namespace

std::string window_error_text(const std::exception& error) {
    // Tested before the Ollama check because that one looks only at the text: a download that
    // failed with "Connection refused" would otherwise be shown as Ollama not running.
    if (const auto* download = dynamic_cast<const speech::ModelDownloadError*>(&error)) {
        const std::string model = download->file_name().empty() ? "" : "「" + download->file_name() + "」";
        return with_detail("Whisperモデル" + model +
                               "をダウンロードできませんでした。"
                               "インターネット接続と保存先ディスクの空き容量を確認して、もう一度お試しください。"
                               "オフラインで使うには、ダウンロード済みのモデルを選んでください。",
                           error.what());
    }
    if (const auto* unknown = dynamic_cast<const llm::UnknownTemplateError*>(&error)) {
        std::string names;
        for (const auto& name : unknown->available()) names += (names.empty() ? "" : "、") + name;
        return "議事録テンプレート「" + unknown->name() + "」が見つかりません。使えるテンプレート: " +
               (names.empty() ? "（なし）" : names);
    }
    if (is_ollama_unreachable(error.what())) return with_detail(OLLAMA_NOT_RUNNING_TEXT, error.what());
    if (dynamic_cast<const speech::MediaError*>(&error) != nullptr) {
        return with_detail("このファイルは文字起こしできません: " + failure_text(failure_kind_of(error)), error.what());
    }
    const auto kind = failure_kind_of(error);
    // Only an error of kind Other with a non-ASCII byte in its text passes through unchanged, and
    // so without a separator. An English text of kind Other becomes the general sentence with that
    // text as its detail.
    if (kind != FailureKind::Other || !written_for_the_window(error.what())) {
        return with_detail(failure_text(kind), error.what());
    }
    return error.what();
}

std::pair<std::string, std::string> split_detail(const std::string& text) {
    const auto at = text.find(DETAIL_SEPARATOR);
    if (at == std::string::npos) return {text, {}};
    // Cuts at the first separator, so a further one stays inside the detail. The size is in bytes,
    // 9 in UTF-8: for "X\n詳細: Y" the separator is at 1 and the detail starts at 10, giving "X" and
    // "Y".
    return {text.substr(0, at), text.substr(at + DETAIL_SEPARATOR.size())};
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
            // The comparison is exact: the dot and lower case are needed to get the PDF wording.
            return extension == ".pdf" ? "テキストがありません（スキャン画像のPDF）。OCRしてから追加してください"
                                       : "テキストがありません";
        case DocumentProblem::TimedOut: return "読み込みに時間がかかりすぎました";
        case DocumentProblem::NotStored: return "データベースに保存できませんでした";
    }
    return "取り込めませんでした";
}

}  // namespace kesmira::pipeline
