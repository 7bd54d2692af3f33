#include "ui/window_texts.h"

namespace kesmira::ui {

QString playback_error_text(QMediaPlayer::Error error) {
    switch (error) {
        case QMediaPlayer::FormatError:
            return QStringLiteral("再生できませんでした: この録音ファイルの形式には対応していません。");
        case QMediaPlayer::AccessDeniedError:
            return QStringLiteral("再生できませんでした: 録音ファイルを読む権限がありません。");
        case QMediaPlayer::NetworkError:
            return QStringLiteral("再生できませんでした: 録音ファイルのある場所に接続できません。");
        case QMediaPlayer::NoError:
        case QMediaPlayer::ResourceError:
            break;
    }
    return QStringLiteral("再生できませんでした: 録音ファイルを開けません。移動または削除されていないか確認してください。");
}

}  // namespace kesmira::ui
