/*
 * Turns a PDF, Word, Excel or PowerPoint file into labelled pieces of text.
 * extract_office_document looks at the first bytes, opens the zip package, checks that its main
 * part agrees with the extension and hands it to the reader for that kind. The zip readers find
 * parts by fixed name or through relationships and stream them into XmlHandler subclasses, whose
 * public results they then move into the ExtractedDocument. One TextBudget is shared by the
 * handlers that write a document's text: once it is spent, done() ends the current part, later
 * parts are passed over and truncated is set. Rejections travel up as DocumentRejected, and a
 * result that holds nothing but blanks becomes one too.
 */
#include "store/office_documents.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>

#include "core/text.h"
#include "store/office_reading.h"

namespace fs = std::filesystem;

namespace kesmira::store {

// what() is built with an empty extension and so uses the general wording: NotThisFormat with "not
// a zip package" reads "is not a real document file (renamed, or an older format): not a zip
// package". The problem and detail are kept apart as well, so a catcher that knows the extension
// can word it again.
DocumentRejected::DocumentRejected(DocumentProblem problem, const std::string& detail)
    : std::runtime_error(document_problem_text(problem, "") + (detail.empty() ? "" : ": " + detail)),
      problem_(problem),
      detail_(detail) {}

std::string document_problem_text(DocumentProblem problem, const std::string& extension) {
    switch (problem) {
        case DocumentProblem::Unreadable: return "cannot be read";
        case DocumentProblem::LinkOutside: return "is a link to a file outside the knowledge folder";
        case DocumentProblem::NotThisFormat:
            return "is not a real " + (extension.empty() ? std::string("document") : extension) +
                   " file (renamed, or an older format)";
        case DocumentProblem::Damaged: return "is damaged or truncated";
        case DocumentProblem::Encrypted: return "is password-protected";
        case DocumentProblem::TooLarge: return "unpacks to more than the size allowed (a zip bomb?)";
        case DocumentProblem::UnsafeEntry: return "holds an entry named outside the document (\"../\" or an absolute path)";
        case DocumentProblem::EntityDeclared: return "declares XML entities, which are never resolved";
        case DocumentProblem::NoText:
            // With an empty extension, as in the exception's own message, even a PDF gets "holds
            // no text"; pass ".pdf" to get the advice about OCR.
            return extension == ".pdf" ? "has no text layer (a scanned image?); OCR it to index it" : "holds no text";
        case DocumentProblem::TimedOut: return "took too long to read";
        case DocumentProblem::NotStored: return "could not be stored";
    }
    // Reached only by a value that matches no enumerator. The switch has no default, which lets
    // compilers warn when a new problem is added without a text.
    return "could not be indexed";
}

// An exact comparison, dot included: ".PDF" and "pdf" both give false, so the extension must be in
// lower case beforehand.
bool is_office_extension(const std::string& extension) {
    return extension == ".pdf" || extension == ".docx" || extension == ".xlsx" || extension == ".pptx";
}

namespace office {
namespace {

bool is_space_only(std::string_view text) { return strip(text).empty(); }

// Paragraph ends make line breaks; empty paragraphs (and a text box's paragraph inside another
// one) add none.
void end_line(TextBudget& budget, std::string& out) {
    if (out.empty() || out.ends_with("\n")) return;
    budget.append(out, "\n");
}

// Empty cells are dropped along with their separator, so column positions are not kept: "A", "",
// "C" gives "A | C". A row of empty cells gives an empty string, which the callers take as no line
// at all.
std::string join_cells(const std::vector<std::string>& cells) {
    std::string row;
    for (const auto& cell : cells) {
        if (cell.empty()) continue;
        row += (row.empty() ? "" : " | ") + cell;
    }
    return row;
}

// --- Word ---------------------------------------------------------------------------------

// Paragraphs, tables (a row per line, cells between " | "), text boxes, and, in the comments
// part, each comment after its author's name. Deleted text and field codes are other elements
// and so never read; a drawing's fallback copy is skipped so its text is not read twice.
class WordText : public XmlHandler {
public:
    WordText(TextBudget& budget, bool comments) : budget_(budget), comments_(comments) {}
    // Finished text of the part; the reader moves it out after parsing. Rows and comments reach it
    // once they are complete, other text as it arrives.
    std::string out;

