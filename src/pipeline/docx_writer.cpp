/*
 * Builds a Word document in memory from a list of blocks and can derive such blocks from simple
 * Markdown. blocks_from_markdown cuts text into headings, bullets, paragraphs and tables;
 * document_xml turns blocks into the main part, and build_docx zips it with the styles,
 * relationships and metadata. Text from the document passes through xml_escape on its way into the
 * XML. The parts refer to each other by name: style ids, part paths and content types have to
 * agree, so a change to one usually needs a change to another.
 */
#include "pipeline/docx_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

#include "core/text.h"

namespace kesmira::pipeline::docx {
namespace {

constexpr const char* W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// XML 1.0 forbids these code points even in escaped form, so they have to be dropped; a single one
// would make the whole part unreadable.
bool allowed_in_xml(char32_t cp) {
    if (cp == 0x9 || cp == 0xA || cp == 0xD) return true;
    if (cp < 0x20) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    return cp != 0xFFFE && cp != 0xFFFF;
}

// A run of text; line breaks become <w:br/>, tabs <w:tab/>.
std::string runs(std::string_view text, bool bold = false) {
    std::string out = "<w:r>";
    if (bold) out += "<w:rPr><w:b/></w:rPr>";
    // Collects plain characters until a break or tab forces them out as one text element. Working
    // on bytes is fine here, because the three characters tested for never occur inside a
    // multi-byte UTF-8 sequence.
    std::string piece;
    auto flush = [&] {
        // Without the preserve attribute, Word drops spaces at the start and end of a text
        // element, and words next to a tab or break would lose theirs.
        if (!piece.empty()) out += "<w:t xml:space=\"preserve\">" + xml_escape(piece) + "</w:t>";
        piece.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Dropped so that a Windows line ending yields one break.
        if (c == '\r') continue;
        if (c == '\n') {
            flush();
            out += "<w:br/>";
        } else if (c == '\t') {
            flush();
            out += "<w:tab/>";
        } else {
            piece += c;
        }
    }
    flush();
    return out + "</w:r>";
}

// The style is inserted without escaping, so it must be one of the ids defined in styles_xml.
// Empty text still gives a complete paragraph, which table relies on for its empty cells.
std::string paragraph(std::string_view text, const char* style = nullptr, bool bold = false) {
    std::string out = "<w:p>";
    if (style != nullptr) out += std::string("<w:pPr><w:pStyle w:val=\"") + style + "\"/></w:pPr>";
    if (!text.empty()) out += runs(text, bold);
    return out + "</w:p>";
}

// The text area of an A4 page with the margins below, in twentieths of a point.
constexpr int TEXT_WIDTH_TWIPS = 11906 - 2 * 1440;

// The longest row sets the number of columns and shorter rows are filled up with empty cells.
// Without any cell the result is empty, which also keeps the width calculation from dividing by
// zero.
std::string table(const std::vector<std::vector<std::string>>& rows) {
    size_t columns = 0;
    for (const auto& row : rows) columns = std::max(columns, row.size());
    if (columns == 0) return {};
    // Readers lay a table out from its grid: every column gets a width (some drop a table without).
    const std::string width = std::to_string(TEXT_WIDTH_TWIPS / static_cast<int>(columns));
    // The usable width is 11906 - 2880 = 9026. The division drops the remainder: four columns get
    // 2256 each, 9024 in all, two twentieths of a point less than the stated table width.
    std::string out = "<w:tbl><w:tblPr><w:tblStyle w:val=\"KesmiraTable\"/><w:tblW w:w=\"" + std::to_string(TEXT_WIDTH_TWIPS) +
                      "\" w:type=\"dxa\"/><w:tblLook w:val=\"04A0\" w:firstRow=\"1\" w:lastRow=\"0\" w:firstColumn=\"0\" "
                      "w:lastColumn=\"0\" w:noHBand=\"0\" w:noVBand=\"1\"/></w:tblPr><w:tblGrid>";
    for (size_t c = 0; c < columns; ++c) out += "<w:gridCol w:w=\"" + width + "\"/>";
    out += "</w:tblGrid>";
    for (size_t r = 0; r < rows.size(); ++r) {
        out += "<w:tr>";
        // The first row is taken as the header: Word repeats it on each page the table reaches,
        // and its cells are set in bold below.
        if (r == 0) out += "<w:trPr><w:tblHeader/></w:trPr>";
        for (size_t c = 0; c < columns; ++c) {
            const std::string cell = c < rows[r].size() ? rows[r][c] : std::string();
            // Every cell needs a paragraph, even an empty one, or Word calls the file damaged.
            out += "<w:tc><w:tcPr><w:tcW w:w=\"" + width + "\" w:type=\"dxa\"/></w:tcPr>" + paragraph(cell, nullptr, r == 0) +
                   "</w:tc>";
        }
        out += "</w:tr>";
    }
    return out + "</w:tbl>";
}

// Word picks the font by script, so Japanese text takes the eastAsia entry and Latin text the
// others.
std::string fonts() {
    return std::string("<w:rFonts w:ascii=\"") + LATIN_FONT + "\" w:hAnsi=\"" + LATIN_FONT + "\" w:eastAsia=\"" +
           xml_escape(EAST_ASIA_FONT) + "\" w:cs=\"" + LATIN_FONT + "\"/>";
}

// The ids defined here are the ones document_xml and table refer to; a renamed style would
// silently lose its formatting in Word.
std::string styles_xml() {
    auto heading = [](const char* id, const char* name, int size_half_points, int level) {
        // Sizes are in half points, so 36 means 18 pt. Outline levels count from 0, and the title
        // passes -1 to stay out of the document outline.
        return std::string("<w:style w:type=\"paragraph\" w:styleId=\"") + id + "\"><w:name w:val=\"" + name +
               "\"/><w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:qFormat/><w:pPr><w:keepNext/>"
               "<w:spacing w:before=\"240\" w:after=\"120\"/>" +
               (level >= 0 ? "<w:outlineLvl w:val=\"" + std::to_string(level) + "\"/>" : std::string()) +
               "</w:pPr><w:rPr><w:b/><w:sz w:val=\"" + std::to_string(size_half_points) + "\"/></w:rPr></w:style>";
    };
    // The default size of 21 is 10.5 pt. The bullet style's hanging indent of 210 twentieths is
    // also 10.5 pt, the width of one full-width character, so wrapped lines align with the text
    // after the bullet sign.
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:styles xmlns:w=\"") + W_NS +
           "\"><w:docDefaults><w:rPrDefault><w:rPr>" + fonts() +
           "<w:sz w:val=\"21\"/><w:lang w:val=\"en-US\" w:eastAsia=\"ja-JP\"/></w:rPr></w:rPrDefault>"
           "<w:pPrDefault><w:pPr><w:spacing w:after=\"80\"/></w:pPr></w:pPrDefault></w:docDefaults>"
           "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/><w:qFormat/></w:style>" +
           heading("Title", "Title", 36, -1) + heading("Heading1", "heading 1", 30, 0) + heading("Heading2", "heading 2", 24, 1) +
           "<w:style w:type=\"paragraph\" w:styleId=\"ListBullet\"><w:name w:val=\"List Bullet\"/><w:basedOn w:val=\"Normal\"/>"
           "<w:pPr><w:ind w:left=\"420\" w:hanging=\"210\"/></w:pPr></w:style>"
           "<w:style w:type=\"table\" w:styleId=\"KesmiraTable\"><w:name w:val=\"Kesmira Table\"/><w:tblPr><w:tblBorders>"
           "<w:top w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"808080\"/>"
           "<w:left w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"808080\"/>"
           "<w:bottom w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"808080\"/>"
           "<w:right w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"808080\"/>"
           "<w:insideH w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"808080\"/>"
           "<w:insideV w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"808080\"/>"
           "</w:tblBorders><w:tblCellMar><w:left w:w=\"80\" w:type=\"dxa\"/><w:right w:w=\"80\" w:type=\"dxa\"/></w:tblCellMar>"
           "</w:tblPr></w:style></w:styles>";
}

// Each part written by build_docx needs a type, either by its extension or by an override. Part
// names start with a slash here but not in the zip, so a new part must be entered in both forms.
const char* CONTENT_TYPES =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "<Override PartName=\"/word/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
    "<Override PartName=\"/docProps/core.xml\" ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
    "</Types>";

// The entry point for a reader, which finds the main document through it. Targets are relative to
// the package root.
const char* PACKAGE_RELS =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"word/document.xml\"/>"
    "<Relationship Id=\"rId2\" "
    "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties\" Target=\"docProps/core.xml\"/>"
    "</Relationships>";

// Targets here are relative to the folder of the main document, so "styles.xml" means
// word/styles.xml.
const char* DOCUMENT_RELS =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
    "Target=\"styles.xml\"/></Relationships>";

std::string core_xml(const Document& document) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>" +
           xml_escape(document.title) + "</dc:title><dc:creator>Kesmira</dc:creator></cp:coreProperties>";
}

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// libarchive hands over finished zip bytes through this callback and takes the returned count as
// the number written; fewer than `length` would mean an incomplete write.
la_ssize_t append_to_string(archive*, void* client, const void* buffer, size_t length) {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

// Splits at each bar except an escaped one, which becomes a plain bar in the cell. The row "| a |
// b\|c |" first gives four pieces, the outer two empty, and ends as "a" and "b|c".
std::vector<std::string> table_cells(std::string_view line) {
    std::vector<std::string> cells;
    std::string cell;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
            cell += '|';
            ++i;
        } else if (line[i] == '|') {
            cells.emplace_back(strip(cell));
            cell.clear();
        } else {
            cell += line[i];
        }
    }
    cells.emplace_back(strip(cell));
    // The outer bars leave an empty cell at each end.
    if (!cells.empty() && cells.front().empty() && strip(line).starts_with("|")) cells.erase(cells.begin());
    // Only one empty cell is taken off the end, so a cell left blank on purpose survives: "| a |
    // |" keeps "a" and an empty second cell.
    if (!cells.empty() && cells.back().empty() && strip(line).ends_with("|")) cells.pop_back();
    return cells;
}

