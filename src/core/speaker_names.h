#pragma once
// Names the user gave to the speakers of one meeting ("話者 1" → "田中"), and the label every
// screen and export shows for a speaker. Stored with the meeting as a small JSON object
// {"0": "田中"} keyed by the zero-based speaker index. Pure functions, thread-safe.
#include <map>
#include <optional>
#include <string>

namespace kesmira {

using SpeakerNames = std::map<int, std::string>;

// A name is kept to this many characters (not bytes).
inline constexpr size_t MAX_SPEAKER_NAME_CHARS = 40;

// "話者 {n}" (n one-based), or the speaker's given name.
std::string speaker_label(int speaker, const SpeakerNames& names = {});

// The stored text of a set of names; "" for none. Blank names are left out, names are trimmed
// and cut to MAX_SPEAKER_NAME_CHARS at a character boundary, line breaks become blanks.
std::string speaker_names_to_json(const SpeakerNames& names);
// The names stored in a text. Anything that is not such an object (or an empty text) gives no
// names; entries with a bad key or a non-text value are skipped.
SpeakerNames speaker_names_from_json(const std::optional<std::string>& text);
// A cleaned name: trimmed, one line, at most MAX_SPEAKER_NAME_CHARS characters.
std::string clean_speaker_name(const std::string& name);

}  // namespace kesmira