    void start(std::string_view name, const char** attributes) override {
        // skip_ is the depth inside a skipped element, that element included. Fallback > p > r
        // counts 1, 2, 3, and the matching ends bring it back to 0 exactly when Fallback closes.
        // Both start and end must return early here, or the flags and stacks below would change
        // for elements that are being ignored.
        if (skip_ > 0) {
            ++skip_;
            return;
        }
        if (name == "Fallback") {
            skip_ = 1;
        } else if (name == "t") {
            in_text_ = true;
        } else if (name == "r") {
            // A count, not a flag: a text box sits inside a run and holds runs of its own, and the
            // end of an inner run must not close the outer one.
            ++in_run_;
        } else if (in_run_ > 0 && name == "tab") {
            // Paragraph properties also use elements named "tab", for tab stops. Those stand
            // outside the paragraph's runs, so asking for an open run keeps them from adding tabs
            // to the text.
            emit("\t");
        } else if (in_run_ > 0 && (name == "br" || name == "cr")) {
            emit("\n");
        } else if (name == "tbl") {
            // Tables can nest, so each open one has its own entry and the innermost is at the
            // back. The row and cell branches check for an empty stack because back() on it would
            // be undefined.
            tables_.emplace_back();
        } else if (name == "tc" && !tables_.empty()) {
            tables_.back().cell.clear();
        } else if (name == "tr" && !tables_.empty()) {
            tables_.back().cells.clear();
        } else if (comments_ && name == "comment") {
            const char* author = nullptr;
            // expat's array alternates names and values and ends with a null name, hence the step
            // of two.
            for (size_t i = 0; attributes[i] != nullptr; i += 2) {
                const std::string_view attribute(attributes[i]);
                // The literal is split in two because a hex escape takes every hex digit that
                // follows: written together, the "a" of "author" would become part of the escape.
                // The separator in front makes the whole local name match, not just its ending.
                if (attribute.ends_with("\x01" "author")) author = attributes[i + 1];
            }
            // From here base() leads to comment_ instead of out, so the body is collected apart
            // and the author's name can be left out when the body proves blank.
            in_comment_ = true;
            comment_.clear();
            author_ = author != nullptr ? author : "";
        }
    }
    void end(std::string_view name) override {
        if (skip_ > 0) {
            --skip_;
            return;
        }
        if (name == "t") {
            in_text_ = false;
        } else if (name == "r") {
            --in_run_;
        } else if (name == "p") {
            if (!tables_.empty()) {
                // In a table a paragraph's end becomes a space, so that a cell of several
                // paragraphs does not break its row's line. The space after the last one is
                // stripped when the cell closes.
                emit(" ");
            } else {
                end_line(budget_, target());
            }
        } else if (name == "tc" && !tables_.empty()) {
            tables_.back().cells.emplace_back(strip(tables_.back().cell));
        } else if (name == "tr" && !tables_.empty()) {
            const std::string row = join_cells(tables_.back().cells);
            tables_.back().cells.clear();
            if (row.empty()) return;
            // A nested table's row goes into the cell that encloses it, one entry below the top of
            // the stack; target() would give the nested table's own cell. An inner row "x | y"
            // thus becomes part of the outer cell's text, followed by a space, while an outermost
            // row becomes a line of the document or comment.
            std::string& into = tables_.size() > 1 ? tables_[tables_.size() - 2].cell : base();
            if (tables_.size() > 1) {
                budget_.append(into, row + " ");
            } else {
                budget_.append(into, row + "\n");
            }
        } else if (name == "tbl" && !tables_.empty()) {
            tables_.pop_back();
        } else if (comments_ && name == "comment") {
            // Cleared before the text is written, so later text goes to out again. A comment that
            // is blank after stripping leaves nothing, not even its author.
            in_comment_ = false;
            const std::string text(strip(comment_));
            if (!text.empty()) budget_.append(out, (author_.empty() ? "" : author_ + ": ") + text + "\n");
        }
    }
    void text(std::string_view text) override {
        // Text between elements, such as the indentation of the XML, arrives here too; in_text_
        // keeps it out.
        if (skip_ == 0 && in_text_) emit(text);
    }
    bool done() const override { return budget_.spent(); }

private:
    // cells holds the finished cells of the current row, cell the text of the one still open.
    struct Table {
        std::vector<std::string> cells;
        std::string cell;
    };
    std::string& base() { return in_comment_ ? comment_ : out; }
    // Where text goes now: the innermost open table's cell, otherwise the comment being read,
    // otherwise the part's text.
    std::string& target() { return tables_.empty() ? base() : tables_.back().cell; }
    void emit(std::string_view text) { budget_.append(target(), text); }

