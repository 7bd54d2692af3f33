#pragma once
// A transcript as a file: plain text, JSON, SubRip (SRT) or WebVTT. Pure functions, thread-safe.
#include <optional>
#include <string>

#include "speech/whisper_transcriber.h"

namespace kesmira::speech {

enum class TranscriptFormat { Text, Json, Srt, Vtt };

// "text", "json", "srt" or "vtt"; nothing for any other name.
std::optional<TranscriptFormat> transcript_format_named(const std::string& name);

// The whole file. Subtitle formats leave out segments without text.
std::string write_transcript(const TranscriptionResult& result, TranscriptFormat format);

// "HH:MM:SS,mmm" (SubRip, `separator` ',') or "HH:MM:SS.mmm" (WebVTT, '.').
std::string subtitle_timestamp(double seconds, char separator);

}  // namespace kesmira::speech
