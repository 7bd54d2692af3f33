/*
 * Builds office documents in memory as strings; write_zip alone touches the disk. The docx, xlsx
 * and pptx builders return ordered lists of part names and XML, wrapped by ooxml and tied together
 * by relationships, and write_zip turns such a list into a package. The caller's text goes into
 * the XML unescaped, so it may carry markup but must already be well formed. pdf_bytes stands
 * apart: it numbers the characters, collects object bodies, then writes them out while noting byte
 * offsets for the cross-reference table.
 */
#include "support/office_fixtures.h"

#include <archive.h>
#include <archive_entry.h>

#include <map>
#include <memory>
#include <stdexcept>

#include "core/text.h"

namespace kesmira::test {

// Entries are written in the order given. A failure to open the file or write an entry throws with
// libarchive's own message, and the unique_ptr frees the writer on the way out.
void write_zip(const std::filesystem::path& path, const ZipEntries& entries, const ZipOptions& options) {
    std::unique_ptr<archive, decltype(&archive_write_free)> zip(archive_write_new(), &archive_write_free);
    archive_write_set_format_zip(zip.get());
    // Has to come before the file is opened: libarchive takes options and a passphrase only while
    // the writer is still new.
    if (!options.passphrase.empty()) {
        archive_write_set_options(zip.get(), "zip:encryption=zipcrypt");
        archive_write_set_passphrase(zip.get(), options.passphrase.c_str());
    }
    std::filesystem::create_directories(path.parent_path());
    if (archive_write_open_filename(zip.get(), path.c_str()) != ARCHIVE_OK) {
        throw std::runtime_error(std::string("cannot write ") + path.string() + ": " + archive_error_string(zip.get()));
    }
    for (const auto& [name, content] : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
        archive_entry_set_pathname(entry.get(), name.c_str());
        // The header goes out before the data, so the size must be known here and match what
        // follows.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        // Data is written only after the header was accepted, and a mere warning counts as failure
        // too. archive_write_data returns the number of bytes it took, so the comparison catches a
        // short write.
        if (archive_write_header(zip.get(), entry.get()) != ARCHIVE_OK ||
            archive_write_data(zip.get(), content.data(), content.size()) != static_cast<la_ssize_t>(content.size())) {
            throw std::runtime_error(std::string("cannot write zip entry ") + name + ": " + archive_error_string(zip.get()));
        }
    }
    // Closing writes the zip's central directory, which readers use to find the entries.
    archive_write_close(zip.get());
}

// All prefixes are declared on the root, so `inner` may use them without declaring its own. The
// default namespace is the spreadsheet one, which is why sheet parts pass bare roots such as
// worksheet and sst, while Word and PowerPoint parts pass prefixed ones such as w:document. `root`
// also forms the closing tag, so it must be a plain name without attributes.
std::string ooxml(const std::string& root, const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<" + root +
           " xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\""
           " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\""
           " xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\""
           " xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\""
           " xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\""
           " xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" +
           inner + "</" + root + ">";
}

namespace {

constexpr const char* REL_BASE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// Ids follow the position in the list: the first pair gets rId1, the second rId2. Callers that
// write r:id attributes count on this, so the order of the pairs matters. The first half of a pair
// is just the last segment of the type and is appended to REL_BASE.
std::string relationships(const std::vector<std::pair<std::string, std::string>>& type_and_target) {
    std::string inner;
    for (size_t i = 0; i < type_and_target.size(); ++i) {
        inner += "<Relationship Id=\"rId" + std::to_string(i + 1) + "\" Type=\"" + REL_BASE + type_and_target[i].first +
                 "\" Target=\"" + type_and_target[i].second + "\"/>";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
           inner + "</Relationships>";
}

// No part is named here, so each XML part is plain application/xml and a reader must learn from
// the relationships what a part is.
std::string content_types() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
           "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>";
}

}  // namespace

// Headers, footers and comments share one id sequence: with two headers and one footer,
// footer1.xml is rId3 and the comments are rId4. Nothing is added to the body, so a test that
// wants section references writes them into parts.body with these ids.
ZipEntries docx_entries(const WordParts& parts) {
    ZipEntries entries = {{"[Content_Types].xml", content_types()},
                          {"_rels/.rels", relationships({{"officeDocument", "word/document.xml"}})},
                          {"word/document.xml", ooxml("w:document", "<w:body>" + parts.body + "</w:body>")}};
    std::vector<std::pair<std::string, std::string>> rels;
    for (size_t i = 0; i < parts.headers.size(); ++i) {
        const std::string name = "header" + std::to_string(i + 1) + ".xml";
        entries.push_back({"word/" + name, ooxml("w:hdr", parts.headers[i])});
        rels.push_back({"header", name});
    }
    for (size_t i = 0; i < parts.footers.size(); ++i) {
        const std::string name = "footer" + std::to_string(i + 1) + ".xml";
        entries.push_back({"word/" + name, ooxml("w:ftr", parts.footers[i])});
        rels.push_back({"footer", name});
    }
    // Without comments both the part and its relationship are left out, rather than leaving an
    // empty part behind.
    if (!parts.comments.empty()) {
        entries.push_back({"word/comments.xml", ooxml("w:comments", parts.comments)});
        rels.push_back({"comments", "comments.xml"});
    }
    // Comes last because it needs the complete list; it is written even when that list is empty.
    entries.push_back({"word/_rels/document.xml.rels", relationships(rels)});
    return entries;
}

ZipEntries xlsx_entries(const std::vector<SheetFixture>& sheets, const std::vector<std::string>& shared) {
    std::string sheet_list;
    std::vector<std::pair<std::string, std::string>> rels;
    ZipEntries entries = {{"[Content_Types].xml", content_types()},
                          {"_rels/.rels", relationships({{"officeDocument", "xl/workbook.xml"}})}};
    for (size_t i = 0; i < sheets.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        // Sheet n points at rId n, which holds because the sheets are the first entries of rels.
        sheet_list += "<sheet name=\"" + sheets[i].name + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
        rels.push_back({"worksheet", "worksheets/sheet" + n + ".xml"});
        entries.push_back({"xl/worksheets/sheet" + n + ".xml", ooxml("worksheet", "<sheetData>" + sheets[i].rows + "</sheetData>")});
    }
    std::string items;
    // Cells refer to shared strings by zero-based position, so the order of `shared` is part of
    // the fixture.
    for (const auto& item : shared) items += "<si>" + item + "</si>";
    // Must stay behind the sheets: placed first it would take rId1 and shift each sheet's
    // reference to the wrong part.
    rels.push_back({"sharedStrings", "/xl/sharedStrings.xml"});  // an absolute target, as some producers write
    entries.push_back({"xl/sharedStrings.xml", ooxml("sst", items)});
    entries.push_back({"xl/workbook.xml", ooxml("workbook", "<sheets>" + sheet_list + "</sheets>")});
    entries.push_back({"xl/_rels/workbook.xml.rels", relationships(rels)});
    return entries;
}

std::string slide_text_shape(const std::vector<std::string>& paragraphs, const std::string& placeholder) {
    std::string body;
    for (const auto& paragraph : paragraphs) body += "<a:p><a:r><a:t>" + paragraph + "</a:t></a:r></a:p>";
    // Without a placeholder type the shape still gets its p:nvPr element, only an empty one.
    const std::string ph = placeholder.empty() ? "" : "<p:nvPr><p:ph type=\"" + placeholder + "\"/></p:nvPr>";
    return "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"Text\"/><p:cNvSpPr/>" + (ph.empty() ? "<p:nvPr/>" : ph) +
           "</p:nvSpPr><p:txBody>" + body + "</p:txBody></p:sp>";
}

ZipEntries pptx_entries(const std::vector<SlideFixture>& slides) {
    ZipEntries entries = {{"[Content_Types].xml", content_types()},
                          {"_rels/.rels", relationships({{"officeDocument", "ppt/presentation.xml"}})}};
    std::string ids;
    std::vector<std::pair<std::string, std::string>> rels;
    // Listed in the package in reverse, so that the presentation's order is the one that counts.
    for (size_t i = slides.size(); i-- > 0;) {
        const std::string n = std::to_string(i + 1);
        const auto tree = [](const std::string& shapes) { return "<p:cSld><p:spTree>" + shapes + "</p:spTree></p:cSld>"; };
        entries.push_back({"ppt/slides/slide" + n + ".xml", ooxml("p:sld", tree(slides[i].shapes))});
        // Notes that are set but empty still produce a notes part with an empty shape tree;
        // nullopt alone leaves it out. The target is relative to ppt/slides, hence the step up.
        if (slides[i].notes) {
            entries.push_back({"ppt/notesSlides/notesSlide" + n + ".xml", ooxml("p:notes", tree(*slides[i].notes))});
            entries.push_back({"ppt/slides/_rels/slide" + n + ".xml.rels",
                               relationships({{"notesSlide", "../notesSlides/notesSlide" + n + ".xml"}})});
        }
    }
    // Runs forwards because relationships numbers by position: filling rels in the loop above
    // would hand rId1 to the last slide. Slide 1 gets id 256 and rId1, slide 2 gets 257 and rId2.
    for (size_t i = 0; i < slides.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        ids += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"rId" + n + "\"/>";
        rels.push_back({"slide", "slides/slide" + n + ".xml"});
    }
    entries.push_back({"ppt/presentation.xml", ooxml("p:presentation", "<p:sldIdLst>" + ids + "</p:sldIdLst>")});
    entries.push_back({"ppt/_rels/presentation.xml.rels", relationships(rels)});
    return entries;
}

std::string pdf_bytes(const std::vector<std::optional<std::vector<std::string>>>& pages, const PdfOptions& options) {
    // Every distinct character gets a two-byte code; the font's ToUnicode map gives it back.
    std::map<char32_t, unsigned> codes;
    for (const auto& page : pages) {
        if (!page) continue;
        for (const auto& line : *page) {
            // The size is read before the insertion and emplace leaves a known character alone, so
            // codes run from 1 without gaps: "ABA" gives A code 1 and B code 2.
            for (const char32_t c : utf8_to_code_points(line)) codes.emplace(c, static_cast<unsigned>(codes.size() + 1));
        }
    }
    auto hex4 = [](unsigned value) {
        char text[8];
        std::snprintf(text, sizeof text, "%04X", value);
        return std::string(text);
    };
    std::string cmap =
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) "
        "/Supplement 0 >> def /CMapName /Test-UCS def /CMapType 2 def 1 begincodespacerange <0000> <FFFF> endcodespacerange\n";
    cmap += std::to_string(codes.size()) + " beginbfchar\n";
    for (const auto& [c, code] : codes) {
        std::string utf16;
        // ToUnicode values are UTF-16, so characters beyond U+FFFF need a surrogate pair. For
        // U+1F600, v is F600: the high part 3D gives D83D, the low part 200 gives DE00.
        if (c > 0xFFFF) {
            const char32_t v = c - 0x10000;
            utf16 = hex4(0xD800 + static_cast<unsigned>(v >> 10)) + hex4(0xDC00 + static_cast<unsigned>(v & 0x3FF));
        } else {
            utf16 = hex4(static_cast<unsigned>(c));
        }
        cmap += "<" + hex4(code) + "> <" + utf16 + ">\n";
    }
    cmap += "endbfchar endcmap CMapName currentdict /CMap defineresource pop end end";