    TextBudget& budget_;
    bool comments_;
    int skip_ = 0, in_run_ = 0;
    bool in_text_ = false, in_comment_ = false;
    std::vector<Table> tables_;
    std::string comment_, author_;
};

// Parts named "word/header3.xml" and so on, in their number's order.
std::vector<std::string> numbered_parts(const std::set<std::string>& names, const std::string& stem) {
    std::vector<std::pair<int, std::string>> found;
    for (const auto& name : names) {
        if (!name.starts_with(stem) || !name.ends_with(".xml")) continue;
        // The 4 is the length of ".xml". For "word/header12.xml" and the stem "word/header", 17 -
        // 11 - 4 = 2 characters remain: "12".
        const std::string middle = name.substr(stem.size(), name.size() - stem.size() - 4);
        int number = 0;
        const auto parsed = std::from_chars(middle.data(), middle.data() + middle.size(), number);
        // The number must fill the whole middle, which leaves out names that merely begin with the
        // stem. An empty middle is allowed and keeps number 0, so "word/header.xml" comes before
        // "word/header1.xml".
        if (!middle.empty() && (parsed.ec != std::errc() || parsed.ptr != middle.data() + middle.size())) continue;
        found.emplace_back(number, name);
    }
    // Sorted by number first, since by name alone "header10" would come before "header2". Equal
    // numbers fall back to the name.
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& [number, name] : found) out.push_back(std::move(name));
    return out;
}

// --- relationships ------------------------------------------------------------------------

struct Relationship {
    // target is kept as written in the XML, relative to the part that owns the relationship; it
    // has to go through resolve_part_target before it can name a part. type is empty when the
    // attribute is missing.
    std::string type, target;
};

class RelationshipsXml : public XmlHandler {
public:
    std::map<std::string, Relationship> by_id;
    void start(std::string_view name, const char** attributes) override {
        if (name != "Relationship") return;
        const char* id = plain_attribute(attributes, "Id");
        const char* type = plain_attribute(attributes, "Type");
        const char* target = plain_attribute(attributes, "Target");
        const char* mode = plain_attribute(attributes, "TargetMode");
        // External targets lie outside the package and are dropped here, so a lookup of their id
        // later fails like that of an unknown one. If an id occurs twice, the later entry replaces
        // the earlier.
        if (id == nullptr || target == nullptr || (mode != nullptr && std::string_view(mode) == "External")) return;
        by_id[id] = {type != nullptr ? type : "", target};
    }
    void end(std::string_view) override {}
    void text(std::string_view) override {}
};

// Relationships are kept beside their part in a "_rels" folder: "ppt/slides/slide1.xml" gives
// "ppt/slides/_rels/slide1.xml.rels". A name without a folder gives "_rels/" at the top.
std::string relationships_part(const std::string& part) {
    const auto slash = part.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : part.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? part : part.substr(slash + 1);
    return folder + "_rels/" + file + ".rels";
}

std::map<std::string, Relationship> relationships_of(ZipPackage& package, const std::string& part) {
    RelationshipsXml rels;
    package.parse_part(relationships_part(part), rels);
    // The result of parse_part is not looked at: a part without relationships gives an empty map,
    // and callers skip whatever they cannot find in it. The move is written out because a member
    // of a local object is not moved by itself on return.
    return std::move(rels.by_id);
}

// --- Excel --------------------------------------------------------------------------------

// Text of string items (shared strings, inline strings), without the phonetic guide runs that
// Japanese workbooks keep beside their kanji.
class StringItemText {
public:
    void start(std::string_view name) {
        // Counted before the "t" inside it is seen, so the text of a phonetic run never switches
        // in_text_ on.
        if (name == "rPh") ++phonetic_;
        if (name == "t" && phonetic_ == 0) in_text_ = true;
    }
    void end(std::string_view name) {
        if (name == "rPh") --phonetic_;
        if (name == "t") in_text_ = false;
    }
    bool wants(std::string_view) const { return in_text_ && phonetic_ == 0; }

private:
    int phonetic_ = 0;
    bool in_text_ = false;
};

class SharedStringsXml : public XmlHandler {
public:
    // Cells refer to these strings by position, so the order must stay that of the "si" elements.
    std::vector<std::string> strings;
    void start(std::string_view name, const char**) override {
        if (name == "si") current_.clear();
        item_.start(name);
    }
    void end(std::string_view name) override {
        item_.end(name);
        // Pushed even when empty: leaving an empty item out would shift the index of all that
        // follow. The pieces of a rich-text item have been joined into one string by now. The
        // moved-from current_ is cleared when the next item starts.
        if (name == "si") strings.push_back(std::move(current_));
    }
    void text(std::string_view text) override {
        if (item_.wants(text)) current_.append(text);
    }

private:
    StringItemText item_;
    std::string current_;
};

struct Sheet {
    std::string name, relationship_id;
};

class WorkbookXml : public XmlHandler {
public:
    std::vector<Sheet> sheets;
    void start(std::string_view name, const char** attributes) override {
        if (name != "sheet") return;
        const char* sheet_name = plain_attribute(attributes, "name");
        const char* id = relationship_attribute(attributes, "id");
        // Sheets keep the workbook's order. One without a relationship id cannot be traced to its
        // part and is dropped; one without a name stays, with an empty name.
        if (id != nullptr) sheets.push_back({sheet_name != nullptr ? sheet_name : "", id});
    }
    void end(std::string_view) override {}
    void text(std::string_view) override {}
};

// A row per line, its cells' values between " | ": shared strings looked up, numbers as stored
// (the value, not its display format), formulas by their last computed value.
class SheetXml : public XmlHandler {
public:
    SheetXml(TextBudget& budget, const std::vector<std::string>& shared) : budget_(budget), shared_(shared) {}
    std::string out;
    void start(std::string_view name, const char** attributes) override {
        if (name == "row") {
            cells_.clear();
        } else if (name == "c") {
            const char* type = plain_attribute(attributes, "t");
            type_ = type != nullptr ? type : "";
            // Type and value are reset for each cell, so one without a value does not inherit its
            // neighbour's.
            value_.clear();
            in_inline_ = false;
        } else if (name == "v") {
            in_value_ = true;
        } else if (name == "is") {
            in_inline_ = true;
        }
        // Runs after in_inline_ is set, while end() calls item_.end before clearing it; item_
        // therefore sees matching starts and ends within an inline string.
        if (in_inline_) item_.start(name);
    }
    void end(std::string_view name) override {
        if (in_inline_) item_.end(name);
        if (name == "v") {
            in_value_ = false;
        } else if (name == "is") {
            in_inline_ = false;
        } else if (name == "c") {
            std::string value = cell_value();
            // Blank cells are left out, and a row of nothing else adds no line.
            if (!is_space_only(value)) cells_.push_back(std::string(strip(value)));
        } else if (name == "row") {
            const std::string row = join_cells(cells_);
            if (!row.empty()) budget_.append(out, row + "\n");
        }
    }
    void text(std::string_view text) override {
        // A formula's own text arrives while neither flag is set and is dropped; the computed
        // value beside it is in "v".
        if (in_value_ || (in_inline_ && item_.wants(text))) value_.append(text);
    }
    bool done() const override { return budget_.spent(); }

private:
    std::string cell_value() const {
        // For type "s" the value is an index into the shared strings: "2" gives the third one.
        // Anything that does not parse or lies past the end gives an empty value, and so no cell.
        if (type_ == "s") {
            size_t index = 0;
            const auto trimmed = strip(value_);
            const auto parsed = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), index);
            if (parsed.ec != std::errc() || index >= shared_.size()) return "";
            return shared_[index];
        }
        if (type_ == "b") return strip(value_) == "1" ? "TRUE" : "FALSE";
        // Numbers, inline strings and formula results pass through unchanged. A date, which Excel
        // stores as a number, therefore appears as that number.
        return value_;
    }

