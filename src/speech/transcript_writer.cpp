/*
 * Renders a finished transcription as the full contents of a text, JSON, SRT or VTT file.
 * write_transcript switches on the format and builds everything in one string stream; both
 * subtitle formats share subtitle_timestamp, and speaker names go through one label helper, except
 * in JSON, which keeps number and name apart. Nothing is stored between calls.
 */
#include "speech/transcript_writer.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/text.h"

namespace kesmira::speech {

std::optional<TranscriptFormat> transcript_format_named(const std::string& name) {
    // The match is exact and case-sensitive, so "SRT" gives nothing.
    if (name == "text") return TranscriptFormat::Text;
    if (name == "json") return TranscriptFormat::Json;
    if (name == "srt") return TranscriptFormat::Srt;
    if (name == "vtt") return TranscriptFormat::Vtt;
    return std::nullopt;
}

std::string subtitle_timestamp(double seconds, char separator) {
    // Rounds to whole milliseconds before splitting into fields, so a carry reaches the minutes:
    // 59.9996 s becomes 60000 ms and prints as 00:01:00,000, never as 60 seconds. Hours are not
    // wrapped and simply grow wider past 99.
    const long long total_ms = static_cast<long long>(seconds * 1000.0 + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%03lld", total_ms / 3600000, total_ms / 60000 % 60,
                  total_ms / 1000 % 60, separator, total_ms % 1000);
    return text;
}

namespace {

// One labelled segment is enough to switch the plain text format to a line per turn.
bool has_speakers(const TranscriptionResult& result) {
    for (const auto& segment : result.segments) {
        if (segment.speaker) return true;
    }
    return false;
}

}  // namespace

std::string write_transcript(const TranscriptionResult& result, TranscriptFormat format) {
    const auto label = [&result](int speaker) { return speaker_label(speaker, result.speaker_names); };
    std::ostringstream out;
    switch (format) {
        case TranscriptFormat::Json: {
            // The ordered type keeps the keys in the order written here instead of sorting them.
            nlohmann::ordered_json json = {{"text", result.text},
                                           {"language", result.language},
                                           {"duration", result.duration_s},
                                           {"segments", nlohmann::ordered_json::array()}};
            for (const auto& segment : result.segments) {
                nlohmann::ordered_json item = {{"start", segment.start}, {"end", segment.end}, {"text", segment.text}};
                if (segment.speaker) {
                    item["speaker"] = *segment.speaker;
                    // The number is written for each labelled segment, but the name only when the
                    // map has an entry, so readers must expect "speaker" without "speaker_name".
                    if (const auto named = result.speaker_names.find(*segment.speaker); named != result.speaker_names.end()) {
                        item["speaker_name"] = named->second;
                    }
                }
                json["segments"].push_back(std::move(item));
            }
            // With the replace handler, invalid UTF-8 in a text becomes the replacement character;
            // the default handler would throw and lose the whole transcript.
            out << json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
            break;
        }
        case TranscriptFormat::Srt: {
            int index = 1;
            for (const auto& segment : result.segments) {
                if (segment.text.empty()) continue;
                // The index advances only for cues that are written, so numbering has no gaps: if
                // the second of three segments is empty, the others are numbered 1 and 2.
                out << index++ << "\n"
                    << subtitle_timestamp(segment.start, ',') << " --> " << subtitle_timestamp(segment.end, ',') << "\n"
                    << (segment.speaker ? label(*segment.speaker) + ": " : "") << segment.text << "\n\n";
            }
            break;
        }
        case TranscriptFormat::Vtt:
            out << "WEBVTT\n\n";
            for (const auto& segment : result.segments) {
                if (segment.text.empty()) continue;
                out << subtitle_timestamp(segment.start, '.') << " --> " << subtitle_timestamp(segment.end, '.') << "\n"
                    << (segment.speaker ? "<v " + label(*segment.speaker) + ">" : "") << segment.text << "\n\n";
            }
            break;
        case TranscriptFormat::Text:
            // Without speakers the transcript's own text is used and the segments are not read.
            if (!has_speakers(result)) {
                out << result.text << "\n";
                break;
            }
            // One line per turn: consecutive segments of one speaker are joined.
            for (size_t i = 0; i < result.segments.size();) {
                const auto speaker = result.segments[i].speaker;
                std::string line;
                // The first pass always matches, since the segment is compared with its own
                // speaker, so i moves on and the outer loop needs no step. Speakers 0, 0, 1, 0
                // give three lines. Neighbouring segments without a speaker compare equal as well
                // and form a line with no label.
                for (; i < result.segments.size() && result.segments[i].speaker == speaker; ++i) {
                    append_spoken_text(line, result.segments[i].text);
                }
                out << (speaker ? label(*speaker) + ": " : "") << line << "\n";
            }
            break;
    }
    return out.str();
}

}  // namespace kesmira::speech
