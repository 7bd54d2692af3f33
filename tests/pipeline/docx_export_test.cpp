// The Word export, read back as a Word reader would: the zip opened with libarchive, every part
// parsed with libxml2 (network and entities off), the body walked paragraph by paragraph.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <map>

#include "core/speaker_names.h"
#include "llm/minutes_template.h"
#include "pipeline/docx_writer.h"
#include "pipeline/history_controller.h"
#include "platform/process.h"
#include "store/history_manager.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace kesmira::pipeline;
namespace fs = std::filesystem;

namespace {

// Returns the parts keyed by their path in the zip. The archive reads straight from the caller's
// bytes without a copy, which is fine because the handle is freed before returning.
std::map<std::string, std::string> unzip(const std::string& bytes) {
    std::map<std::string, std::string> parts;
    archive* zip = archive_read_new();
    archive_read_support_format_zip(zip);
    EXPECT_EQ(archive_read_open_memory(zip, bytes.data(), bytes.size()), ARCHIVE_OK) << archive_error_string(zip);
    archive_entry* entry = nullptr;
    int status;
    while ((status = archive_read_next_header(zip, &entry)) == ARCHIVE_OK) {
        // The buffer takes its size from the entry's header. A short read, or a negative error
        // code, then differs from that size and fails the check.
        std::string content(static_cast<size_t>(archive_entry_size(entry)), '\0');
        EXPECT_EQ(archive_read_data(zip, content.data(), content.size()), static_cast<la_ssize_t>(content.size()));
        parts[archive_entry_pathname(entry)] = content;
    }
    // The loop stops at any status other than ARCHIVE_OK, so this check tells a normal end from a
    // damaged archive.
    EXPECT_EQ(status, ARCHIVE_EOF) << archive_error_string(zip);
    archive_read_free(zip);
    return parts;
}

// Owns the parsed tree and frees it; copying is deleted because two owners would free it twice.
// The doc is null when the text is not well-formed, so callers check it before walking the tree.
// XML_PARSE_NONET forbids network access, and entities stay unsubstituted because XML_PARSE_NOENT
// is not passed.
struct XmlDoc {
    explicit XmlDoc(const std::string& text)
        : doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), "part.xml", "UTF-8", XML_PARSE_NONET)) {}
    ~XmlDoc() { xmlFreeDoc(doc); }
    XmlDoc(const XmlDoc&) = delete;
    XmlDoc& operator=(const XmlDoc&) = delete;
    xmlDocPtr doc;
};

// libxml2 keeps the namespace prefix apart from the name, so w:p is matched by "p". The type is
// checked first, since text nodes sit among the children too.
bool named(xmlNodePtr node, const char* name) {
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0;
}
// Accepts null and returns null when nothing matches, so calls can be nested without a check at
// each step, as in child(child(n, "pPr"), "pStyle").
xmlNodePtr child(xmlNodePtr node, const char* name) {
    for (xmlNodePtr c = node != nullptr ? node->children : nullptr; c != nullptr; c = c->next)
        if (named(c, name)) return c;
    return nullptr;
}
// A missing node and a missing attribute both give an empty string. xmlGetProp ignores the
// namespace, so "val" finds w:val, and it returns a copy that has to be freed here.
std::string attribute(xmlNodePtr node, const char* name) {
    if (node == nullptr) return {};
    xmlChar* value = xmlGetProp(node, BAD_CAST name);
    std::string text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
}
// A paragraph's text as a reader shows it: w:t pieces, w:br a line break, w:tab a tab.
std::string paragraph_text(xmlNodePtr p) {
    std::string text;
    for (xmlNodePtr r = p->children; r != nullptr; r = r->next) {
        // Only runs directly under the paragraph count; the paragraph's properties and other
        // children add no text.
        if (!named(r, "r")) continue;
        for (xmlNodePtr t = r->children; t != nullptr; t = t->next) {
            if (named(t, "t")) {
                xmlChar* content = xmlNodeGetContent(t);
                text += reinterpret_cast<const char*>(content);
                xmlFree(content);
            } else if (named(t, "br")) {
                text += "\n";
            } else if (named(t, "tab")) {
                text += "\t";
            }
        }
    }
    return text;
}

struct Body {
    // "Style|text" per paragraph, and the rows of each table, in document order.
    std::vector<std::string> paragraphs;
    // Indexed as table, row, cell.
    std::vector<std::vector<std::vector<std::string>>> tables;
};