    TextBudget& budget_;
    // A reference to the list owned by read_xlsx, which has to be filled before the sheet is
    // parsed and outlive this handler.
    const std::vector<std::string>& shared_;
    std::vector<std::string> cells_;
    std::string type_, value_;
    bool in_value_ = false, in_inline_ = false;
    StringItemText item_;
};

// --- PowerPoint ---------------------------------------------------------------------------

class PresentationXml : public XmlHandler {
public:
    std::vector<std::string> slide_ids;
    void start(std::string_view name, const char** attributes) override {
        if (name != "sldId") return;
        // A slide entry carries a plain "id" as well as the relationship one; only the latter
        // leads to the slide's part. The order of the entries is the order of the presentation,
        // which part names need not follow.
        if (const char* id = relationship_attribute(attributes, "id")) slide_ids.emplace_back(id);
    }
    void end(std::string_view) override {}
    void text(std::string_view) override {}
};

// Paragraphs of a slide or its notes, without the slide number, date, header and footer
// placeholders (on notes pages they repeat what the slide's label says).
class SlideXml : public XmlHandler {
public:
    explicit SlideXml(TextBudget& budget) : budget_(budget) {}
    std::string out;
    void start(std::string_view name, const char** attributes) override {
        if (skip_ > 0) {
            ++skip_;
            return;
        }
        if (name == "Fallback") {
            skip_ = 1;
        } else if (name == "sp") {
            // One flag per open shape, false until a placeholder marks it hidden. The placeholder
            // stands in the shape's properties, ahead of its text, so the mark is set before any
            // text arrives.
            shapes_.push_back(false);
        } else if (name == "ph" && !shapes_.empty()) {
            const char* type = plain_attribute(attributes, "type");
            const std::string_view kind = type != nullptr ? type : "";
            if (kind == "sldNum" || kind == "dt" || kind == "ftr" || kind == "hdr" || kind == "sldImg") shapes_.back() = true;
        } else if (name == "fld") {
            const char* type = plain_attribute(attributes, "type");
            // Skips the field as a whole, with the slide number stored as its text. It uses the
            // same depth count as Fallback, so the field's end restores normal reading.
            if (type != nullptr && std::string_view(type) == "slidenum") skip_ = 1;
        } else if (name == "t") {
            in_text_ = true;
        } else if (name == "br") {
            emit("\n");
        }
    }
    void end(std::string_view name) override {
        if (skip_ > 0) {
            --skip_;
            return;
        }
        if (name == "sp" && !shapes_.empty()) {
            shapes_.pop_back();
        } else if (name == "t") {
            in_text_ = false;
        } else if (name == "p" && !hidden()) {
            end_line(budget_, out);
        }
    }
    void text(std::string_view text) override {
        if (skip_ == 0 && in_text_) emit(text);
    }
    bool done() const override { return budget_.spent(); }

private:
    // A shape is hidden when it or any shape around it is marked, hence the search through the
    // whole stack.
    bool hidden() const { return std::find(shapes_.begin(), shapes_.end(), true) != shapes_.end(); }
    void emit(std::string_view text) {
        if (!hidden()) budget_.append(out, text);
    }

