/*
 * Cleans, converts, measures and cuts UTF-8 text. Most functions walk the text through one strict
 * decoder, which reports a malformed sequence as length zero; each caller then decides whether
 * such a byte is dropped, replaced or stepped over singly. Conversions to and from UTF-16 serve
 * the ICU folding, and bytes in other encodings pass through iconv first. The functions keep no
 * state between calls, except for the joiner, which holds back the bytes of a character cut in two
 * until the next piece arrives. Lengths are counted in bytes, code points or screen columns,
 * depending on the function.
 */
#include "core/text.h"

#include <iconv.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <utility>

namespace kesmira {

// Checks each sequence against the well-formed ranges and copies only whole, valid ones. The
// result is never longer than the input, which is_valid_utf8 relies on.
std::string drop_invalid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    const size_t n = bytes.size();
    auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        const unsigned char b = at(i);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte (Unicode's well-formed table).
        size_t length = 0;
        // These bounds hold for most lead bytes. The narrower ones below shut out overlong forms
        // (after E0 and F0), surrogates (after ED) and values past U+10FFFF (after F4).
        unsigned char low = 0x80, high = 0xbf;
        if (b >= 0xc2 && b <= 0xdf) length = 2;
        else if (b == 0xe0) length = 3, low = 0xa0;
        else if ((b >= 0xe1 && b <= 0xec) || b == 0xee || b == 0xef) length = 3;
        else if (b == 0xed) length = 3, high = 0x9f;
        else if (b == 0xf0) length = 4, low = 0x90;
        else if (b >= 0xf1 && b <= 0xf3) length = 4;
        else if (b == 0xf4) length = 4, high = 0x8f;
        // A stray continuation byte, or one that can never begin a character (C0, C1, F5 and up),
        // is dropped alone.
        if (length == 0) {
            ++i;
            continue;
        }
        // `k` counts the bytes that fit, the lead included, so the loop below moves on by at least
        // one. With E3 81 41 it stops at 2: the two broken bytes go, and 41 is read again as the
        // letter A.
        size_t k = 1;
        for (; k < length && i + k < n; ++k) {
            const unsigned char c = at(i + k);
            const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xbf;
            if (c < lo || c > hi) break;
        }
        if (k == length) out.append(bytes.substr(i, length));
        i += k;  // a broken sequence is dropped up to the byte that broke it
    }
    return out;
}

namespace {

// The bytes converted from `encoding` to UTF-8; nothing when they are not valid in it.
std::optional<std::string> convert_to_utf8(std::string_view bytes, const char* encoding) {
    // An encoding that this iconv does not know ends like invalid input, so the caller goes on to
    // its fallback.
    iconv_t converter = ::iconv_open("UTF-8", encoding);
    if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // Three bytes of output for each byte of input are enough for both encodings used here: a
    // half-width katakana grows from one byte in CP932 to three, and a UTF-16 unit of two bytes
    // needs at most three.
    std::string out(bytes.size() * 3 + 16, '\0');
    // iconv asks for a non-const pointer but does not write to the input.
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    char* cursor = out.data();
    size_t out_left = out.size();
    const size_t rc = ::iconv(converter, &in, &in_left, &cursor, &out_left);
    ::iconv_close(converter);
    // A character cut off at the end also counts as an error, so a partial conversion is never
    // returned.
    if (rc == static_cast<size_t>(-1) || in_left != 0) return std::nullopt;
    // Cuts the unused rest of the buffer, whose zero bytes would otherwise become part of the
    // text.
    out.resize(out.size() - out_left);
    return out;
}

// Dropping only ever removes bytes, so an equal size means that nothing was invalid.
bool is_valid_utf8(std::string_view bytes) { return drop_invalid_utf8(bytes).size() == bytes.size(); }

}  // namespace

