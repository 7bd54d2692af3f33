#pragma once
// Small text helpers shared across the layers.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesmira {

// The text with every byte sequence that is not valid UTF-8 left out (each maximal invalid part
// dropped, as a decoder that ignores errors does).
std::string drop_invalid_utf8(std::string_view bytes);

// The text of a file in whatever encoding a user's documents come in: UTF-8 (as it is, a
// byte-order mark included); UTF-16 with a byte-order mark; else, when the bytes are not UTF-8 but are valid
// CP932 (Shift_JIS as Windows and Excel write it), CP932; else UTF-8 with the invalid parts
// dropped. NUL characters become spaces, so they cannot cut off the rest of the text.
std::string decode_document_text(std::string_view bytes);

// Lower-case hexadecimal digits of the bytes.
std::string hex_encode(std::string_view bytes);
// `count` random bytes (from the system's random source) as hexadecimal digits: names of
// temporary files and other tokens that must not collide.
std::string random_hex(size_t count);

// "\r\n" and lone "\r" become "\n".
std::string normalize_line_ends(std::string_view text);

// For comparing text without regard to case or width: Unicode case folding after compatibility
// normalisation (NFKC_Casefold), so "ＡＢＣ", "ABC" and "abc" compare equal, as do half- and
// full-width katakana.
std::string fold_case(std::string_view text);

// For protocol words only (hosts, file extensions, HTTP headers).
std::string to_lower_ascii(std::string text);
std::string to_upper_ascii(std::string text);


// UTF-8 text as code points; a byte that does not start a valid sequence becomes U+FFFD.
std::u32string utf8_to_code_points(std::string_view text);
// The text without Unicode white space (U+3000 ideographic space included) at both ends.
std::string_view strip(std::string_view text);

// Appends one piece of spoken text (a segment, a window's text) to the text before it, with a
// space between them only where the writing separates words by spaces: none when either side
// is Japanese, Chinese, Thai or similar (by the characters' script, or a full-width sign such
// as "。"), or already white space.
void append_spoken_text(std::string& text, std::string_view piece);

// Conversions for libraries that take UTF-16; invalid input becomes U+FFFD.
std::u16string to_utf16(std::string_view text);
std::string from_utf16(std::u16string_view text);

// One code point as UTF-8.
std::string utf8_encode(char32_t cp);
// The number of code points.
size_t utf8_length(std::string_view text);
// The first `count` code points.
std::string utf8_prefix(std::string_view text, size_t count);
// The longest start of the text that has at most `max_bytes` bytes and ends between characters.
std::string utf8_prefix_bytes(std::string_view text, size_t max_bytes);

// The text without control characters (C0 other than newline and tab, DEL, C1): what a model
// or a server sends must not drive the user's terminal. Invalid UTF-8 is dropped as well.
std::string without_control_chars(std::string_view text);
// Text a speech model decoded, made fit to keep and show: every byte sequence that is not valid
// UTF-8 becomes U+FFFD, line breaks and tabs become spaces, other control characters (C0, DEL,
// C1) are removed.
std::string clean_model_text(std::string_view bytes);

// Joins characters that a decoder cut between pieces of text it hands out one after another
// (whisper.cpp can end a segment inside a Japanese character and begin the next with the rest).
class Utf8Joiner {
public:
    // The piece, begun with what the pieces before left of a cut character, and without the
    // start of a character cut at its own end, which waits for the next piece.
    std::string next(std::string_view piece);
    // The start of a character that no piece completed (empty when none is waiting).
    std::string rest();

private:
    std::string waiting_;
};

// A short, printable piece of a server's text for a message: at most `max_code_points`, control
// characters removed, "…" where it was cut.
std::string excerpt(std::string_view text, size_t max_code_points = 300);

// The columns a terminal gives the text: East Asian wide and full-width characters take two,
// combining marks and other zero-width characters none, everything else one.
size_t display_width(std::string_view text);
// The text cut to at most `max_columns` columns ("…" where it was cut), then padded with spaces
// to exactly `columns` when shorter: for aligned columns of Japanese and Latin text alike.
std::string fit_to_width(std::string_view text, size_t columns);
// One line of stored text for a terminal: control characters dropped (see without_control_chars),
// line breaks and tabs as spaces.
std::string one_printable_line(std::string_view text);

// The text as a YAML double-quoted scalar (quotes included): backslashes, quotes, line breaks and
// every other control character escaped, so that any title is one valid value.
std::string yaml_double_quoted(std::string_view text);
// The value of a YAML double-quoted scalar (with its quotes), escapes resolved; nothing when the
// text is not one (e.g. an unquoted or single-quoted value).
std::optional<std::string> yaml_double_quoted_value(std::string_view text);

// The words of a text: maximal runs of ASCII letters and digits, '-', hiragana, katakana (with
// the long-vowel mark and the middle dot) and CJK unified ideographs. Everything else separates.
std::vector<std::string> split_words(std::string_view text);

}  // namespace kesmira