Body read_body(const std::string& document_xml) {
    XmlDoc xml(document_xml);
    Body body;
    if (xml.doc == nullptr) {
        ADD_FAILURE() << "document.xml does not parse";
        return body;
    }
    // Only direct children of the body are walked. Text inside a table therefore lands in tables
    // and not in paragraphs, and the position of a table between two paragraphs is not recorded.
    for (xmlNodePtr n = child(xmlDocGetRootElement(xml.doc), "body")->children; n != nullptr; n = n->next) {
        if (named(n, "p")) {
            const std::string text = paragraph_text(n);
            // Empty paragraphs are skipped, so spacing can change without touching the expected
            // lists.
            if (text.empty()) continue;
            // A paragraph without a style gives an empty name, so its entry begins with the bar,
            // as in "|（なし）".
            body.paragraphs.push_back(attribute(child(child(n, "pPr"), "pStyle"), "val") + "|" + text);
        } else if (named(n, "tbl")) {
            std::vector<std::vector<std::string>> rows;
            for (xmlNodePtr tr = n->children; tr != nullptr; tr = tr->next) {
                if (!named(tr, "tr")) continue;
                std::vector<std::string> cells;
                for (xmlNodePtr tc = tr->children; tc != nullptr; tc = tc->next) {
                    if (!named(tc, "tc")) continue;
                    // WordprocessingML requires a paragraph in each table cell, even an empty one,
                    // and Word may refuse a file that lacks it.
                    EXPECT_NE(child(tc, "p"), nullptr) << "a cell without a paragraph";
                    cells.push_back(child(tc, "p") != nullptr ? paragraph_text(child(tc, "p")) : "");
                }
                rows.push_back(cells);
            }
            body.tables.push_back(rows);
        }
    }
    return body;
}

// Members are built in this order: the database needs the folder's path, and the controller needs
// the history. They are destroyed in reverse, so the folder outlives the database in it.
// GoogleTest makes a new fixture for each test, so no meeting carries over to the next.
class DocxExport : public ::testing::Test {
protected:
    test::TempDir dir;
    test::LogCapture log;
    store::HistoryManager history{(dir / "history.db").string()};
    HistoryController controller{history};
};

}  // namespace