// The order of the guesses matters. A UTF-16 mark comes first, as its bytes never occur in valid
// UTF-8. UTF-8 comes before CP932 because its check is strict, whereas CP932 would accept many
// UTF-8 texts and turn them into wrong characters. Dropping bytes is the last resort, so the
// function returns some text for any input.
std::string decode_document_text(std::string_view bytes) {
    std::string text;
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
        const bool little = bytes.starts_with("\xFF\xFE");
        auto body = bytes.substr(2);
        if (body.size() % 2 != 0) body.remove_suffix(1);  // a cut-off last byte
        text = convert_to_utf8(body, little ? "UTF-16LE" : "UTF-16BE").value_or(drop_invalid_utf8(bytes));
    } else if (is_valid_utf8(bytes)) {
        text = std::string(bytes);
    } else if (auto cp932 = convert_to_utf8(bytes, "CP932")) {
        text = std::move(*cp932);
    } else {
        text = drop_invalid_utf8(bytes);
    }
    // NUL is a valid character in all these encodings and passes every check above; a blank in its
    // place keeps the words on both sides apart.
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

// The cast to unsigned comes before the shift: a byte such as A0 may be negative as a char and
// would give a negative index. The bytes 0F A0 become "0fa0".
std::string hex_encode(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

// `count` is in bytes, so the text has twice as many digits: 8 gives 16. The distribution draws
// unsigned numbers because the standard does not define it for character types.
std::string random_hex(size_t count) {
    std::random_device device;
    std::uniform_int_distribution<unsigned> byte(0, 255);
    std::string bytes(count, '\0');
    for (auto& b : bytes) b = static_cast<char>(byte(device));
    return hex_encode(bytes);
}

// "a\r\nb\rc" becomes "a\nb\nc": a pair gives one line end, and a lone carriage return gives one
// as well.
std::string normalize_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            // Skips the second half of the pair, which would otherwise add an empty line.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Makes spellings comparable through ICU's compatibility normalisation with case folding:
// full-width "Ａ" and "A" both become "a", and half-width katakana becomes full-width. If ICU
// fails, only ASCII letters are lowered, so the result is still usable but width differences
// remain.
std::string fold_case(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* folding = unorm2_getNFKCCasefoldInstance(&status);
    if (U_FAILURE(status) || folding == nullptr) return to_lower_ascii(std::string(text));
    const std::u16string source = to_utf16(text);
    // A first guess. Folding can lengthen text, since one compatibility character may stand for
    // several.
    std::u16string folded(source.size() * 2 + 16, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Must be reset for each attempt: ICU functions return at once when they are handed a
        // status that already holds an error.
        status = U_ZERO_ERROR;
        const int32_t length = unorm2_normalize(folding, source.data(), static_cast<int32_t>(source.size()),
                                                folded.data(), static_cast<int32_t>(folded.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU reports the length it needs, so the second attempt has exactly
            // enough room. That leaves no place for a terminating zero, which ICU treats as a
            // warning and not as a failure.
            folded.assign(static_cast<size_t>(length), u'\0');
            continue;
        }
        if (U_FAILURE(status)) break;
        folded.resize(static_cast<size_t>(length));
        return from_utf16(folded);
    }
    return to_lower_ascii(std::string(text));
}

// Works on bytes and ignores the locale. The bytes of a multi-byte UTF-8 character lie outside A
// to Z, so Japanese text passes unchanged.
std::string to_lower_ascii(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string to_upper_ascii(std::string text) {
    for (auto& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

namespace {

// Decodes the sequence at `i` into `cp` and returns its length; 0 for an invalid one.
size_t decode_at(std::string_view text, size_t i, char32_t& cp) {
    // `i` must lie inside the text; callers check this first.
    const auto byte = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the length: 0 for one byte, 110 for two, 1110 for three,
    // 11110 for four. A continuation byte matches none of them.
    const size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xe ? 3 : (byte >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || i + length > text.size()) return 0;
    // Keeps the payload bits of the lead byte; each further byte adds six. For "あ" (E3 81 82) the
    // value goes from 3 to C1 to 3042.
    cp = length == 1 ? byte : length == 2 ? (byte & 0x1f) : length == 3 ? (byte & 0x0f) : (byte & 0x07);
    for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (next & 0x3f);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are no characters: passed on,
    // they would be written back out as invalid UTF-8.
    if ((length == 2 && cp < 0x80) || (length == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (length == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
        return 0;
    }
    return length;
}

// The code point that ends at byte `end` (exclusive) and its length; 0 for an invalid one.
size_t decode_before(std::string_view text, size_t end, char32_t& cp) {
    // Tries ever longer endings until one decodes to exactly that many bytes. An ending that
    // starts inside a character begins with a continuation byte and fails, so the search goes on
    // to the lead byte.
    for (size_t length = 1; length <= 4 && length <= end; ++length) {
        if (decode_at(text, end - length, cp) == length) return length;
    }
    return 0;
}

// The hyphen counts, so "AI-based" stays one word. Beyond ASCII only hiragana, katakana and the
// main block of kanji belong to words; other characters, accented and full-width letters among
// them, separate them.
bool is_word_char(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           (c >= 0x3040 && c <= 0x309f) || (c >= 0x30a0 && c <= 0x30ff) || (c >= 0x4e00 && c <= 0x9fff);
}

}  // namespace

namespace {

// Scripts written without spaces between words.
bool written_without_spaces(char32_t c) {
    // An error in the lookup reads as a script with spaces.
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
    if (U_FAILURE(status)) return false;
    switch (script) {
        case USCRIPT_HAN:
        case USCRIPT_HIRAGANA:
        case USCRIPT_KATAKANA:
        case USCRIPT_KATAKANA_OR_HIRAGANA:
        case USCRIPT_BOPOMOFO:
        case USCRIPT_YI:
        case USCRIPT_THAI:
        case USCRIPT_LAO:
        case USCRIPT_KHMER:
        case USCRIPT_MYANMAR:
            return true;
        case USCRIPT_COMMON:
        case USCRIPT_INHERITED: {
            // Signs shared by the scripts: the full-width ones ("。", "、", "ー", "！") belong to
            // the writing without spaces. Hangul, wide as well, has its own script and spaces.
            const auto width = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
            return width == U_EA_WIDE || width == U_EA_FULLWIDTH;
        }
        default:
            return false;
    }
}

}  // namespace

// Joins pieces of speech as they would be written: "hello" and "world" get a blank between them,
// "今日" and "は" do not. One neighbour from a script without spaces is enough to leave the blank
// out, as is white space already there or a byte that cannot be decoded. The first piece gets no
// blank before it.
void append_spoken_text(std::string& text, std::string_view piece) {
    if (piece.empty()) return;
    char32_t last = 0, first = 0;
    if (!text.empty() && decode_before(text, text.size(), last) != 0 && decode_at(piece, 0, first) != 0 &&
        !u_isUWhiteSpace(static_cast<UChar32>(last)) && !u_isUWhiteSpace(static_cast<UChar32>(first)) &&
        !written_without_spaces(last) && !written_without_spaces(first)) {
        text += ' ';
    }
    text += piece;
}

// Returns a view into the caller's text, so it must not outlive that text. White space is
// Unicode's, the ideographic space included; an invalid byte stops the trimming on its side. Text
// of nothing but blanks gives an empty view.
std::string_view strip(std::string_view text) {
    size_t begin = 0, end = text.size();
    char32_t cp = 0;
    while (begin < end) {
        const size_t length = decode_at(text, begin, cp);
        if (length == 0 || !u_isUWhiteSpace(static_cast<UChar32>(cp))) break;
        begin += length;
    }
    while (end > begin) {
        const size_t length = decode_before(text, end, cp);
        if (length == 0 || !u_isUWhiteSpace(static_cast<UChar32>(cp))) break;
        end -= length;
    }
    return text.substr(begin, end - begin);
}

// Invalid bytes arrive here as U+FFFD, so the result is always well-formed UTF-16.
std::u16string to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (const char32_t cp : utf8_to_code_points(text)) {
        if (cp >= 0x10000) {
            // Splits the value above 10000 (hex) into two halves of ten bits. For U+1F600 the rest
            // is F600, which gives D83D and DE00.
            out.push_back(static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xdc00 + ((cp - 0x10000) & 0x3ff)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// The reverse of to_utf16. A high surrogate counts only together with the low one right after it,
// and the index then skips that second unit.
std::string from_utf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xd800 && cp < 0xdc00 && i + 1 < text.size() && text[i + 1] >= 0xdc00 && text[i + 1] < 0xe000) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (text[i + 1] - 0xdc00);
            ++i;
        } else if (cp >= 0xd800 && cp < 0xe000) {
            // Encoding it as it stands would produce three bytes that are not valid UTF-8.
            cp = 0xfffd;  // a lone surrogate
        }
        out += utf8_encode(cp);
    }
    return out;
}

// Gives one U+FFFD for each undecodable byte and then moves on by one, so the loop always ends.
// Callers that want such bytes gone run drop_invalid_utf8 first.
std::u32string utf8_to_code_points(std::string_view text) {
    std::u32string out;
    for (size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const size_t length = decode_at(text, i, cp);
        out.push_back(length == 0 ? U'\uFFFD' : cp);
        i += length == 0 ? 1 : length;
    }
    return out;
}

// Does not check its argument: surrogates and values past U+10FFFF must be sorted out by the
// caller, as the decoder and from_utf16 do.
std::string utf8_encode(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
    return out;
}

size_t utf8_length(std::string_view text) { return utf8_to_code_points(text).size(); }

// Cuts between code points but copies the original bytes, so an invalid byte counts as one and is
// kept. A shorter text comes back whole.
std::string utf8_prefix(std::string_view text, size_t count) {
    size_t i = 0;
    for (size_t taken = 0; i < text.size() && taken < count; ++taken) {
        char32_t cp = 0;
        const size_t length = decode_at(text, i, cp);
        i += length == 0 ? 1 : length;
    }
    return std::string(text.substr(0, i));
}

// Keeps line feeds and tabs but not carriage returns, so "a\r\nb" becomes "a\nb". Invalid bytes go
// first; otherwise the decoding would leave replacement characters in their place.
std::string without_control_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t cp : utf8_to_code_points(drop_invalid_utf8(text))) {
        const bool control = (cp < 0x20 && cp != '\n' && cp != '\t') || (cp >= 0x7f && cp < 0xa0);
        if (!control) out += utf8_encode(cp);
    }
    return out;
}

// Unlike without_control_chars, this leaves a visible mark where bytes were invalid and always
// gives a single line. Each line break or tab character becomes its own blank, so "\r\n" gives
// two.
std::string clean_model_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int32_t>(bytes.size());
    for (int32_t i = 0; i < length;) {
        UChar32 cp = 0;
        U8_NEXT(data, i, length, cp);  // a maximal invalid part gives a negative value, once
        if (cp < 0) {
            out += "\uFFFD";
        } else if (cp == '\n' || cp == '\r' || cp == '\t') {
            out += ' ';
        } else if (!(cp < 0x20 || (cp >= 0x7f && cp < 0xa0))) {
            out += utf8_encode(static_cast<char32_t>(cp));
        }
    }
    return out;
}

namespace {

// Where a character that `text` cuts off at its end begins: the start of a well-formed but
// incomplete sequence in its last three bytes; text.size() when it ends between characters.
size_t start_of_cut_character(std::string_view text) {
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    // Three bytes are enough to look at: the longest character has four, so a cut one has left at
    // most three.
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        const size_t at = n - back;
        const uint8_t lead = data[at];
        // Steps back over continuation bytes to the lead byte they belong to.
        if (U8_IS_TRAIL(lead)) continue;
        if (!U8_IS_LEAD(lead)) return n;
        const size_t needed = static_cast<size_t>(U8_COUNT_TRAIL_BYTES(lead)) + 1;
        if (needed <= back) return n;  // complete (or broken); not waiting for more
        // Only a start that the following bytes could complete waits (Unicode's table for the
        // second byte: no overlong forms, surrogates or values past U+10FFFF).
        if (back >= 2) {
            // A two-byte character never gets this far, since with its second byte present it is
            // already complete. That leaves only the checks for three and four bytes.
            const uint8_t second = data[at + 1];
            const bool fits = needed == 3 ? U8_IS_VALID_LEAD3_AND_T1(lead, second)
                                          : U8_IS_VALID_LEAD4_AND_T1(lead, second);
            if (!fits) return n;
        }
        return at;
    }
    // Three continuation bytes in a row without a lead among them: nothing that follows could
    // complete them.
    return n;
}

}  // namespace

// Returns everything up to the last character boundary and holds back at most three bytes. If "あ"
// arrives as E3 81 and then 82, the first call returns nothing and the second the whole character.
// Bytes that cannot become valid are passed on at once and never wait. Pieces must be given in
// their order of arrival.
std::string Utf8Joiner::next(std::string_view piece) {
    std::string joined = std::exchange(waiting_, {});
    joined.append(piece);
    const size_t cut = start_of_cut_character(joined);
    waiting_ = joined.substr(cut);
    joined.resize(cut);
    return joined;
}

// To be called after the last piece: what still waits is an incomplete character, which would
// otherwise be lost without notice. It also leaves the joiner empty for the next text.
std::string Utf8Joiner::rest() { return std::exchange(waiting_, {}); }

// The text is cleaned before it is counted, so removed characters do not use up the limit. The
// ellipsis comes on top of the limit, and blanks before it are trimmed: "hello world" cut at 6
// gives "hello…".
std::string excerpt(std::string_view text, size_t max_code_points) {
    std::string clean = without_control_chars(text);
    if (utf8_length(clean) <= max_code_points) return clean;
    return std::string(strip(utf8_prefix(clean, max_code_points))) + "…";
}

// Cuts only where a character is not part of a word: "AI-based 会議は,12" gives "AI-based", "会議は" and
// "12". Japanese is not segmented, and repeated words are kept.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const size_t length = decode_at(text, i, cp);
        if (length != 0 && is_word_char(cp)) {
            word.append(text.substr(i, length));
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            // A moved-from string has no guaranteed content, so it is emptied before the next word
            // is collected.
            word.clear();
        }
        i += length == 0 ? 1 : length;
    }
    // A word that runs to the end of the text has no separator after it to store it.
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

namespace {

// Combining marks, format characters and the Hangul vowels and final consonants that merge into
// the syllable before them take no column. Characters of ambiguous width count as one, the
// ellipsis among them, which fit_to_width relies on.
size_t code_point_width(char32_t c) {
    const auto category = u_charType(static_cast<UChar32>(c));
    if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR ||
        (c >= 0x1160 && c <= 0x11FF) || c == 0x200B) {
        return 0;
    }
    const auto east_asian = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
    return east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH ? 2 : 1;
}

}  // namespace

