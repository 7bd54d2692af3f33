#include "speech/transcript_writer.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

namespace kesmira::speech {

std::optional<TranscriptFormat> transcript_format_named(const std::string& name) {
    if (name == "text") return TranscriptFormat::Text;
    if (name == "json") return TranscriptFormat::Json;
    if (name == "srt") return TranscriptFormat::Srt;
    if (name == "vtt") return TranscriptFormat::Vtt;
    return std::nullopt;
}

std::string subtitle_timestamp(double seconds, char separator) {
    const long long total_ms = static_cast<long long>(seconds * 1000.0 + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%03lld", total_ms / 3600000, total_ms / 60000 % 60,
                  total_ms / 1000 % 60, separator, total_ms % 1000);
    return text;
}

std::string write_transcript(const TranscriptionResult& result, TranscriptFormat format) {
    std::ostringstream out;
    switch (format) {
        case TranscriptFormat::Json: {
            nlohmann::ordered_json json = {{"text", result.text},
                                           {"language", result.language},
                                           {"duration", result.duration_s},
                                           {"segments", nlohmann::ordered_json::array()}};
            for (const auto& segment : result.segments) {
                json["segments"].push_back({{"start", segment.start}, {"end", segment.end}, {"text", segment.text}});
            }
            out << json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
            break;
        }
        case TranscriptFormat::Srt: {
            int index = 1;
            for (const auto& segment : result.segments) {
                if (segment.text.empty()) continue;
                out << index++ << "\n"
                    << subtitle_timestamp(segment.start, ',') << " --> " << subtitle_timestamp(segment.end, ',') << "\n"
                    << segment.text << "\n\n";
            }
            break;
        }
        case TranscriptFormat::Vtt:
            out << "WEBVTT\n\n";
            for (const auto& segment : result.segments) {
                if (segment.text.empty()) continue;
                out << subtitle_timestamp(segment.start, '.') << " --> " << subtitle_timestamp(segment.end, '.') << "\n"
                    << segment.text << "\n\n";
            }
            break;
        case TranscriptFormat::Text: out << result.text << "\n"; break;
    }
    return out.str();
}

}  // namespace kesmira::speech