    TextBudget& budget_;
    int skip_ = 0;
    bool in_text_ = false;
    std::vector<bool> shapes_;
};

// Compares the last segment of the type's address, since what comes before it differs between
// variants of the format. The slash is required, so a longer word with the same ending does not
// match. The size test comes first and keeps the index from going below zero.
bool ends_type(const std::string& type, std::string_view kind) {
    return type.size() > kind.size() && type.ends_with(kind) && type[type.size() - kind.size() - 1] == '/';
}

}  // namespace

ExtractedDocument read_docx(ZipPackage& package, const DocumentLimits& limits) {
    ExtractedDocument out;
    TextBudget budget(limits.max_text_bytes);
    auto read = [&](const std::string& part, const std::string& location, bool comments) {
        // The budget is shared by all the calls below, so their order is also the priority: the
        // body is read first, and notes and comments are what is lost when the text is too long.
        if (budget.spent()) return;
        WordText text(budget, comments);
        if (!package.parse_part(part, text)) return;
        // The first page's header is often the same as the others': said once.
        for (const auto& earlier : out.parts) {
            // Compared only with parts of the same label, so a footer equal to a header is still
            // kept.
            if (earlier.location == location && strip(earlier.text) == strip(text.out)) return;
        }
        out.parts.push_back({location, std::move(text.out)});
    };
    read("word/document.xml", "", false);
    for (const auto& part : numbered_parts(package.names(), "word/header")) read(part, "ヘッダー", false);
    for (const auto& part : numbered_parts(package.names(), "word/footer")) read(part, "フッター", false);
    read("word/footnotes.xml", "脚注", false);
    read("word/endnotes.xml", "文末脚注", false);
    read("word/comments.xml", "コメント", true);
    out.truncated = budget.spent();
    return out;
}