    std::vector<std::string> objects;  // object n is objects[n - 1]
    // Returns the new object's number, which counts from 1; other objects refer to it as "n 0 R".
    // Objects must therefore never be removed or reordered once added.
    auto add = [&](std::string body) {
        objects.push_back(std::move(body));
        return objects.size();
    };
    // Length covers the data alone, not the line breaks around it.
    auto stream = [](const std::string& data) {
        return "<< /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
    };
    // Reserves objects 1 and 2. Pages need the tree's number for their Parent entry, while the
    // tree needs the numbers of all pages, so both bodies are filled in after the page loop.
    const size_t catalog = add(""), page_tree = add("");
    const size_t to_unicode = add(stream(cmap));
    const size_t descriptor = add("<< /Type /FontDescriptor /FontName /TestGothic /Flags 4 /FontBBox [0 -120 1000 880] "
                                  "/ItalicAngle 0 /Ascent 880 /Descent -120 /CapHeight 700 /StemV 80 >>");
    const size_t cid_font = add("<< /Type /Font /Subtype /CIDFontType2 /BaseFont /TestGothic /CIDSystemInfo << /Registry "
                                "(Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor " +
                                std::to_string(descriptor) + " 0 R /DW 1000 /CIDToGIDMap /Identity >>");
    // Identity-H makes each two-byte code the glyph id itself, so the drawn codes carry no meaning
    // as text; a reader recovers the characters through ToUnicode.
    const size_t font = add("<< /Type /Font /Subtype /Type0 /BaseFont /TestGothic /Encoding /Identity-H /DescendantFonts [" +
                            std::to_string(cid_font) + " 0 R] /ToUnicode " + std::to_string(to_unicode) + " 0 R >>");
    std::string kids;
    for (const auto& page : pages) {
        std::string content;
        if (page) {
            content = "BT /F1 12 Tf 14 TL 50 780 Td\n";
            for (const auto& line : *page) {
                content += "<";
                // The first pass gave each character a code, so at() finds them all. With A as 1
                // and B as 2, "AB" is drawn as 00010002. An empty line draws nothing, but T* still
                // moves down one line.
                for (const char32_t c : utf8_to_code_points(line)) content += hex4(codes.at(c));
                content += "> Tj T*\n";
            }
            content += "ET";
        } else {
            content = "0.5 g 50 400 300 300 re f";  // a picture, no text
        }
        // Each page takes two numbers, contents before page: the first page is objects 7 and 8,
        // the second 9 and 10.
        const size_t contents = add(stream(content));
        const size_t page_object = add("<< /Type /Page /Parent " + std::to_string(page_tree) +
                                       " 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 " + std::to_string(font) +
                                       " 0 R >> >> /Contents " + std::to_string(contents) + " 0 R >>");
        kids += std::to_string(page_object) + " 0 R ";
    }
    objects[catalog - 1] = "<< /Type /Catalog /Pages " + std::to_string(page_tree) + " 0 R >>";
    objects[page_tree - 1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
    std::string encrypt;
    if (options.locked) {
        // Owner and user keys that no empty password matches: a reader must ask for one.
        const std::string key(64, 'A');
        // Added before the output is assembled, so the dictionary gets its own offset and is
        // counted in Size. With one page it is object 9.
        encrypt = " /Encrypt " + std::to_string(add("<< /Filter /Standard /V 1 /R 2 /O <" + key + "> /U <" + key +
                                                    "> /P -4 >>")) + " 0 R /ID [<0123456789ABCDEF0123456789ABCDEF> <0123456789ABCDEF0123456789ABCDEF>]";
    }
    // The four bytes above 127 mark the file as binary for tools that would otherwise treat it as
    // text.
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it is the byte position where "n 0 obj" begins.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = out.size();
    // Entry 0 is the head of the free list and has no object, hence the count of one more than the
    // objects.
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const size_t offset : offsets) {
        char line[24];
        // An entry must be exactly 20 bytes, which the blank before the line break completes; with
        // the terminator that fits the buffer of 24.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root " + std::to_string(catalog) + " 0 R" +
           encrypt + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

}  // namespace kesmira::test