// "会議 1" takes 6 columns: two for each kanji and one each for the blank and the digit.
size_t display_width(std::string_view text) {
    size_t columns = 0;
    for (const char32_t c : utf8_to_code_points(text)) columns += code_point_width(c);
    return columns;
}

// Gives a cell of exactly `columns` columns, cut or padded. "会議室" needs 6; in 4 columns only "会"
// fits beside the ellipsis, which makes 3, and a blank fills the last column.
std::string fit_to_width(std::string_view text, size_t columns) {
    std::string out;
    size_t used = 0;
    if (display_width(text) > columns) {
        // Room for the ellipsis (one column).
        for (const char32_t c : utf8_to_code_points(text)) {
            const size_t width = code_point_width(c);
            // Reserves the ellipsis's column before taking a character, so a wide one is never
            // split over the edge.
            if (used + width + 1 > columns) break;
            out += utf8_encode(c);
            used += width;
        }
        // With zero columns there is no room for the ellipsis either, and the result is empty.
        if (columns > 0) {
            out += "…";
            ++used;
        }
    } else {
        out = std::string(text);
        used = display_width(text);
    }
    // The comparison keeps the unsigned subtraction from wrapping round.
    out.append(columns > used ? columns - used : 0, ' ');
    return out;
}

// The cleaning leaves line feeds and tabs as the only control characters, so these two
// replacements complete the job. Runs of blanks are not merged.
std::string one_printable_line(std::string_view text) {
    std::string line = without_control_chars(text);
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::replace(line.begin(), line.end(), '\t', ' ');
    return line;
}