ExtractedDocument read_xlsx(ZipPackage& package, const DocumentLimits& limits) {
    const std::string workbook_part = "xl/workbook.xml";
    WorkbookXml workbook;
    package.parse_part(workbook_part, workbook);
    const auto rels = relationships_of(package, workbook_part);
    SharedStringsXml shared;
    // The shared strings are found by relationship type, not by a fixed part name. This has to
    // happen before the sheets are read, because SheetXml resolves indexes as each cell closes. A
    // workbook without the part leaves the list empty.
    for (const auto& [id, rel] : rels) {
        if (ends_type(rel.type, "sharedStrings")) package.parse_part(resolve_part_target(workbook_part, rel.target), shared);
    }
    ExtractedDocument out;
    TextBudget budget(limits.max_text_bytes);
    for (const auto& sheet : workbook.sheets) {
        if (budget.spent()) break;
        const auto rel = rels.find(sheet.relationship_id);
        if (rel == rels.end()) continue;
        SheetXml text(budget, shared.strings);
        if (!package.parse_part(resolve_part_target(workbook_part, rel->second.target), text)) continue;
        out.parts.push_back({"シート「" + sheet.name + "」", std::move(text.out)});
    }
    out.truncated = budget.spent();
    return out;
}

ExtractedDocument read_pptx(ZipPackage& package, const DocumentLimits& limits) {
    const std::string presentation_part = "ppt/presentation.xml";
    PresentationXml presentation;
    package.parse_part(presentation_part, presentation);
    const auto rels = relationships_of(package, presentation_part);
    ExtractedDocument out;
    TextBudget budget(limits.max_text_bytes);
    int number = 0;
    for (const auto& id : presentation.slide_ids) {
        if (budget.spent()) break;
        // Counted before the lookups that may skip a slide, so the labels keep the presentation's
        // numbering: if the second of three slides cannot be found, the others are still labelled
        // 1 and 3.
        ++number;
        const auto rel = rels.find(id);
        if (rel == rels.end()) continue;
        const std::string slide_part = resolve_part_target(presentation_part, rel->second.target);
        SlideXml slide(budget);
        if (!package.parse_part(slide_part, slide)) continue;
        out.parts.push_back({"スライド " + std::to_string(number), std::move(slide.out)});
        // Notes belong to the slide's own relationships, and their targets are resolved from the
        // slide's part, not from the presentation's. They are added right after their slide, which
        // keeps reading order.
        for (const auto& [note_id, note] : relationships_of(package, slide_part)) {
            if (!ends_type(note.type, "notesSlide")) continue;
            SlideXml notes(budget);
            if (package.parse_part(resolve_part_target(slide_part, note.target), notes)) {
                out.parts.push_back({"スライド " + std::to_string(number) + " のノート", std::move(notes.out)});
            }
        }
    }
    out.truncated = budget.spent();
    return out;
}

