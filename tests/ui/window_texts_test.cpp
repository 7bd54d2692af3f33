#include "ui/window_texts.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "core/status.h"

using namespace kesmira;
using namespace kesmira::ui;

namespace {

// Three or more Latin words in a row read as an English sentence; model names, units and file
// names ("large-v3-turbo", "MB", "server.log") do not.
bool holds_english_sentence(const std::string& text) {
    static const std::regex sentence("[A-Za-z']+[ ,:;]+[A-Za-z']+[ ,:;]+[A-Za-z']+");
    return std::regex_search(text, sentence);
}

// Every field with a value that carries no Latin words, and a detail that is all English: a
// Japanese text that shows the detail is caught.
StatusReport sample(const StatusCodeInfo& info) {
    StatusReport status = make_status(info.code);
    std::istringstream names{std::string(info.fields)};
    int n = 0;
    for (std::string name; names >> name;) status.with(name, "7" + std::to_string(++n));
    return status.because(FailureKind::HostNotFound, "cannot connect to https://example.com: Could not resolve host");
}

}  // namespace

TEST(WindowTexts, EveryStatusCodeHasAnEnglishAndAJapaneseTextWithEveryFieldFilled) {
    ASSERT_FALSE(all_status_codes().empty());
    for (const auto& info : all_status_codes()) {
        SCOPED_TRACE(std::string(info.name));
        const StatusReport status = sample(info);
        const std::string english = status_text(status);
        const std::string japanese = window_text(status);
        EXPECT_NE(english, info.name) << "no English text";
        EXPECT_NE(japanese, window_text(make_status(static_cast<StatusCode>(-1)))) << "no Japanese text";
        for (const auto& text : {english, japanese}) EXPECT_EQ(text.find('{'), std::string::npos) << text;
        // A field the code names is shown to someone (the window leaves out paths, the English a
        // model the command line named already).
        for (const auto& [name, value] : status.fields) {
            EXPECT_TRUE(english.find(value) != std::string::npos || japanese.find(value) != std::string::npos)
                << name << " missing from: " << english << " / " << japanese;
        }
        EXPECT_FALSE(holds_english_sentence(japanese)) << japanese;
        EXPECT_EQ(japanese.find("kesmira "), std::string::npos) << "a terminal command in the window: " << japanese;
    }
}

TEST(WindowTexts, EveryKindOfFailureHasItsOwnJapaneseClause) {
    const FailureKind kinds[] = {FailureKind::Other,        FailureKind::HostNotFound, FailureKind::Refused,
                                 FailureKind::TimedOut,     FailureKind::Certificate,  FailureKind::DiskFull,
                                 FailureKind::NotMediaFile, FailureKind::Folder,       FailureKind::Missing,
                                 FailureKind::ServerError,  FailureKind::Cancelled};
    std::set<std::string> seen;
    for (const auto kind : kinds) {
        const auto text = failure_text(kind);
        EXPECT_FALSE(text.empty());
        EXPECT_FALSE(holds_english_sentence(text)) << text;
        EXPECT_TRUE(seen.insert(text).second) << "shared by two kinds: " << text;
    }
}

TEST(WindowTexts, PlaybackErrorsAreJapanese) {
    for (const auto error : {QMediaPlayer::ResourceError, QMediaPlayer::FormatError, QMediaPlayer::NetworkError,
                             QMediaPlayer::AccessDeniedError}) {
        const auto text = playback_error_text(error).toStdString();
        EXPECT_EQ(text.rfind("再生できませんでした: ", 0), 0u) << text;
        EXPECT_FALSE(holds_english_sentence(text)) << text;
    }
}
