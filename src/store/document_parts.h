#pragma once
// A document's text as it is stored: parts, each with the place it came from (a page, a sheet, a
// slide). The place travels inside the stored text as a line of its own that begins with a form
// feed, a character the readers never leave in a document's own text, so search and the chat see
// one text while answers can still name the page. Pure, thread-safe.
#include <string>
#include <string_view>
#include <vector>

namespace kesmira::store {

struct DocumentPart {
    std::string location;  // e.g. "3ページ", "シート「見積」"; empty for a document's main text
    std::string text;
    bool operator==(const DocumentPart&) const = default;
};

// Parts without text are left out; a form feed in a part's text or location becomes a blank.
std::string compose_document_text(const std::vector<DocumentPart>& parts);
// The inverse: a text without place lines is one part without a location.
std::vector<DocumentPart> split_document_text(std::string_view text);

}  // namespace kesmira::store