// Matches the line under a Markdown table header, such as "---" or ":-:" in every cell. A cell
// needs at least one dash, and a single empty cell makes the row ordinary data.
bool is_separator_row(const std::vector<std::string>& cells) {
    if (cells.empty()) return false;
    for (const auto& cell : cells) {
        if (cell.empty() || cell.find_first_not_of(":-") != std::string::npos || cell.find('-') == std::string::npos) return false;
    }
    return true;
}

std::string without_emphasis(std::string text) {
    // Only double asterisks go, wherever they stand and whether or not they are paired; "***x***"
    // becomes "*x*". Each pass shortens the text, so the loop ends.
    for (size_t at; (at = text.find("**")) != std::string::npos;) text.erase(at, 2);
    return text;
}

}  // namespace

// Fit for both element text and attribute values, because quotes are escaped too. Invalid UTF-8 is
// removed first, then code points XML does not allow, so the result can be shorter than the input.
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t cp : utf8_to_code_points(drop_invalid_utf8(text))) {
        if (!allowed_in_xml(cp)) continue;
        switch (cp) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += utf8_encode(cp);
        }
    }
    return out;
}

std::string document_xml(const Document& document) {
    std::string body;
    for (const auto& block : document.blocks) {
        switch (block.kind) {
            case Block::Kind::Title: body += paragraph(block.text, "Title"); break;
            case Block::Kind::Heading1: body += paragraph(block.text, "Heading1"); break;
            case Block::Kind::Heading2: body += paragraph(block.text, "Heading2"); break;
            case Block::Kind::Paragraph: body += paragraph(block.text); break;
            // The bullet sign is ordinary text, which avoids the separate numbering part that real
            // Word lists need.
            case Block::Kind::Bullet: body += paragraph("・" + block.text, "ListBullet"); break;
            case Block::Kind::Table:
                body += table(block.rows);
                body += "<w:p/>";  // a table directly before another needs a paragraph between them
                break;
        }
    }
    // The section properties must be the last element of the body. Page width and side margins
    // have to match those in TEXT_WIDTH_TWIPS, or tables no longer fill the text area.
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document xmlns:w=\"") + W_NS +
           "\"><w:body>" + body +
           "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
           "<w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\" w:header=\"720\" w:footer=\"720\" w:gutter=\"0\"/>"
           "</w:sectPr></w:body></w:document>";
}