// The limit is in bytes, and the result may fall short of it by up to three. "あい" has 6 bytes; a
// limit of 4 falls inside "い", so the cut moves back to 3 and leaves "あ".
std::string utf8_prefix_bytes(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    size_t end = max_bytes;
    // Back to the first byte of the character the cut falls in (continuation bytes are 10xxxxxx).
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

// Writes a scalar that stays on one line whatever the text holds; yaml_double_quoted_value reads
// it back.
std::string yaml_double_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char32_t c : utf8_to_code_points(drop_invalid_utf8(text))) {
        switch (c) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\n': out += "\\n"; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            default:
                // Controls, and the characters YAML itself treats as line breaks or byte-order marks.
                if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF) {
                    char escaped[8];
                    // Every character that comes here lies below U+10000, so four digits are
                    // enough, and the six characters with their terminator fit the buffer.
                    std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += utf8_encode(c);
                }
        }
    }
    return out + "\"";
}

// Accepts exactly one quoted scalar and gives nothing for anything else, instead of a half-read
// value. It knows more escapes than the writer uses, but not all of YAML's; an unknown one rejects
// the whole text.
std::optional<std::string> yaml_double_quoted_value(std::string_view text) {
    // The size check also refuses a lone quote, which would pass as both the first and the last
    // character.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
    const std::string_view body = text.substr(1, text.size() - 2);
    std::string out;
    for (size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '"') return std::nullopt;  // an unescaped quote inside: not one scalar
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash at the end of the body means that the closing quote was itself escaped, so
        // the scalar never ended.
        if (++i >= body.size()) return std::nullopt;
        const char e = body[i];
        // Reads the digits after the escape letter and moves `i` onto the last of them, so the
        // loop's own step goes on behind the escape. Too few digits, or a character that is not
        // one, gives nothing.
        auto hex = [&](size_t digits) -> std::optional<char32_t> {
            char32_t value = 0;
            for (size_t d = 1; d <= digits; ++d) {
                if (i + d >= body.size()) return std::nullopt;
                const char h = body[i + d];
                value <<= 4;
                if (h >= '0' && h <= '9') value |= static_cast<char32_t>(h - '0');
                else if (h >= 'a' && h <= 'f') value |= static_cast<char32_t>(h - 'a' + 10);
                else if (h >= 'A' && h <= 'F') value |= static_cast<char32_t>(h - 'A' + 10);
                else return std::nullopt;
            }
            i += digits;
            return value;
        };
        std::optional<char32_t> code;
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '0': out += ' '; break;  // a NUL would cut the text short wherever it goes
            case ' ': out += ' '; break;
            case 'x': code = hex(2); break;
            case 'u': code = hex(4); break;
            case 'U': code = hex(8); break;
            default: return std::nullopt;
        }
        if (e == 'x' || e == 'u' || e == 'U') {
            // The number is a code point, not a byte, so "\xE9" gives "é" in two bytes. Surrogates
            // are refused even in pairs; a character past U+FFFF has to be written with the
            // eight-digit form.
            if (!code || *code > 0x10FFFF || (*code >= 0xD800 && *code <= 0xDFFF)) return std::nullopt;
            out += utf8_encode(*code);
        }
    }
    return out;
}

}  // namespace kesmira
