/*
 * Renders one three-segment result through write_transcript in each format, first with speakers
 * set and then with them cleared, and compares the output.
 */
#include <gtest/gtest.h>

#include "speech/transcript_writer.h"

using namespace kesmira;
using namespace kesmira::speech;

TEST(TranscriptWriter, SpeakerLabelsInEveryFormatAndNoneWithoutSpeakers) {
    TranscriptionResult result;
    result.text = "おはよう。始めます。はい。";
    result.language = "ja";
    result.duration_s = 6;
    // Speakers count from 0 here but from 1 in the labels, so 0 prints as "話者 1". The first two
    // segments share a speaker: Text merges them into one line, while Srt and Vtt keep a cue for
    // each.
    result.segments = {{0, 1.5, "おはよう。", 0}, {1.5, 3, "始めます。", 0}, {3, 6, "はい。", 1}};
    struct Case {
        TranscriptFormat format;
        std::string expected;
    };
    for (const Case& c : {
             Case{TranscriptFormat::Text, "話者 1: おはよう。始めます。\n話者 2: はい。\n"},
             Case{TranscriptFormat::Srt, "1\n00:00:00,000 --> 00:00:01,500\n話者 1: おはよう。\n\n2\n00:00:01,500 --> "
                                         "00:00:03,000\n話者 1: 始めます。\n\n3\n00:00:03,000 --> 00:00:06,000\n話者 2: はい。\n\n"},
             Case{TranscriptFormat::Vtt, "WEBVTT\n\n00:00:00.000 --> 00:00:01.500\n<v 話者 1>おはよう。\n\n00:00:01.500 --> "
                                         "00:00:03.000\n<v 話者 1>始めます。\n\n00:00:03.000 --> 00:00:06.000\n<v 話者 2>はい。\n\n"},
         }) {
        EXPECT_EQ(write_transcript(result, c.format), c.expected);
    }
    EXPECT_NE(write_transcript(result, TranscriptFormat::Json).find("\"speaker\": 1"), std::string::npos);

    // An empty speaker differs from speaker 0, which would still be labelled.
    for (auto& segment : result.segments) segment.speaker.reset();
    EXPECT_EQ(write_transcript(result, TranscriptFormat::Text), "おはよう。始めます。はい。\n");
    // The key itself must be absent, not present with a null value.
    EXPECT_EQ(write_transcript(result, TranscriptFormat::Json).find("speaker"), std::string::npos);
}