std::string build_docx(const Document& document) {
    // Declared before the writer so that it is destroyed after it: when an exception leaves the
    // function, freeing the unclosed writer can still append bytes here.
    std::string bytes;
    std::unique_ptr<archive, ArchiveDeleter> zip(archive_write_new());
    if (!zip) throw std::runtime_error("libarchive: cannot create a writer");
    auto check = [&](int status, const char* what) {
        // Anything but ARCHIVE_OK counts as failure, warnings included, so no doubtful file is
        // returned.
        if (status != ARCHIVE_OK) {
            const char* why = archive_error_string(zip.get());
            throw std::runtime_error(std::string("libarchive: ") + what + ": " + (why != nullptr ? why : "failed"));
        }
    };
    check(archive_write_set_format_zip(zip.get()), "zip format");
    check(archive_write_set_options(zip.get(), "zip:compression=deflate"), "deflate");
    // Without this libarchive pads the last block with zeros, which makes the zip end unreadable.
    check(archive_write_set_bytes_in_last_block(zip.get(), 1), "block padding");
    // Format and options have to be set before this call, since opening fixes the writer's setup.
    check(archive_write_open2(zip.get(), &bytes, nullptr, append_to_string, nullptr, nullptr), "open");
    const std::pair<const char*, std::string> parts[] = {
        {"[Content_Types].xml", CONTENT_TYPES},
        {"_rels/.rels", PACKAGE_RELS},
        {"word/document.xml", document_xml(document)},
        {"word/styles.xml", styles_xml()},
        {"word/_rels/document.xml.rels", DOCUMENT_RELS},
        {"docProps/core.xml", core_xml(document)},
    };
    for (const auto& [name, content] : parts) {
        std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
        archive_entry_set_pathname(entry.get(), name);
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        // The size goes into the entry before its header is written, and the data that follows has
        // to match it.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
        archive_entry_set_mtime(entry.get(), 315532800, 0);  // 1980-01-01: the zip epoch, same bytes every time
        check(archive_write_header(zip.get(), entry.get()), name);
        if (archive_write_data(zip.get(), content.data(), content.size()) != static_cast<la_ssize_t>(content.size())) {
            // A short write has no status code of its own, so a fatal one is passed to raise the
            // exception with libarchive's message.
            check(ARCHIVE_FATAL, name);
        }
    }
    // Closing writes the zip's central directory, and the bytes are not a valid archive before
    // that. It is done explicitly because the deleter ignores errors.
    check(archive_write_close(zip.get()), "close");
    return bytes;
}

