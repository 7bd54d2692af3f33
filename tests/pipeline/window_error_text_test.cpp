/*
 * Makes failures happen, or throws them by hand where that is impractical, and checks the text
 * pipeline::window_error_text builds from them. window_text_of runs a call and turns what it threw
 * into that text; split_detail then parts the sentence shown from its detail. The table gives for
 * each failure the start of the one and a fragment of the other.
 */
#include "pipeline/window_error_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/http_client.h"
#include "speech/media_decoder.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

using namespace kesmira;
namespace fs = std::filesystem;

namespace {

// What a real call threw.
std::string window_text_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        // Catching by reference keeps the derived type, so a Failure or a filesystem_error arrives
        // whole and is not cut down to std::exception.
        return pipeline::window_error_text(e);
    }
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

}  // namespace

// Each kind of failure, caused for real where it can be: the window says it in Japanese and keeps
// the error's own English words as the detail.
TEST(WindowErrorText, KindsOfFailureReadInJapaneseWithTheirEnglishAsTheDetail) {
    test::TempDir dir;
    const auto folder = dir / "会議 録音 フォルダ";
    fs::create_directories(folder);
    const auto broken = dir / "壊れた動画.mp4";
    // The file exists and is no folder, so the failure has to come from reading its content, which
    // is no media format.
    test::write_file(broken, std::string(4096, 'x'));
    int closed_port = 0;
    {
        // The server only lends its port: it is destroyed at the end of this block, so the later
        // "refused" case finds nobody listening there.
        test::HttpTestServer server;
        closed_port = std::stoi(server.url().substr(server.url().rfind(':') + 1));
    }
    const struct {
        const char* what;
        std::function<void()> call;
        const char* shown;  // the start of what the window shows
        const char* detail_has;
    } cases[] = {
        {"a folder", [&] { speech::check_media_file(folder); }, "このファイルは文字起こしできません: ファイルではなくフォルダーです",
         "it is a folder"},
        {"a missing file", [&] { speech::check_media_file(dir / "ない.wav"); },
         "このファイルは文字起こしできません: ファイルが見つかりません", "does not exist"},
        {"not a media file", [&] { speech::MediaAudioReader reader(broken); },
         "このファイルは文字起こしできません: 音声や動画として読み取れないファイルです", "壊れた動画.mp4"},
        {"refused",
         [&] {
             net::HttpRequest request;
             request.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
             net::send(request);
         },
         "接続を拒否されました", "cannot connect to"},
        {"a server error in chat", [] { throw Failure(FailureKind::ServerError, "Chat failed: unexpected server error"); },
         "接続先のサーバーでエラーが起きました", "unexpected server error"},
        {"a full disk",
         [] { throw fs::filesystem_error("cannot write", std::make_error_code(std::errc::no_space_on_device)); },
         "ディスクの空き容量が足りません", "cannot write"},
        {"an English error of no known kind", [] { throw std::runtime_error("something broke below"); },
         "予期しないエラーが起きました", "something broke below"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [shown, detail] = pipeline::split_detail(window_text_of(c.call));
        // Searching backwards from position 0 can match only at index 0, so this is a starts-with
        // check.
        EXPECT_EQ(shown.rfind(c.shown, 0), 0u) << shown;
        // An English opening must not leak into the sentence shown; it belongs to the detail.
        EXPECT_EQ(shown.find("Cannot"), std::string::npos) << shown;
        EXPECT_NE(detail.find(c.detail_has), std::string::npos) << detail;
    }
    // A refusal the services wrote for the window is shown as it is, with no detail.
    const auto [shown, detail] =
        pipeline::split_detail(window_text_of([] { throw std::runtime_error("モデル 'x' がPCにインストールされていません。"); }));
    EXPECT_EQ(shown, "モデル 'x' がPCにインストールされていません。");
    EXPECT_EQ(detail, "");
}
