#pragma once
// A Word document (.docx, Office Open XML) of headings, paragraphs, bulleted items and tables,
// packed as a zip by libarchive. Only what minutes need: no images, no numbering part (bullets
// are a "・" prefix), one table style with borders. Text is escaped for XML, and characters XML
// 1.0 forbids are dropped. East Asian text is set in a Japanese font (w:eastAsia) and tagged ja-JP.
// Pure functions; thread-safe.
#include <string>
#include <string_view>
#include <vector>

namespace kesmira::pipeline::docx {

struct Block {
    enum class Kind { Title, Heading1, Heading2, Paragraph, Bullet, Table };
    Kind kind = Kind::Paragraph;
    std::string text;                            // all kinds but Table; line breaks kept as breaks
    std::vector<std::vector<std::string>> rows;  // Table: the first row is the header
};

struct Document {
    std::string title;  // docProps/core.xml
    std::vector<Block> blocks;
};

// The Japanese face every run falls back to for East Asian characters, and the Latin one.
inline constexpr const char* EAST_ASIA_FONT = "游ゴシック";
inline constexpr const char* LATIN_FONT = "Calibri";

// Text for an XML element or a double-quoted attribute: & < > " ' escaped; invalid UTF-8 and the
// characters XML 1.0 does not allow (C0 controls other than tab, LF and CR; U+FFFE, U+FFFF)
// removed.
std::string xml_escape(std::string_view text);

// word/document.xml of the document.
std::string document_xml(const Document& document);
// The whole .docx file's bytes. Throws std::runtime_error when libarchive fails.
std::string build_docx(const Document& document);

// The blocks of Markdown as this program writes minutes: "#"/"##"/"###" headings (levels below
// the first are Heading2), "- "/"* " items, "|" tables (the separator row dropped, "\|" an
// escaped bar), everything else paragraphs (consecutive lines joined, blank lines ending them).
// Emphasis markers "**" are removed; other Markdown stays as text.
std::vector<Block> blocks_from_markdown(std::string_view markdown);

}  // namespace kesmira::pipeline::docx
