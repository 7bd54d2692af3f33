/*
 * Turns the Japanese status and error texts of the services into English lines for the terminal. A
 * status is tried against whole texts, then known beginnings, then patterns with numbers in them,
 * and is shown cleaned up if nothing fits. Errors take a separate path that replaces the known
 * part inside a longer message. The matching is on exact wording, so a text changed in a service
 * without a change here is no longer translated.
 */
#include "app/status_lines.h"

#include <cstdio>
#include <regex>
#include <string_view>

#include "core/text.h"
#include "pipeline/live_transcription_manager.h"

namespace kesmira::cli {
namespace {

struct Fixed {
    std::string_view status;
    std::string_view line;
};

// Whole texts.
constexpr Fixed FIXED[] = {
    {"文字起こし実行中...", "Transcribing..."},
    {"話者分離実行中...", "Telling the speakers apart..."},
    {"映像コンテキスト抽出中...", "Keeping still frames of the video..."},
    {"タイトル自動生成中...", "Asking the language model for a title and a category..."},
    {"🧠 タイトルを構成中...", "Asking the language model for a title..."},
    {"🧠 AI解析中 (Reduce): 中間要約を統合して最終議事録を作成中...", "Writing the minutes from the section summaries..."},
    {"🔄 準備中... (機材の初期化とモデルのロード)", "Preparing the audio devices and the model..."},
    {pipeline::RECORDING_STATUS, "Recording..."},
    {pipeline::QUIET_STATUS, "Recording... (waiting for sound: the input level is low)"},
    {"⏹️ 停止中... (最終処理と保存を実行中)", "Stopping: finishing and saving..."},
    {pipeline::ENGINE_HELD_STATUS, "Live text waits: a file transcription holds the engine"},
    {"文字起こしを仕上げています…", "Finishing the transcription..."},
    {"🧠 AI解析中: 内容に合わせた最適な形式を選択しています...", "Choosing a form of minutes that suits the content..."},
};

// Texts that end with a detail of their own.
struct Prefixed {
    // Includes the closing colon and space, so that what is left is the bare detail; `line` ends
    // the same way.
    std::string_view prefix;
    std::string_view line;  // the detail follows
};
constexpr Prefixed PREFIXED[] = {
    {"⚠️ 話者分離スキップ: ", "warning: the speakers were not told apart: "},
    {"⚠️ 録音ファイルを記録フォルダにコピーできませんでした。文字起こしは保存します: ",
     "warning: the recording could not be copied into the records folder; the transcription is kept: "},
};

}  // namespace

std::optional<std::string> status_line(const std::string& status) {
    if (status == "❌ 文字起こし失敗") return std::nullopt;  // the command's error says why
    for (const auto& fixed : FIXED) {
        if (status == fixed.status) return std::string(fixed.line);
    }
    for (const auto& prefixed : PREFIXED) {
        // The detail comes from outside the table, so it is reduced to one printable line before
        // it reaches the terminal.
        if (status.starts_with(prefixed.prefix)) {
            return std::string(prefixed.line) + one_printable_line(status.substr(prefixed.prefix.size()));
        }
    }
    // Static, so each pattern is compiled once, at the first call that gets this far.
    static const std::regex loading(R"(^モデル読み込み中 \(GPU=(True|False)\)\.\.\.$)");
    static const std::regex section(R"(^🧠 AI解析中 \(Map\): (\d+)/(\d+) セクションを処理中\.\.\.$)");
    std::smatch match;
    if (std::regex_match(status, match, loading)) {
        return std::string("Loading the Whisper model") + (match[1] == "True" ? " (GPU forced)..." : "...");
    }
    if (std::regex_match(status, match, section)) {
        // For "3/12" this gives "Summarising section 3 of 12...".
        return "Summarising section " + match[1].str() + " of " + match[2].str() + "...";
    }
    return one_printable_line(status);
}

void print_status(const std::string& status) {
    if (const auto line = status_line(status)) std::fprintf(stderr, "%s\n", line->c_str());
}

// Searches within the message, so text before the known part is kept. The first pattern that fits
// decides.
std::string english_error(const std::string& message) {
    // Stops at the line end, so later lines survive as the suffix.
    static const std::regex not_installed("モデル '([^']*)' がPCにインストールされていません。[^\n]*");
    static const std::regex no_memory("メモリ不足によりモデル '([^']*)' を起動できませんでした。[^\n]*(\n詳細: )?");
    // Takes everything to the end, line breaks included, so nothing of the original follows the
    // English text.
    static const std::regex crowded("現在AIモデルが非常に混雑しています（503 UNAVAILABLE）。[\\s\\S]*");
    std::smatch match;
    if (std::regex_search(message, match, not_installed)) {
        return match.prefix().str() + "the model '" + match[1].str() +
               "' is not installed in Ollama; download it with 'ollama pull " + match[1].str() +
               "', or run 'kesmira setup' for the recommended model" + match.suffix().str();
    }
    if (std::regex_search(message, match, no_memory)) {
        // The second group matches only when a details line follows; its text is then put in
        // brackets, otherwise the sentence ends with the advice.
        return match.prefix().str() + "there is not enough memory to start the model '" + match[1].str() +
               "'; choose a smaller model with --model" + (match[2].matched ? " (details: " + match.suffix().str() + ")" : "");
    }
    if (std::regex_search(message, match, crowded)) {
        return match.prefix().str() +
               "the AI service is very busy (503 UNAVAILABLE); try again in a few minutes, or use the local provider "
               "(--provider ollama_local)";
    }
    return message;
}

}  // namespace kesmira::cli
