#pragma once
// The window's Japanese texts for what the services report as codes: statuses, kinds of failure,
// playback errors. The English for logs and the command line is rendered from the same codes in
// core/status.cpp; nothing here translates a sentence. Pure, thread-safe.
#include <QMediaPlayer>
#include <QString>
#include <string>

#include "core/status.h"

namespace kesmira::ui {

// The kind of failure as a clause ("接続先が見つかりません" …), for the middle of a sentence.
std::string failure_text(FailureKind kind);

// A status in the window's words. A failure's own English words are not in it; they are kept in
// `StatusReport::detail` for a details view.
std::string window_text(const StatusReport& status);
inline QString window_qtext(const StatusReport& status) { return QString::fromStdString(window_text(status)); }

// A language-model provider as the window names it ("ローカルAI (Ollama)", "Gemini").
QString provider_label(const std::string& provider);
// The short entry of a model list that has no models (it fits a 1280 × 720 window), and the
// status that says why and what to check: the address for the local engine, the key for Gemini.
QString no_models_entry();
QString provider_unavailable_text(const std::string& provider);

// What the user is told when a recording cannot be played.
QString playback_error_text(QMediaPlayer::Error error);

}  // namespace kesmira::ui
