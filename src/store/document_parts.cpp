/*
 * Turns a list of parts into one stored string and back. Composing puts a marker line before each
 * kept part that has a location, and splitting starts a new part at each such line. Both
 * directions share the marker constants, so changing one leaves text already stored unsplit.
 */
#include "store/document_parts.h"

#include <algorithm>

#include "core/text.h"

namespace kesmira::store {
namespace {

constexpr char PLACE_MARK = '\f';
constexpr std::string_view PLACE_OPEN = "【";
constexpr std::string_view PLACE_CLOSE = "】";

std::string without_marks(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), PLACE_MARK, ' ');
    return out;
}

}  // namespace

std::string compose_document_text(const std::vector<DocumentPart>& parts) {
    std::string out;
    for (const auto& part : parts) {
        const std::string text(strip(without_marks(part.text)));
        if (text.empty()) continue;
        if (!out.empty()) out += "\n\n";
        if (!part.location.empty()) {
            out += PLACE_MARK;
            out += PLACE_OPEN;
            out += without_marks(part.location);
            out += PLACE_CLOSE;
            out += '\n';
        }
        out += text;
    }
    return out;
}

std::vector<DocumentPart> split_document_text(std::string_view text) {
    std::vector<DocumentPart> parts;
    DocumentPart current;
    // Ends the part being gathered. Blank edges, such as the empty line that composing puts
    // between parts, are stripped here, and a location without text is dropped.
    auto close = [&] {
        current.text = std::string(strip(current.text));
        if (!current.text.empty()) parts.push_back(std::move(current));
        current = {};
    };
    size_t at = 0;
    while (at <= text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        // The size test demands at least one byte of location: the marks alone take 1 + 3 + 3 = 7
        // bytes in UTF-8, so a line of exactly 7 stays text.
        if (line.size() > 1 + PLACE_OPEN.size() + PLACE_CLOSE.size() && line.front() == PLACE_MARK &&
            line.substr(1).starts_with(PLACE_OPEN) && line.ends_with(PLACE_CLOSE)) {
            close();
            current.location = std::string(line.substr(1 + PLACE_OPEN.size(), line.size() - 1 - PLACE_OPEN.size() - PLACE_CLOSE.size()));
        } else {
            current.text.append(line);
            if (end < text.size()) current.text += '\n';
        }
        if (end >= text.size()) break;
        at = end + 1;
    }
    close();
    return parts;
}

}  // namespace kesmira::store
