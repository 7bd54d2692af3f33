#pragma once
// Small office files written from scratch for the knowledge tests: zip packages of the XML parts
// Word, Excel and PowerPoint write (only the parts a reader needs), and PDFs whose text is drawn
// in a CID font with a character map, as Japanese PDFs are.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kesmira::test {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;  // name, content

struct ZipOptions {
    std::string passphrase;  // set: every entry encrypted (ZipCrypto)
};
void write_zip(const std::filesystem::path& path, const ZipEntries& entries, const ZipOptions& options = {});

// Namespaces Word, Excel and PowerPoint parts use (w:, r:, a:, p:, mc:, and the sheet's own).
std::string ooxml(const std::string& root, const std::string& inner);

struct WordParts {
    std::string body;                  // inside <w:body>
    std::vector<std::string> headers;  // inside <w:hdr>, one per header part
    std::vector<std::string> footers;  // inside <w:ftr>
    std::string comments;              // inside <w:comments>
};
ZipEntries docx_entries(const WordParts& parts);

struct SheetFixture {
    std::string name;
    std::string rows;  // inside <sheetData>
};
// `shared`: the shared string items (the text of each <si>, as XML).
ZipEntries xlsx_entries(const std::vector<SheetFixture>& sheets, const std::vector<std::string>& shared);

struct SlideFixture {
    std::string shapes;  // inside <p:spTree>
    std::optional<std::string> notes;
};
ZipEntries pptx_entries(const std::vector<SlideFixture>& slides);

// A text shape of a slide: one paragraph per line.
std::string slide_text_shape(const std::vector<std::string>& paragraphs, const std::string& placeholder = "");

struct PdfOptions {
    bool locked = false;  // a user password is needed to open it
};
// One page per entry: its lines of text, or nothing for a page with only a drawing on it.
std::string pdf_bytes(const std::vector<std::optional<std::vector<std::string>>>& pages, const PdfOptions& options = {});

}  // namespace kesmira::test
