#pragma once
// The window's Japanese texts for what the services report as codes: statuses, kinds of failure,
// playback errors. The English for logs and the command line is rendered from the same codes in
// core/; nothing here translates a sentence. Pure, thread-safe.
#include <QMediaPlayer>
#include <QString>

namespace kesmira::ui {

// What the user is told when a recording cannot be played.
QString playback_error_text(QMediaPlayer::Error error);

}  // namespace kesmira::ui