namespace {

// Only Zip goes on to be read; the other two decide which rejection the caller throws.
enum class Container { Zip, Compound, Other };

// What the first bytes say, and for an OLE compound file whether it is an encrypted Office
// package (Office stores a password-protected DOCX that way, its stream named EncryptedPackage).
Container sniff(const fs::path& path, bool& encrypted_package) {
    // The unique_ptr closes the file on every way out, the early returns included.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) throw DocumentRejected(DocumentProblem::Unreadable, "cannot open the file");
    char head[8] = {};
    const size_t got = std::fread(head, 1, sizeof head, file.get());
    // Limited to the bytes really read, so an empty or very short file matches no signature and
    // comes out as Other.
    const std::string_view magic(head, got);
    if (magic.starts_with("PK\x03\x04") || magic.starts_with("PK\x05\x06")) return Container::Zip;
    if (magic != std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)) return Container::Other;
    // Compound files store stream names as UTF-16 with the low byte first, so each letter is
    // followed by a zero byte: 16 letters make a needle of 32 bytes. It is built once, on first
    // use.
    static const std::string needle = [] {
        std::string utf16;
        for (const char c : std::string_view("EncryptedPackage")) {
            utf16 += c;
            utf16 += '\0';
        }
        return utf16;
    }();
    // The directory may sit anywhere; a bounded look is enough for the files Office writes.
    std::string window;
    char buffer[64 * 1024];
    // Stops after 32 MiB at the latest, at the end of the file, or when the name is found. A name
    // further in would not be seen, and the file would be reported as an older format instead of
    // encrypted.
    for (size_t total = 0; total < (32u << 20);) {
        const size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
        if (n == 0) break;
        total += n;
        window.append(buffer, n);
        if (window.find(needle) != std::string::npos) {
            encrypted_package = true;
            break;
        }
        // Keeps the last 32 bytes, so a name split between two reads is found in the next round
        // while the window stays little larger than one buffer.
        window.erase(0, window.size() > needle.size() ? window.size() - needle.size() : 0);
    }
    return Container::Compound;
}

}  // namespace
}  // namespace office

ExtractedDocument extract_office_document(const fs::path& path, const std::string& extension, const DocumentLimits& limits) {
    // The time starts here, before the file is opened. ZipPackage holds references to this object
    // and to limits, so both must outlive the package.
    const office::Deadline deadline(limits.max_time);
    ExtractedDocument out;
    if (extension == ".pdf") {
        out = office::read_pdf(path, limits, deadline);
    } else {
        // sniff only ever sets this to true, so it must start as false.
        bool encrypted = false;
        const auto container = office::sniff(path, encrypted);
        if (container == office::Container::Compound) {
            if (encrypted) throw DocumentRejected(DocumentProblem::Encrypted, "an encrypted Office package");
            throw DocumentRejected(DocumentProblem::NotThisFormat, "an OLE compound file (.doc, .xls or .ppt?)");
        }
        if (container == office::Container::Other) throw DocumentRejected(DocumentProblem::NotThisFormat, "not a zip package");
        office::ZipPackage package(path, limits, deadline);
        // The main part says what the package is, whatever the file's name says.
        const std::pair<const char*, const char*> kinds[] = {
            {".docx", "word/document.xml"}, {".xlsx", "xl/workbook.xml"}, {".pptx", "ppt/presentation.xml"}};
        // Runs before the reader is chosen, so that a renamed file is told what it really is: a
        // workbook named ".docx" is rejected with "it is a XLSX file". A package that holds the
        // main parts of two kinds is rejected as well, whichever extension it has.
        for (const auto& [kind, main_part] : kinds) {
            if (extension != kind && package.has(main_part)) {
                throw DocumentRejected(DocumentProblem::NotThisFormat,
                                       std::string("it is a ") + to_upper_ascii(std::string(kind).substr(1)) + " file");
            }
        }
        if (extension == ".docx" && package.has("word/document.xml")) {
            out = office::read_docx(package, limits);
        } else if (extension == ".xlsx" && package.has("xl/workbook.xml")) {
            out = office::read_xlsx(package, limits);
        } else if (extension == ".pptx" && package.has("ppt/presentation.xml")) {
            out = office::read_pptx(package, limits);
        } else {
            // Also where an extension other than the four ends up, if its file is a zip package
            // without a known main part.
            throw DocumentRejected(DocumentProblem::NotThisFormat, "a zip package without the document's main part");
        }
    }
    // Readers may return parts whose text is empty or blank, so counting parts would not do. An
    // empty list gives false too and is rejected the same way.
    const bool any_text = std::any_of(out.parts.begin(), out.parts.end(), [](const DocumentPart& p) { return !strip(p.text).empty(); });
    if (!any_text) throw DocumentRejected(DocumentProblem::NoText, "");
    return out;
}

}  // namespace kesmira::store