TEST_F(DocxExport, AMeetingBecomesAWordFileWithItsSectionsTableAndTranscript) {
    // Minutes as the program renders them from a template.
    const auto catalog = llm::load_templates({llm::builtin_templates_dir()});
    const auto& t = llm::require_template(catalog, "定例会議");
    // Sized from the template. The indexes below rely on the shipped order of 概要, 決定事項 and 宿題; the
    // two sections after them stay empty and are expected as （なし）.
    std::vector<llm::FilledSection> filled(t.sections.size());
    filled[0].text = "予算を確認した。";
    filled[1].items = {"予算は<三百万円> & 据え置き"};
    filled[2].tasks = {{"A|B を確認", "真壁さん", "1月10日"}, {"議事録の共有", "", ""}};
    const std::string minutes = llm::render_minutes_markdown(t, filled);

    store::NewMeeting meeting;
    // Quotes, an ampersand and angle brackets have to be escaped in the XML, while the two control
    // characters at the end cannot appear in XML 1.0 at all and must vanish.
    meeting.title = "定例 \"A&B\" <週次>\x01\x0b";
    meeting.transcript = "こんにちは";
    meeting.project_name = "営業 第一";
    // The starts become clock times with the fraction dropped: 65.4 s is 1 min 5 s, [00:01:05],
    // and 3725 s is 1 h 2 min 5 s, [01:02:05]. The leading space and the \x02 must not reach the
    // document. Speakers 0 and 1 get their names from the map stored below.
    meeting.transcript_segments = std::vector<Segment>{{.start = 65.4, .end = 70, .text = " 見積を出します。", .speaker = 0},
                                                       {.start = 3725, .end = 3730, .text = "お願いします\x02", .speaker = 1}};
    const auto id = history.add_meeting(meeting);
    // Overwrites the time of creation with a fixed one, so the date line can be compared
    // literally.
    history.update_meeting(id, {{"timestamp", std::string("2026-03-04 14:00:00")}});
    history.update_minutes(id, minutes, "m");
    history.update_meeting(id, {{"speaker_names", speaker_names_to_json({{0, "真壁"}, {1, "芹沢部長"}})}});

    // Neither folder exists yet, so the export has to create both.
    const fs::path out = dir / "出力 フォルダ" / "議事録 2026";
    const auto [ok, message] = controller.export_meeting_as_docx(id, out);
    ASSERT_TRUE(ok) << message;
    // Worked out from the stored meeting, and equal to the exported name only while that name is
    // still free in the folder.
    const std::string name = docx_file_name(*history.get_meeting(id));
    EXPECT_TRUE(name.ends_with(".docx"));
    EXPECT_EQ(message, "Word文書を書き出しました: " + name);
    ASSERT_TRUE(fs::exists(out / name));

    const auto parts = unzip(test::read_file(out / name));
    for (const std::string part : {"[Content_Types].xml", "_rels/.rels", "word/document.xml", "word/styles.xml",
                                   "word/_rels/document.xml.rels", "docProps/core.xml"}) {
        ASSERT_TRUE(parts.count(part)) << part;
        XmlDoc xml(parts.at(part));
        EXPECT_NE(xml.doc, nullptr) << part << " does not parse";
    }
    const auto body = read_body(parts.at("word/document.xml"));
    // The date and the project share one paragraph with a line break. The template's # and ##
    // lines become Heading1 and Heading2. Nothing stands between 宿題 and 論点 here because the tasks
    // are a table, which is compared separately.
    std::vector<std::string> expected = {
        "Title|定例 \"A&B\" <週次>",
        "|日時: 2026-03-04 14:00:00\nプロジェクト: 営業 第一",
        "Heading1|議事録（定例会議）",
        "Heading2|概要",
        "|予算を確認した。",
        "Heading2|決定事項",
        "ListBullet|・予算は<三百万円> & 据え置き",
        "Heading2|宿題",
        "Heading2|論点",
        "|（なし）",
        "Heading2|次回予定",
        "|（なし）",
        "Heading1|文字起こし",
        "|[00:01:05] 真壁: 見積を出します。",
        "|[01:02:05] 芹沢部長: お願いします",
    };
    EXPECT_EQ(body.paragraphs, expected);
    ASSERT_EQ(body.tables.size(), 1u);
    // The bar escaped as \| in the Markdown is a plain bar again and has not split the cell. The
    // row of dashes is gone, and empty owners and dates still take up their cells.
    EXPECT_EQ(body.tables[0], (std::vector<std::vector<std::string>>{
                                  {"内容", "担当", "期限"}, {"A|B を確認", "真壁さん", "1月10日"}, {"議事録の共有", "", ""}}));

    // The Japanese face for East Asian text, as Word reads the defaults.
    XmlDoc styles(parts.at("word/styles.xml"));
    ASSERT_NE(styles.doc, nullptr);
    xmlNodePtr defaults = child(child(child(xmlDocGetRootElement(styles.doc), "docDefaults"), "rPrDefault"), "rPr");
    EXPECT_EQ(attribute(child(defaults, "rFonts"), "eastAsia"), "游ゴシック");
    EXPECT_EQ(attribute(child(defaults, "lang"), "eastAsia"), "ja-JP");
    // Searched in the raw bytes rather than the parsed tree, so the escaping itself is visible.
    EXPECT_NE(parts.at("docProps/core.xml").find("<dc:title>定例 &quot;A&amp;B&quot; &lt;週次&gt;</dc:title>"), std::string::npos);

    // A second export never replaces the first.
    const auto again = controller.export_meeting_as_docx(id, out);
    ASSERT_TRUE(again.first) << again.second;
    // The message carries the file name, so a different message means that another name was
    // chosen.
    EXPECT_NE(again.second, message);
    // An id that this fresh database has not given out is answered with a failure and a message,
    // not with an exception.
    EXPECT_EQ(controller.export_meeting_as_docx(987654, out), (ExportResult{false, "データが見つかりません。"}));
}

