/*
 * Turns status codes, provider keys and media player errors into the Japanese sentences the window
 * shows. A status report is matched by its code against a constant table, and the placeholders of
 * the matching text are then filled from the report's own fields plus the wording of its failure.
 * Inputs without a wording of their own still give something to show: a general sentence, or the
 * provider's key itself. Nothing here keeps state between calls.
 */
#include "ui/window_texts.h"

#include <string_view>

#include "pipeline/window_error_text.h"

namespace kesmira::ui {
namespace {

// The text is a view, which is fine for the string literals below because they live as long as the
// program.
struct Japanese {
    StatusCode code;
    std::string_view text;  // {failure} is the kind of failure, the rest the status's fields
};

// Looked up by code, so the order is free, but the first entry for a code wins. Placeholder names
// must match the field names the status carries. With done_mb 120 and total_mb 400, the model
// download line ends in (120/400 MB).
constexpr Japanese JAPANESE[] = {
    {StatusCode::SetupPreparing, "{count} 個のコンポーネントを準備しています..."},
    {StatusCode::SetupInstallingEngine, "AIエンジン (Ollama) が見つかりません。インストールしています..."},
    {StatusCode::SetupDownloadingEngine, "Ollama をダウンロードしています ({received_mb}/{total_mb} MB、{percent}%)"},
    {StatusCode::SetupDownloadingEngineSoFar, "Ollama をダウンロードしています ({received_mb} MB)"},
    {StatusCode::SetupEngineUnreachable,
     "Ollama をダウンロードできませんでした: {failure}。接続を確かめてから再試行してください。"},
    {StatusCode::SetupEngineNotPublished,
     "Ollama のセットアップに失敗しました: 配布元にこのPC用のファイルがありません。Ollama "
     "を手動でインストールしてください。"},
    {StatusCode::SetupEngineChecksumMismatch,
     "Ollama のセットアップに失敗しました: ダウンロードしたファイルが公開されているチェックサムと一致しないため、"
     "何もインストールしていません。時間をおいて再試行し、繰り返す場合は Ollama を手動でインストールしてください。"},
    {StatusCode::SetupEngineDiskFull,
     "Ollama のセットアップに失敗しました: ディスクの空きが足りません。数GBを空けてから再試行してください。"},
    {StatusCode::SetupEngineBadArchive,
     "Ollama のセットアップに失敗しました: ダウンロードしたファイルを展開できませんでした。Ollama "
     "を手動でインストールしてください。"},
    {StatusCode::SetupEngineCancelled, "Ollama のセットアップを中止しました。"},
    {StatusCode::SetupEngineFailed,
     "Ollama のセットアップに失敗しました: {failure}。Ollama を手動でインストールしてください。"},
    {StatusCode::SetupEngineInstalled, "Ollama をインストールしました。AIエンジンを起動しています..."},
    {StatusCode::SetupEngineWaking, "AIエンジンを起動しています..."},
    {StatusCode::SetupEngineDidNotRun,
     "AIエンジンを起動できませんでした: ollama を実行できませんでした。再試行するか、Ollama を入れ直してください。"},
    {StatusCode::SetupEngineNoAnswer,
     "AIエンジンを起動できませんでした: {address} が {seconds} 秒以内に応答しませんでした。再試行してください。"},
    {StatusCode::SetupEngineNoAnswerSaid,
     "AIエンジンを起動できませんでした: {address} が {seconds} 秒以内に応答しませんでした。Ollama "
     "の出力は詳細にあります。"},
    {StatusCode::SetupModelDownloading, "AIモデル {model} をダウンロードしています ({done_mb}/{total_mb} MB)"},
    {StatusCode::SetupModelPreparing, "AIモデル {model} を準備しています..."},
    {StatusCode::SetupModelPullFailed, "AIモデル {model} を取得できませんでした: {failure}"},
    {StatusCode::SetupModelFailed,
     "AIモデル {model} を取得できませんでした: {failure}。インターネット接続と空きディスク容量を確かめてから"
     "再試行してください。"},
    {StatusCode::SetupUnexpected, "セットアップ中に予期しないエラーが起きました: {failure}"},
    {StatusCode::SpeedMeasuring, "このPCでの文字起こしの速さを測っています..."},
    {StatusCode::SpeedProgress, "文字起こしの速さを測っています (約15秒、{percent}%)"},
    {StatusCode::SpeedMeasured,
     "文字起こしの速さを測りました: 1時間の会議は {file_model} で約{minutes}分かかります。ライブ録音には "
     "{live_model} をおすすめします"},
    {StatusCode::SpeedMeasuredBusy,
     "文字起こしの速さを測りました (ほかの処理でPCが混んでいたため、次の起動時に測り直します): 1時間の会議は "
     "{file_model} で約{minutes}分かかります。ライブ録音には {live_model} をおすすめします"},
    {StatusCode::SpeedGuessed,
     "速さは未測定です: コア数 ({cores}) から、ファイルには {file_model}、ライブ録音には {live_model} "
     "をおすすめします"},
    {StatusCode::SpeedFailed, "文字起こしの速さを測れませんでした: {failure}。Whisper のモデルはコア数から選びます。"},
};

}  // namespace

std::string failure_text(FailureKind kind) { return pipeline::failure_text(kind); }

std::string window_text(const StatusReport& status) {
    for (const auto& entry : JAPANESE) {
        if (entry.code != status.code) continue;
        // The report is const, so the failure wording goes into a copy. It is added for every
        // code, including those whose text has no {failure}.
        StatusReport with_failure = status;
        with_failure.with("failure", failure_text(status.failure));
        return fill_fields(entry.text, with_failure);
    }
    // A code without a Japanese text is a gap the table test finds; the window still says something.
    return "処理の状態が変わりました";
}

QString provider_label(const std::string& provider) {
    if (provider == "ollama_local") return QStringLiteral("ローカルAI (Ollama)");
    if (provider == "gemini_api") return QStringLiteral("Gemini");
    // An unknown provider is shown by its key, so a new one works before it has a label.
    return QString::fromStdString(provider);
}

QString no_models_entry() { return QStringLiteral("⚠️ モデルがありません"); }

QString provider_unavailable_text(const std::string& provider) {
    // The local engine is reached at an address and has no API key to check, so its hint names the
    // running server and the address setting. Other providers are pointed at their key: gemini_api
    // gives a sentence starting with "⚠️ Gemini".
    if (provider == "ollama_local") {
        return QStringLiteral("⚠️ ローカルAI (Ollama) からモデルを取得できません。Ollama が起動しているか、設定の Ollama "
                              "のアドレスを確認してください");
    }
    return QStringLiteral("⚠️ %1 からモデルを取得できません。設定で APIキーを確認してください").arg(provider_label(provider));
}

QString playback_error_text(QMediaPlayer::Error error) {
    // There is no default branch, so a compiler that checks enum switches can report an error
    // value Qt adds later.
    switch (error) {
        case QMediaPlayer::FormatError:
            return QStringLiteral("再生できませんでした: この録音ファイルの形式には対応していません。");
        case QMediaPlayer::AccessDeniedError:
            return QStringLiteral("再生できませんでした: 録音ファイルを読む権限がありません。");
        case QMediaPlayer::NetworkError:
            return QStringLiteral("再生できませんでした: 録音ファイルのある場所に接続できません。");
        // These two leave the switch for the general sentence at the end, which also covers any
        // value not listed. The function therefore returns a text even for NoError, and the caller
        // decides whether there is an error to show.
        case QMediaPlayer::NoError:
        case QMediaPlayer::ResourceError:
            break;
    }
    return QStringLiteral("再生できませんでした: 録音ファイルを開けません。移動または削除されていないか確認してください。");
}

}  // namespace kesmira::ui