// Works line by line with two collectors, one for an open paragraph and one for an open table;
// opening one closes the other, so blocks keep their order in the text. Title blocks are not
// produced here: "#" gives Heading1 and deeper levels give Heading2.
std::vector<Block> blocks_from_markdown(std::string_view markdown) {
    std::vector<Block> blocks;
    std::string paragraph_text;
    std::vector<std::vector<std::string>> rows;
    auto end_paragraph = [&] {
        if (!paragraph_text.empty()) blocks.push_back({Block::Kind::Paragraph, without_emphasis(paragraph_text), {}});
        paragraph_text.clear();
    };
    auto end_table = [&] {
        if (!rows.empty()) blocks.push_back({Block::Kind::Table, {}, std::move(rows)});
        // A moved-from vector has no guaranteed content, so it is cleared before it collects the
        // next table.
        rows.clear();
    };
    size_t start = 0;
    // After the last line, start is one past the size, which ends the loop. Text ending in a
    // newline yields one more empty line, which only closes open blocks.
    while (start <= markdown.size()) {
        size_t end = markdown.find('\n', start);
        if (end == std::string_view::npos) end = markdown.size();
        std::string_view raw = markdown.substr(start, end - start);
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        const std::string_view line = strip(raw);
        start = end + 1;
        if (line.starts_with("|")) {
            end_paragraph();
            auto cells = table_cells(line);
            // The separator row is dropped wherever it appears in the table. The first row kept
            // becomes the header when the table is written.
            if (!is_separator_row(cells)) rows.push_back(std::move(cells));
            continue;
        }
        // Must come before the cases below add a block, or the table would land after the text
        // that follows it.
        end_table();
        if (line.empty()) {
            end_paragraph();
            continue;
        }
        if (line.starts_with("#")) {
            end_paragraph();
            // The position of the first other character is the number of "#" signs. A line of
            // nothing but "#" has no such character and gives a Heading2 with empty text.
            const size_t level = line.find_first_not_of('#');
            const std::string text(strip(line.substr(level == std::string_view::npos ? line.size() : level)));
            blocks.push_back({level == 1 ? Block::Kind::Heading1 : Block::Kind::Heading2, without_emphasis(text), {}});
        } else if (line.starts_with("- ") || line.starts_with("* ")) {
            end_paragraph();
            // The line is already stripped of its indentation, so nested bullets end up on the
            // same level as the others.
            blocks.push_back({Block::Kind::Bullet, without_emphasis(std::string(strip(line.substr(2)))), {}});
        } else {
            // Lines of one paragraph are joined with a newline, which runs later turns into a line
            // break, so the line structure stays visible in Word.
            paragraph_text += (paragraph_text.empty() ? "" : "\n") + std::string(line);
        }
    }
    // Text may end without a blank line, so whatever is still open is added here. At most one of
    // the two collectors holds anything, so their order does not matter.
    end_table();
    end_paragraph();
    return blocks;
}

}  // namespace kesmira::pipeline::docx