TEST_F(DocxExport, FreeFormMinutesAndAMeetingWithoutSegmentsStillMakeAWholeDocument) {
    const auto id = history.add_meeting({.title = "雑談", .transcript = "一行目\n二行目", .project_name = "その他"});
    // Hand-written Markdown instead of a rendered template: bold marks are dropped, both - and *
    // start a bullet, a separator row with colons is recognised, and \| stays inside its cell,
    // giving "3|4". The ### line becomes Heading2, and two adjacent lines form one paragraph with
    // a line break.
    history.update_minutes(id, "**要点**\n- 予算\n* 日程\n\n| 項目 | 値 |\n|:--|--:|\n| 予算 | 3\\|4 |\n\n### 補足\n続き\nもう一行", "m");
    // Builds the document in memory from the stored meeting, without the controller's export or a
    // file on disk.
    const auto body = read_body(unzip(docx::build_docx(meeting_document(*history.get_meeting(id)))).at("word/document.xml"));
    EXPECT_EQ(body.paragraphs, (std::vector<std::string>{"Title|雑談", "|日時: " + history.get_meeting(id)->timestamp + "\nプロジェクト: その他",
                                                         "Heading1|議事録", "|要点", "ListBullet|・予算", "ListBullet|・日程",
                                                         "Heading2|補足", "|続き\nもう一行", "Heading1|文字起こし",
                                                         "|一行目\n二行目"}));
    EXPECT_EQ(body.tables, (std::vector<std::vector<std::vector<std::string>>>{{{"項目", "値"}, {"予算", "3|4"}}}));

    const auto bare = history.add_meeting({.title = "空", .transcript = ""});
    const auto empty = read_body(unzip(docx::build_docx(meeting_document(*history.get_meeting(bare)))).at("word/document.xml"));
    // Position 3 follows the title, the date line and the minutes heading. Missing minutes and an
    // empty transcript leave a note in place, so both headings still have something under them.
    EXPECT_EQ(empty.paragraphs[3], "|（議事録はまだありません）");
    EXPECT_EQ(empty.paragraphs.back(), "|（文字起こしはありません）");
}

TEST(DocxXml, EscapesMarkupAndDropsWhatXmlForbids) {
    // The length passed for "x\0y" is needed, as a plain literal would end at the NUL. Tab, line
    // feed and carriage return are the only control characters below U+0020 that XML 1.0 allows,
    // so they stay. Invalid UTF-8 bytes are dropped one by one and the text around them survives;
    // a valid four-byte character passes unchanged.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a&b<c>\"d'", "a&amp;b&lt;c&gt;&quot;d&apos;"},
        {std::string("x\0y", 3) + "\x01\x08\x0b\x0c\x1f", "xy"},
        {"tab\tline\ncr\r", "tab\tline\ncr\r"},
        {"\xef\xbf\xbe\xef\xbf\xbf会議", "会議"},  // U+FFFE, U+FFFF
        {"bad\xff\xfe utf8", "bad utf8"},
        {"絵文字😀", "絵文字😀"},
    };
    for (const auto& c : cases) EXPECT_EQ(docx::xml_escape(c.in), c.out) << c.in;
}

TEST_F(DocxExport, AnOfficeReaderOnThisMachineReadsIt) {
    // An extra check by another program, when one is installed.
    struct Reader {
        std::string program;
        std::vector<std::string> args;  // the file is appended
    } readers[] = {{"pandoc", {"--standalone", "-t", "plain"}}, {"docx2txt", {}}};
    const auto id = history.add_meeting({.title = "読めるか", .transcript = "東和精機の真壁さんが見積を出す。"});
    history.update_minutes(id, "# 議事録\n\n## 宿題\n\n| 内容 | 担当 | 期限 |\n| --- | --- | --- |\n| 見積 | 真壁 | 金曜 |\n", "m");
    // The space in the folder name also checks that the path reaches the reader as a single
    // argument.
    const fs::path out = dir / "読み 出し";
    ASSERT_TRUE(controller.export_meeting_as_docx(id, out).first);
    const fs::path file = out / docx_file_name(*history.get_meeting(id));
    bool ran = false;
    for (const auto& reader : readers) {
        const auto program = platform::find_program(reader.program);
        // A reader that is not installed is passed over; the test is skipped at the end only if
        // none of them ran.
        if (!program) continue;
        std::vector<std::string> argv = {program->string()};
        argv.insert(argv.end(), reader.args.begin(), reader.args.end());
        argv.push_back(file.string());
        // The time limit keeps a reader that hangs from blocking the whole test run.
        const auto result = platform::run_process(argv, {.timeout = std::chrono::seconds(60)});
        ASSERT_EQ(result.exit_code, 0) << reader.program << ": " << result.stderr_text;
        // Samples of the title, a minutes heading, two table cells and the transcript, so losing
        // one of these parts of the document is noticed.
        for (const std::string text : {"読めるか", "宿題", "真壁", "金曜", "東和精機の真壁さんが見積を出す。"}) {
            EXPECT_NE(result.stdout_text.find(text), std::string::npos) << reader.program << " lacks " << text << ":\n"
                                                                        << result.stdout_text;
        }
        ran = true;
    }
    if (!ran) GTEST_SKIP() << "neither pandoc nor docx2txt is installed";
}
