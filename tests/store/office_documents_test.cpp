/*
 * Builds small Word, Excel, PowerPoint and PDF files in a temporary directory and checks what the
 * document reader makes of them. Fixture helpers turn entry lists or raw bytes into files, and
 * extract_office_document either returns parts, each pairing a place with its text, or throws
 * DocumentRejected with a problem code. Tables of cases cover the expected text, the refusals and
 * the limits. The last test needs no files: it joins parts into one stored text and splits that
 * text again.
 */
#include <gtest/gtest.h>

#include "store/document_parts.h"
#include "store/office_documents.h"
#include "support/office_fixtures.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace kesmira::store;
namespace fs = std::filesystem;

namespace kesmira::store {
// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// DocumentPart. With it, a failed comparison of part lists shows quoted strings, where a line
// break or a form feed can be told apart.
void PrintTo(const DocumentPart& part, std::ostream* out) {
    *out << ::testing::PrintToString(part.location) << ": " << ::testing::PrintToString(part.text);
}
}  // namespace kesmira::store

namespace {

// The text goes into the XML as it is, so a caller has to escape & and < itself. The xml:space
// attribute marks blanks at either end of the text as significant.
std::string para(const std::string& text) { return "<w:p><w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>"; }

// The attributes follow the reference directly and must bring their own leading blank: "A1", "
// t=\"s\"" and "<v>0</v>" give <c r="A1" t="s"><v>0</v></c>. An empty string leaves the cell
// without a type.
std::string cell(const std::string& ref, const std::string& attributes, const std::string& inner) {
    return "<c r=\"" + ref + "\"" + attributes + ">" + inner + "</c>";
}

// A compound file of the kind Office writes for a password-protected package: its directory
// names the stream EncryptedPackage (in UTF-16).
std::string compound_file(bool encrypted) {
    std::string bytes("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    // The 8 signature bytes and these 504 zeros make 512, so the stream name starts exactly at
    // offset 512.
    bytes += std::string(504, '\0');
    const std::string name = encrypted ? "EncryptedPackage" : "WordDocument";
    // A zero byte after each ASCII character gives little-endian UTF-16: "E" becomes 45 00. The
    // braces build a two-character string, zero included; a plain C string would end at the zero.
    for (const char c : name) bytes += std::string{c, '\0'};
    bytes += std::string(1024, '\0');
    return bytes;
}

// GoogleTest constructs a new fixture object for every test, so dir is not shared between them.
// Within one test the file names must differ, because the case tables create their files before
// the first one is read.
class OfficeDocuments : public ::testing::Test {
protected:
    fs::path write_zip(const std::string& name, const test::ZipEntries& entries, const test::ZipOptions& options = {}) {
        const auto path = dir / name;
        test::write_zip(path, entries, options);
        return path;
    }
    fs::path write(const std::string& name, const std::string& bytes) {
        test::write_file(dir / name, bytes);
        return dir / name;
    }
    // The result keeps its dot and starts at the last one in the name, so "cut.docx" gives
    // ".docx", the form the reader is called with throughout.
    static std::string extension(const fs::path& path) { return path.extension().string(); }

    test::TempDir dir;
};

}  // namespace

TEST_F(OfficeDocuments, EachFormatGivesItsTextWithThePlaceItCameFrom) {
    // The same header is stored twice below, but the expected parts hold it once: repeated headers
    // must be merged.
    const std::string header = para("社外秘");
    // Deleted text and field instructions sit in elements of their own, w:delText and w:instrText,
    // and neither may show up in the result. The text box is present in two copies and must be
    // read once.
    const auto docx = write_zip(
        "議事録 第3回.docx",
        test::docx_entries({
            .body = para("第3回 定例会議") +
                    // Tab stops in paragraph properties are not text; a tab in a run is.
                    "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>"
                    "<w:r><w:t>担当</w:t></w:r><w:r><w:tab/><w:t>真壁</w:t></w:r>"
                    "<w:del><w:r><w:delText>削除した文</w:delText></w:r></w:del>"
                    "<w:r><w:instrText> PAGE </w:instrText></w:r></w:p>"
                    "<w:tbl><w:tr><w:tc>" + para("項目") + "</w:tc><w:tc>" + para("期限") + "</w:tc></w:tr>"
                    "<w:tr><w:tc>" + para("見積書の送付") + "</w:tc><w:tc>" + para("1月15日") + para("(金)") + "</w:tc></w:tr></w:tbl>"
                    // A text box, written twice by Word: the drawing and its fallback copy.
                    "<w:p><w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:txbxContent>" + para("囲み記事") +
                    "</w:txbxContent></mc:Choice><mc:Fallback><w:txbxContent>" + para("囲み記事") +
                    "</w:txbxContent></mc:Fallback></mc:AlternateContent></w:r></w:p>",
            .headers = {header, header},
            .footers = {para("東和精機株式会社")},
            .comments = "<w:comment w:id=\"0\" w:author=\"芹沢\">" + para("期限を確認") + "</w:comment>",
        }));
    // A cell with t="s" holds an index into the shared strings, so 0 means 品名. C4 points to 99
    // where only three strings exist: the cell is dropped and row 4 ends at TRUE. C2 must give its
    // stored value 1320000, not its formula.
    const auto xlsx = write_zip(
        "見積 2027.xlsx",
        test::xlsx_entries(
            {{"見積", "<row r=\"1\">" + cell("A1", " t=\"s\"", "<v>0</v>") + cell("B1", " t=\"s\"", "<v>1</v>") + "</row>"
                      "<row r=\"2\">" + cell("A2", " t=\"s\"", "<v>2</v>") + cell("B2", "", "<v>1200000</v>") +
                      cell("C2", "", "<f>B2*1.1</f><v>1320000</v>") + "</row>"
                      "<row r=\"3\"/>"  // an empty row says nothing
                      "<row r=\"4\">" + cell("A4", " t=\"inlineStr\"", "<is><t>承認済み</t></is>") +
                      cell("B4", " t=\"b\"", "<v>1</v>") + cell("C4", " t=\"s\"", "<v>99</v>") + "</row>"},
             {"メモ &amp; 備考", "<row r=\"1\">" + cell("A1", " t=\"str\"", "<v>サクラダ物流</v>") + "</row>"}},
            // The phonetic guide of 東和精機 is left out; rich text runs are joined.
            {"<t>品名</t>", "<t>金額</t>", "<r><t>東和</t></r><r><t>精機</t></r><rPh sb=\"0\" eb=\"4\"><t>トウワセイキ</t></rPh>"}));
    // Shapes of type sldNum hold slide numbers and must stay out of both slides and notes. The
    // second slide has no notes, so no notes part is expected for it.
    const auto pptx = write_zip(
        "ルミナス計画.pptx",
        test::pptx_entries({
            {test::slide_text_shape({"ルミナス計画"}) + test::slide_text_shape({"‹#›"}, "sldNum"),
             test::slide_text_shape({"最初に背景を話す"}, "body") + test::slide_text_shape({"1"}, "sldNum")},
            {test::slide_text_shape({"日程", "3月に試作"}), std::nullopt},
        }));
    // The middle page has no text. The pages around it must keep their real numbers, 1 and 3, and
    // not be counted again as 1 and 2.
    const auto pdf = write("就業規則.pdf", test::pdf_bytes({std::vector<std::string>{"第1条 目的", "この規則は"},
                                                            std::nullopt,
                                                            std::vector<std::string>{"第2条 適用範囲"}}));

    struct Case {
        fs::path path;
        // Order matters, since the lists are compared whole. The main text has an empty place;
        // cells of a row are joined by " | ", while two paragraphs inside one cell are joined by a
        // blank, as in 1月15日 (金).
        std::vector<DocumentPart> parts;
    } cases[] = {
        {docx,
         {{"", "第3回 定例会議\n担当\t真壁\n項目 | 期限\n見積書の送付 | 1月15日 (金)\n囲み記事\n"},
          {"ヘッダー", "社外秘\n"},
          {"フッター", "東和精機株式会社\n"},
          {"コメント", "芹沢: 期限を確認\n"}}},
        {xlsx,
         {{"シート「見積」", "品名 | 金額\n東和精機 | 1200000 | 1320000\n承認済み | TRUE\n"},
          {"シート「メモ & 備考」", "サクラダ物流\n"}}},
        {pptx,
         {{"スライド 1", "ルミナス計画\n"}, {"スライド 1 のノート", "最初に背景を話す\n"}, {"スライド 2", "日程\n3月に試作\n"}}},
    };
    for (const auto& c : cases) {
        const auto doc = extract_office_document(c.path, extension(c.path));
        EXPECT_EQ(doc.parts, c.parts) << c.path.filename();
        EXPECT_FALSE(doc.truncated);
    }
    // poppler lays a page's lines out itself: the text is there, line by line, and the page of
    // pictures has no part.
    const auto read_pdf = extract_office_document(pdf, ".pdf");
    // This has to be an ASSERT: the lines below index both parts, and going on with fewer would
    // read past the end of the vector.
    ASSERT_EQ(read_pdf.parts.size(), 2u);
    EXPECT_EQ(read_pdf.parts[0].location, "1ページ");
    EXPECT_EQ(read_pdf.parts[1].location, "3ページ");
    // poppler spaces words by the gaps it sees; one blank is what a reader sees.
    auto spaced = [](const std::string& text) {
        // A blank is skipped only when the output already ends in one, so a run of three shrinks
        // to one. Line breaks pass through, which lets the search below also check that the two
        // lines stay separate.
        std::string out;
        for (const char c : text) {
            if (c == ' ' && out.ends_with(' ')) continue;
            out += c;
        }
        return out;
    };
    EXPECT_NE(spaced(read_pdf.parts[0].text).find("第1条 目的\nこの規則は"), std::string::npos) << read_pdf.parts[0].text;
    EXPECT_NE(spaced(read_pdf.parts[1].text).find("第2条 適用範囲"), std::string::npos) << read_pdf.parts[1].text;
}

TEST_F(OfficeDocuments, BadInputIsRefusedWithItsReason) {
    const auto good_docx = test::docx_entries({.body = para("本文")});
    // The entries are copied from good_docx for each call, so a part added for one case does not
    // leak into the next.
    auto with_part = [&](std::string name, std::string content) {
        auto entries = good_docx;
        entries.emplace_back(std::move(name), std::move(content));
        return entries;
    };
    // Only the main document part is replaced and the rest of the package stays valid, which ties
    // the refusal to the XML under test.
    auto with_document = [&](const std::string& xml) {
        auto entries = good_docx;
        for (auto& [name, content] : entries) {
            if (name == "word/document.xml") content = xml;
        }
        return entries;
    };
    // Half of these bytes still begin like a zip but lack the directory at its end. That is why
    // the cut file counts as Damaged and not as NotThisFormat.
    const std::string zip_bytes = [&] {
        const auto path = write_zip("whole.docx", good_docx);
        return test::read_file(path);
    }();
    // 80 MB of one repeated paragraph packs into well under a megabyte.
    std::string bomb = "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
    // Whole paragraphs are appended until 80u << 20, or 83,886,080 bytes, is reached, and the
    // closing tags follow. The XML is therefore well formed, and size is the only ground for
    // refusing it.
    const std::string repeated = para("あ");
    while (bomb.size() < (80u << 20)) bomb += repeated;
    bomb += "</w:body></w:document>";

    struct Case {
        fs::path path;
        // Some cases also fix the order of the checks. absolute.xlsx is built from Word entries,
        // yet its entry name must be reported before its format. Declaring an entity is enough for
        // refusal, whether it names a file or only repeats text.
        DocumentProblem problem;
    } cases[] = {
        {write_zip("locked.docx", good_docx, {.passphrase = "secret"}), DocumentProblem::Encrypted},
        {write("protected.docx", compound_file(true)), DocumentProblem::Encrypted},
        {write("old-word.docx", compound_file(false)), DocumentProblem::NotThisFormat},
        {write("picture.docx", "\x89PNG\r\n\x1A\n not a document"), DocumentProblem::NotThisFormat},
        {write_zip("workbook.docx", test::xlsx_entries({{"s", ""}}, {})), DocumentProblem::NotThisFormat},
        {write_zip("other.pptx", {{"readme.txt", "hello"}}), DocumentProblem::NotThisFormat},
        {write("cut.docx", zip_bytes.substr(0, zip_bytes.size() / 2)), DocumentProblem::Damaged},
        {write_zip("bomb.docx", with_document(bomb)), DocumentProblem::TooLarge},
        {write_zip("climb.docx", with_part("../../outside.xml", "x")), DocumentProblem::UnsafeEntry},
        {write_zip("absolute.xlsx", with_part("/etc/cron.d/x", "x")), DocumentProblem::UnsafeEntry},
        {write_zip("xxe.docx", with_document("<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
                                             "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
                                             "<w:body><w:p><w:r><w:t>&x;</w:t></w:r></w:p></w:body></w:document>")),
         DocumentProblem::EntityDeclared},
        {write_zip("laughs.docx", with_document("<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"hahaha\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
                                                "<d>&b;</d>")),
         DocumentProblem::EntityDeclared},
        {write_zip("broken.docx", with_document("<w:document><w:body>")), DocumentProblem::Damaged},
        {write_zip("empty.docx", with_document(test::ooxml("w:document", "<w:body><w:p/></w:body>"))), DocumentProblem::NoText},
        {write("scan.pdf", test::pdf_bytes({std::nullopt, std::nullopt})), DocumentProblem::NoText},
        {write("locked.pdf", test::pdf_bytes({std::vector<std::string>{"秘密"}}, {.locked = true})), DocumentProblem::Encrypted},
        {write("notes.pdf", "just some text saved as .pdf"), DocumentProblem::NotThisFormat},
        {write("garbage.pdf", "%PDF-1.7\n\x01\x02 this is no PDF"), DocumentProblem::Damaged},
    };
    for (const auto& c : cases) {
        try {
            const auto doc = extract_office_document(c.path, extension(c.path));
            // Reached only when nothing was thrown. ADD_FAILURE records the failure without
            // leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << c.path.filename() << " was read: " << compose_document_text(doc.parts);
        } catch (const DocumentRejected& e) {
            EXPECT_EQ(e.problem(), c.problem) << c.path.filename() << ": " << e.what();
        }
    }
}

TEST_F(OfficeDocuments, TextAndTimeAreCapped) {
    std::string body;
    // Each line takes 28 bytes in UTF-8: nine characters of three bytes and a line break. The 200
    // lines make 5600 bytes, far beyond the cap of 1000.
    for (int i = 0; i < 200; ++i) body += para("議事録の本文です。");
    const auto path = write_zip("long.docx", test::docx_entries({.body = body}));
    const auto doc = extract_office_document(path, ".docx", {.max_text_bytes = 1000});
    EXPECT_TRUE(doc.truncated);
    ASSERT_EQ(doc.parts.size(), 1u);
    EXPECT_LE(doc.parts[0].text.size(), 1000u);
    // The lower bound leaves room for a cut just short of the cap: 35 lines take 980 bytes, and
    // six more characters bring that to 998. It fails if whole paragraphs are dropped instead,
    // which would stop at 980.
    EXPECT_GT(doc.parts[0].text.size(), 990u);
    EXPECT_TRUE(std::string("議事録の本文です。\n").find(doc.parts[0].text.substr(doc.parts[0].text.rfind('\n') + 1)) == 0)
        << "cut inside a character";

    // Small caps show which one holds: entries, one part's size, the whole package, the time.
    const auto sheets = write_zip("many.xlsx", test::xlsx_entries({{"a", ""}, {"b", ""}, {"c", ""}}, {}));
    struct Case {
        // Each case sets a single limit and leaves the others at their defaults, so the problem
        // reported belongs to that limit. The negative time puts the deadline in the past from the
        // start, which keeps the result independent of the machine's speed.
        DocumentLimits limits;
        DocumentProblem problem;
    } cases[] = {
        {{.max_entries = 3}, DocumentProblem::TooLarge},
        {{.max_part_bytes = 100}, DocumentProblem::TooLarge},
        {{.max_package_bytes = 1000}, DocumentProblem::TooLarge},
        {{.max_time = std::chrono::milliseconds(-1)}, DocumentProblem::TimedOut},
    };
    for (const auto& c : cases) {
        try {
            extract_office_document(sheets, ".xlsx", c.limits);
            ADD_FAILURE() << "read within " << c.limits.max_entries << " entries, " << c.limits.max_part_bytes << " bytes";
        } catch (const DocumentRejected& e) {
            EXPECT_EQ(e.problem(), c.problem) << e.what();
        }
    }
    // Within them, the sheets are read (they hold no text).
    EXPECT_THROW(
        try { extract_office_document(sheets, ".xlsx"); } catch (const DocumentRejected& e) {
            EXPECT_EQ(e.problem(), DocumentProblem::NoText);
            // EXPECT_THROW must still see the exception after its problem has been checked;
            // without the rethrow the statement would end normally and the test would fail.
            throw;
        },
        DocumentRejected);
}

TEST(DocumentParts, PlacesSurviveTheStoredText) {
    // The part 空 holds only blanks and must vanish. The form feed inside the last part must become
    // a blank, because in the stored text that character marks where a new place begins.
    const std::vector<DocumentPart> parts = {
        {"", "冒頭\n"}, {"1ページ", "本文\n\n二段落目"}, {"シート「見積」", "a | b"}, {"空", "  \n"}, {"スライド 2", "改\f頁"}};
    const std::string text = compose_document_text(parts);
    EXPECT_EQ(text, "冒頭\n\n\f【1ページ】\n本文\n\n二段落目\n\n\f【シート「見積」】\na | b\n\n\f【スライド 2】\n改 頁");
    // The result is not identical to the input: four parts instead of five, with the line breaks
    // at their ends trimmed. The empty line inside 1ページ survives, so a blank line alone does not
    // split a part.
    const std::vector<DocumentPart> back = {{"", "冒頭"}, {"1ページ", "本文\n\n二段落目"}, {"シート「見積」", "a | b"}, {"スライド 2", "改 頁"}};
    EXPECT_EQ(split_document_text(text), back);
    // A text someone wrote, brackets and all, is one part without a place.
    EXPECT_EQ(split_document_text("【1ページ】\n本文"), (std::vector<DocumentPart>{{"", "【1ページ】\n本文"}}));
    // Empty text gives no parts at all, not one part with empty text.
    EXPECT_TRUE(split_document_text("").empty());
}
