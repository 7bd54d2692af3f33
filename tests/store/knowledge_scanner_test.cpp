/*
 * Runs folders of real files through the scanner into a temporary meetings database and checks
 * which records appear, change, stay or go. Most tests follow one cycle: write files, scan, alter
 * the folder, scan again, then compare the new records with a snapshot taken earlier. Two kinds of
 * result must be kept apart: scan_directory returns how many files were processed, while
 * sync_knowledge returns the change in the number of document records, which can be negative. The
 * report form adds the files that failed or were cut short. Parsing of titles, encodings and CSV
 * is tested separately on byte strings, without a folder or database.
 */
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "core/logging.h"
#include "store/history_manager.h"
#include "support/office_fixtures.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace kesmira::store;
namespace fs = std::filesystem;

namespace {

// Gives each test its own folder, log capture and database. The order of the members matters:
// folder and h are built from dir, so dir must be declared before them, and it is then also
// destroyed after the database object that uses it.
class Knowledge : public ::testing::Test {
protected:
    // Returns a snapshot of the document records by bare file name, leaving ordinary meetings out.
    // Two documents with the same name in different folders would collapse into one entry, so a
    // test with such files must go through get_all_meetings itself. The file path is dereferenced
    // unchecked: a document record has to have one.
    std::map<std::string, MeetingRecord> documents() {
        std::map<std::string, MeetingRecord> by_name;
        for (const auto& r : h.get_all_meetings()) {
            if (r.source_type == "document") by_name[fs::path(*r.file_path).filename().string()] = r;
        }
        return by_name;
    }
    // Moves the time five seconds past the current one, so that a file rewritten right after a
    // scan counts as newer even if the clock has hardly advanced.
    void touch_later(const fs::path& path) {
        fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
    }

    test::TempDir dir;
    test::LogCapture log;
    fs::path folder = dir / "knowledge";
    HistoryManager h{(dir / "history.db").string()};
};

}  // namespace

TEST_F(Knowledge, AddsUpdatesAndRemovesIncrementally) {
    test::write_file(folder / "a.md", "# Notes\nalpha");
    test::write_file(folder / "b.TXT", "plain text");
    test::write_file(folder / "sub/c.csv", "name,age\n\"Doe, J\",42\n");
    test::write_file(folder / "d.odt", "not a kind that is read");
    // An ordinary meeting shares the table with the documents; the count at the end of the test
    // shows that no scan removed it.
    h.add_meeting({.title = "a real meeting", .transcript = "kept"});

    // Three files: a.md, b.TXT, whose extension is matched without regard to case, and c.csv,
    // found in a sub-folder.
    EXPECT_EQ(h.scanner().scan_directory(folder.string()), 3);
    auto docs = documents();
    ASSERT_EQ(docs.size(), 3u);  // d.odt is not read
    EXPECT_EQ(docs["a.md"].title, "a.md");
    EXPECT_EQ(docs["a.md"].project_name, "Knowledge Library");
    EXPECT_EQ(docs["a.md"].category, "MD");
    EXPECT_EQ(docs["b.TXT"].category, "TXT");
    EXPECT_EQ(docs["c.csv"].category, "CSV");
    // Cells are unquoted and joined with a comma and a blank, so the comma inside "Doe, J" can no
    // longer be told from a separator. The final line break is dropped.
    EXPECT_EQ(docs["c.csv"].transcript, "name, age\nDoe, J, 42");
    EXPECT_EQ(docs["a.md"].file_path, fs::absolute(folder / "a.md").string());
    EXPECT_TRUE(docs["a.md"].file_mtime.has_value());

    // Unchanged: nothing read, nothing added or removed.
    EXPECT_EQ(h.sync_knowledge(folder.string()), 0);
    // Both entry points give 0 here for different reasons: the sync because the number of records
    // did not change, the scan because no file needed processing.
    EXPECT_EQ(h.scanner().scan_directory(folder.string()), 0);
    EXPECT_EQ(documents()["a.md"].id, docs["a.md"].id);

    // A newer file is re-read in place: it keeps its id.
    test::write_file(folder / "a.md", "# Notes\nalpha beta");
    // Without this the rewrite could carry the same time as the indexed version and be taken for
    // unchanged.
    touch_later(folder / "a.md");
    EXPECT_EQ(h.scanner().scan_directory(folder.string()), 1);
    // The snapshot in docs dates from the first scan, so equal ids prove that the record was
    // updated and not deleted and added again.
    EXPECT_EQ(documents()["a.md"].id, docs["a.md"].id);
    EXPECT_EQ(documents()["a.md"].transcript, "# Notes\nalpha beta");

    // A deleted file loses its record; the return value counts no removals.
    fs::remove(folder / "sub/c.csv");
    EXPECT_EQ(h.sync_knowledge(folder.string()), -1);
    EXPECT_EQ(documents().count("c.csv"), 0u);

    // Scanning another folder adds its documents and leaves the first folder's alone.
    test::write_file(dir / "other/z.md", "z");
    EXPECT_EQ(h.scanner().scan_directory((dir / "other").string()), 1);
    // a.md, b.TXT and z.md remain; with the ordinary meeting that makes the four counted next.
    EXPECT_EQ(documents().size(), 3u);
    EXPECT_EQ(h.count_meetings(), 4);

    // An empty path and a missing folder are both answered with 0, not an exception.
    EXPECT_EQ(h.scanner().scan_directory(""), 0);
    EXPECT_EQ(h.scanner().scan_directory((dir / "missing").string()), 0);
    EXPECT_TRUE(log.has("KnowledgeScanner: Skip scan. Directory does not exist: "));
}

// Calls the parser directly with a file name, an extension and raw bytes. Where the header gives
// no usable value, the title falls back to the file name, the project to "Knowledge Library" and
// the category to the extension in capitals.
TEST(KnowledgeDocument, HeaderBlocksEncodingsAndCsv) {
    // The UTF-16 and NUL cases pass an explicit length because a string built from a plain literal
    // would stop at the first zero byte. For example, 前半 takes 6 bytes, the NUL 1 and the five
    // characters after it 15, giving 22.
    struct Case {
        std::string name, extension, bytes;
        ParsedDocument expected;
    } cases[] = {
        {"w.md", ".md", "---\ntitle: \"Weekly sync\"\nProject: 'Alpha'\ncategory: memo\n---\n\n  Body text.\n\n",
         {"Weekly sync", "Alpha", "memo", "Body text."}},
        {"plain.md", ".md", "no header", {"plain.md", "Knowledge Library", "MD", "no header"}},
        {"bom.md", ".md", "\xEF\xBB\xBF---\ntitle: x\n---\nbody",
         {"bom.md", "Knowledge Library", "MD", "\xEF\xBB\xBF---\ntitle: x\n---\nbody"}},
        {"open.md", ".md", "--- only one marker", {"open.md", "Knowledge Library", "MD", "--- only one marker"}},
        {"empty-values.md", ".md", "---\ntitle:\nproject: ''\nnot a pair\nsource: x:y\n---\nbody",
         {"empty-values.md", "Knowledge Library", "MD", "body"}},
        {"bad.txt", ".txt", "ok\xff\xfe text \xe3\x81 end\xe3\x81\x82", {"bad.txt", "Knowledge Library", "TXT", "ok text  endあ"}},
        {"crlf.txt", ".txt", "a\r\nb\rc", {"crlf.txt", "Knowledge Library", "TXT", "a\nb\nc"}},
        // Excel's Japanese CSV (Shift_JIS), Notepad's UTF-16, a NUL that must not end the text.
        {"sjis.csv", ".csv", "\x97\x5C\x8E\x5A\x2C\x8B\xE0\x8A\x7A\x0D\x0A\x89\xEF\x8B\x63\x94\xEF\x2C\x31\x30\x30\x30\x0D\x0A", {"sjis.csv", "Knowledge Library", "CSV", "予算, 金額\n会議費, 1000"}},
        {"utf16.txt", ".txt", std::string("\xFF\xFE\xBF\x30\xA4\x30\xC8\x30\xEB\x30\x0D\x00\x0A\x00\x2C\x67\x87\x65", 18), {"utf16.txt", "Knowledge Library", "TXT", "タイトル\n本文"}},
        {"utf16be.txt", ".txt", std::string("\xFE\xFF\x8B\x70\x4E\x8B", 6), {"utf16be.txt", "Knowledge Library", "TXT", "議事"}},
        {"nul.txt", ".txt", std::string("前半\0後半の予算", 22), {"nul.txt", "Knowledge Library", "TXT", "前半 後半の予算"}},
        {"t.csv", ".csv", "name,age\r\n\"Doe, J\",42\r\n", {"t.csv", "Knowledge Library", "CSV", "name, age\nDoe, J, 42"}},
        {"multi.csv", ".csv", "a, b\n\n\"line1\nline2\",\"say \"\"hi\"\"\"\n",
         {"multi.csv", "Knowledge Library", "CSV", "a,  b\n\nline1\nline2, say \"hi\""}},
    };
    // Some results are easy to misread. In "a, b" the second cell keeps its leading blank, so
    // joining gives two blanks. In bad.txt the invalid bytes and the unfinished character are
    // dropped but the blanks around them stay. In bom.md the bytes before the first marker keep
    // the header from being recognised, so it all remains text.
    for (const auto& c : cases) {
        const auto doc = parse_knowledge_document(c.name, c.extension, c.bytes);
        EXPECT_EQ(doc.title, c.expected.title) << c.name;
        EXPECT_EQ(doc.project_name, c.expected.project_name) << c.name;
        EXPECT_EQ(doc.category, c.expected.category) << c.name;
        EXPECT_EQ(doc.text, c.expected.text) << c.name;
    }
}

TEST_F(Knowledge, AFileTheStoreRefusesIsLoggedAndTheScanGoesOn) {
    test::write_file(folder / "good.md", "fine");
    test::write_file(folder / "refused.md", "---\ntitle: refuse me\n---\nbody");
    fs::create_directories(folder / "folder.md");  // a folder with a supported name is not a file
    test::write_file(folder / "open-quote.csv", "\"never closed");
    {
        // The trigger is stored in the database file, so it also applies to inserts made by the
        // scanner's own connection. The title it looks for comes from the header of refused.md,
        // which makes that the one file refused. The block closes this second connection before
        // the scan starts.
        SQLite::Database conn((dir / "history.db").string(), SQLite::OPEN_READWRITE);
        conn.exec("CREATE TRIGGER refuse BEFORE INSERT ON meetings WHEN new.title = 'refuse me' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    // good.md, refused.md and open-quote.csv; the folder named folder.md is not counted.
    EXPECT_EQ(h.scanner().scan_directory(folder.string()), 3);  // the refused file counts as processed
    const auto docs = documents();
    EXPECT_EQ(docs.count("good.md"), 1u);
    EXPECT_EQ(docs.count("refused.md"), 0u);
    // A quote that is never closed runs to the end of the file, and the text read so far is kept.
    EXPECT_EQ(docs.at("open-quote.csv").transcript, "never closed");
    EXPECT_TRUE(log.has("Error reading file " + fs::absolute(folder / "refused.md").string()));
}

namespace {

// A chain of folders whose full path is longer than the system accepts (PATH_MAX), made and
// removed through folder descriptors: listing the innermost one fails with "name too long".
class TooLongFolder {
public:
    // Builds 18 nested folders with names of 240 characters. One name is within the usual limit of
    // 255, but 18 of them with their separators make 4338 characters, beyond Linux's PATH_MAX of
    // 4096. Each mkdirat and openat therefore gets a single name relative to an open descriptor,
    // never the whole path.
    explicit TooLongFolder(const fs::path& parent) : parent_(parent) {
        int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY);
        fs::path path = parent;
        for (int level = 0; level < 18; ++level) {
            const std::string name = std::string(240, static_cast<char>('a' + level));
            ::mkdirat(fd, name.c_str(), 0755);
            // The child is looked up relative to fd, so it must be opened before the parent is
            // closed. Closing the parent at each level keeps at most two descriptors of the chain
            // open.
            const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
            path /= name;
            // Kept in order from the outside in, since the destructor has to walk the same chain
            // down again.
            names_.push_back(name);
        }
        ::close(fd);
        path_ = path;
    }
    // Renames each level to "x" and steps into it under the new name, so the 18 levels add only 36
    // characters to the parent's path and remove_all can work by path.
    ~TooLongFolder() {
        // Shorten every level so that the folder can be removed by path again.
        int fd = ::open(parent_.c_str(), O_RDONLY | O_DIRECTORY);
        for (const auto& name : names_) {
            ::renameat(fd, name.c_str(), fd, "x");
            const int next = ::openat(fd, "x", O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
        }
        ::close(fd);
        std::error_code ec;
        // The error_code overload reports failure without a filesystem exception, which must not
        // escape from a destructor.
        fs::remove_all(parent_ / "x", ec);
    }
    // Good for composing a record's path; handed whole to a system call, it is refused as too
    // long.
    const fs::path& path() const { return path_; }

private:
    fs::path parent_, path_;
    std::vector<std::string> names_;
};

}  // namespace

TEST_F(Knowledge, AFolderThatCannotBeReadEndsNeitherTheWalkNorItsDocuments) {
    // Folder listings come in no fixed order. With twelve sibling folders, it is likely that some
    // are visited after the unreadable chain.
    for (int i = 0; i < 12; ++i) test::write_file(folder / ("p" + std::to_string(i)) / "notes.md", "note " + std::to_string(i));
    test::write_file(folder / "gone.md", "deleted soon");
    EXPECT_EQ(h.scanner().scan_directory(folder.string()), 13);
    // Its folder stays readable, so this removal must still be noticed in a scan that meets an
    // unreadable folder elsewhere.
    fs::remove(folder / "gone.md");

    // A local object is destroyed before the fixture's members, so the long chain is gone by the
    // time dir is cleaned up.
    TooLongFolder deep(folder);
    // A document indexed while its folder could still be read.
    h.add_meeting({.title = "deep.md", .transcript = "deep", .project_name = "Knowledge Library", .category = "MD",
                   .source_type = "document", .file_path = (deep.path() / "deep.md").string(), .file_mtime = 1.0});

    // Nothing is processed: the twelve notes are unchanged and the chain yields no file.
    EXPECT_EQ(h.scanner().scan_directory(folder.string()), 0);
    size_t notes = 0, deep_records = 0;
    // Goes over the records directly because documents() would fold the twelve files named
    // notes.md into one entry. Each comparison adds 0 or 1 to its counter.
    for (const auto& r : h.get_all_meetings()) {
        if (r.source_type != "document") continue;
        notes += fs::path(*r.file_path).filename() == "notes.md";
        deep_records += fs::path(*r.file_path).filename() == "deep.md";
        EXPECT_NE(fs::path(*r.file_path).filename(), "gone.md");
    }
    EXPECT_EQ(notes, 12u);  // every folder after the unreadable one was still visited
    // deep.md was never written to disk. Its record stays because a folder that cannot be listed
    // gives no proof that a file in it is gone.
    EXPECT_EQ(deep_records, 1u);
    EXPECT_TRUE(log.has("Its documents are kept as they are."));
}

TEST_F(Knowledge, ASyncJudgesOnlyTheFolderItScanned) {
    // "notes2" begins with the name "notes": being under a folder is a matter of path parts.
    test::write_file(dir / "notes/a.md", "alpha");
    test::write_file(dir / "notes/sub/b.md", "beta");
    test::write_file(dir / "notes2/c.md", "gamma");
    EXPECT_EQ(h.sync_knowledge((dir / "notes").string()), 2);
    const auto first = documents();
    // The result is 1 and not -1: the two notes records lie outside notes2, so their absence from
    // this scan must not count as deletion.
    EXPECT_EQ(h.sync_knowledge((dir / "notes2").string()), 1);
    EXPECT_EQ(documents().size(), 3u);

    // Scanning a sub-folder removes only what is gone under it.
    fs::remove(dir / "notes/a.md");
    // a.md is already gone from disk, but it lay above the scanned sub-folder, so its record is
    // not judged here.
    EXPECT_EQ(h.sync_knowledge((dir / "notes/sub").string()), 0);
    EXPECT_EQ(documents().count("a.md"), 1u);
    EXPECT_EQ(h.sync_knowledge((dir / "notes2").string()), 0);
    EXPECT_EQ(documents().count("a.md"), 1u);

    // Only a scan of the folder itself knows a.md is gone; b.md keeps its record and id.
    EXPECT_EQ(h.sync_knowledge((dir / "notes").string()), -1);
    auto now = documents();
    EXPECT_EQ(now.count("a.md"), 0u);
    // The earlier scans of sub and notes2 must not have dropped and re-added b.md; its id is still
    // the one from the first sync.
    EXPECT_EQ(now.at("b.md").id, first.at("b.md").id);
    EXPECT_EQ(now.count("c.md"), 1u);
}

TEST_F(Knowledge, AChangedFileThatCannotBeReadKeepsItsRecord) {
    test::write_file(folder / "a.md", "what was indexed");
    // Dates the indexed version a year back, so that what replaces it is seen as newer and the
    // scanner tries to read it.
    fs::last_write_time(folder / "a.md", fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
    EXPECT_EQ(h.scanner().scan_directory(folder.string()), 1);
    const auto before = documents().at("a.md");

    // The file is now newer but is a link out of the folder (to the process's own memory file,
    // which answers every read with an I/O error were it read): it is not read.
    fs::remove(folder / "a.md");
    fs::create_symlink("/proc/self/mem", folder / "a.md");
    const auto report = h.sync_knowledge_report(folder.string());
    // The failure shows up in the list of failed files alone; keeping the old record leaves the
    // count of records as it was.
    EXPECT_EQ(report.change, 0);
    ASSERT_EQ(report.failed.size(), 1u);
    const auto after = documents().at("a.md");
    EXPECT_EQ(after.id, before.id);
    EXPECT_EQ(after.transcript, "what was indexed");
    EXPECT_EQ(after.file_mtime, before.file_mtime);  // so the next scan tries again
    EXPECT_TRUE(log.has("Its previous record is kept."));
}

TEST_F(Knowledge, AHugeDocumentIsIndexedOnlyUpToTheCapAndTheReportSaysSo) {
    // A Japanese line whose characters straddle the cap: the cut must fall between characters.
    const std::string line = "議事録の本文です。";  // 27 bytes
    std::string text;
    while (text.size() <= MAX_INDEXED_DOCUMENT_BYTES + 1000) text += line;
    // The text passes the cap by more than 1000 and at most 1027 bytes, since the loop adds 27
    // bytes at a time.
    test::write_file(folder / "huge.txt", text);
    test::write_file(folder / "small.txt", "small");
    std::vector<std::pair<size_t, size_t>> progress;
    const auto report = h.sync_knowledge_report(folder.string(), [&](size_t done, size_t total) {
        progress.emplace_back(done, total);
    });
    // Cutting a document short is not a failure: huge.txt counts as processed and is listed as
    // truncated.
    EXPECT_EQ(report.processed, 2);
    ASSERT_EQ(report.truncated.size(), 1u);
    EXPECT_EQ(fs::path(report.truncated[0]).filename(), "huge.txt");
    const auto stored = *documents().at("huge.txt").transcript;
    EXPECT_LE(stored.size(), MAX_INDEXED_DOCUMENT_BYTES);
    // Together with the upper bound this leaves a window of 27 bytes below the cap, so the cut may
    // lose a partial character but not a large piece of text.
    EXPECT_GT(stored.size(), MAX_INDEXED_DOCUMENT_BYTES - line.size());
    EXPECT_TRUE(text.starts_with(stored));  // whole characters, no other encoding guessed
    ASSERT_FALSE(progress.empty());
    // The last progress call must report both files done, the truncated one included.
    EXPECT_EQ(progress.back(), std::make_pair(size_t{2}, size_t{2}));
}

TEST_F(Knowledge, OfficeFilesAreIndexedWithTheirPlacesAndBadOnesAreReportedWhileTheRestGoesOn) {
    const fs::path office = dir / "共有 資料";  // the default project's kanji, and a blank
    // The text goes into the XML unescaped, so callers must not pass characters such as < or &.
    auto para = [](const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; };
    test::write_zip(office / "議事録.docx", test::docx_entries({.body = para("決定事項: 試作は3月")}));
    // Cell A1 has type "s", so its value 0 is an index into the shared strings and stands for
    // 東和精機. B1 holds its number directly. The expected transcript further down shows both
    // resolved.
    test::write_zip(office / "見積/見積 2027.xlsx",
                    test::xlsx_entries({{"見積", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>1200000</v></c></row>"}},
                                       {"<t>東和精機</t>"}));
    test::write_zip(office / "計画.pptx", test::pptx_entries({{test::slide_text_shape({"ルミナス計画"}), std::nullopt}}));
    test::write_file(office / "規則.pdf", test::pdf_bytes({std::vector<std::string>{"第1条"}}));
    test::write_file(office / "メモ.md", "# メモ");
    // Bad ones, each for its own reason.
    test::write_zip(office / "鍵付き.docx", test::docx_entries({.body = para("秘密")}), {.passphrase = "pw"});
    test::write_file(office / "スキャン.pdf", test::pdf_bytes({std::nullopt}));
    test::write_file(office / "名前だけ.xlsx", "plain text under another name");
    // Adds an entry whose name climbs out of the archive to an otherwise valid document, so that
    // name alone is the reason for refusal.
    test::write_zip(office / "外へ.docx", [&] {
        auto entries = test::docx_entries({.body = para("x")});
        entries.emplace_back("../../evil.sh", "#!/bin/sh");
        return entries;
    }());
    test::write_zip(office / "実体.docx",
                    [&] {
                        auto entries = test::docx_entries({});
                        // Bound by reference so that the main part is replaced in place; the other
                        // parts stay as a normal document has them.
                        for (auto& [name, content] : entries) {
                            if (name == "word/document.xml") {
                                content = "<!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/hostname\">]><d>&x;</d>";
                            }
                        }
                        return entries;
                    }());
    const std::string whole = test::read_file(office / "計画.pptx");
    // A zip file ends with a directory record of at least 22 bytes. Cutting 40 bytes removes it,
    // while the start still looks like an archive, so the result is Damaged and not NotThisFormat.
    test::write_file(office / "途中まで.pptx", whole.substr(0, whole.size() - 40));
    // Links: one to a file outside the folder (not read), one to a file inside it (read).
    test::write_file(dir / "outside/secret.md", "外に置いた秘密");
    fs::create_symlink(dir / "outside/secret.md", office / "secret.md");
    // The link's target lies within the scanned folder, so it is indexed as a document of its own
    // under the link's name.
    fs::create_symlink(office / "メモ.md", office / "メモへのリンク.md");

    const auto report = h.sync_knowledge_report(office.string());
    std::map<std::string, DocumentProblem> failed;
    for (const auto& failure : report.failed) failed[fs::path(failure.path).filename().string()] = failure.problem;
    const std::map<std::string, DocumentProblem> expected = {
        {"鍵付き.docx", DocumentProblem::Encrypted},   {"スキャン.pdf", DocumentProblem::NoText},
        {"名前だけ.xlsx", DocumentProblem::NotThisFormat}, {"外へ.docx", DocumentProblem::UnsafeEntry},
        {"実体.docx", DocumentProblem::EntityDeclared},  {"途中まで.pptx", DocumentProblem::Damaged},
        {"secret.md", DocumentProblem::LinkOutside}};
    // Comparing whole maps catches a missing failure, an extra one and a wrong reason at once.
    EXPECT_EQ(failed, expected);
    EXPECT_TRUE(log.has("KnowledgeScanner: Skipped " + fs::absolute(office / "スキャン.pdf").string() + ": has no text layer"));

    auto docs = documents();
    // Four office and PDF files, メモ.md and the link to it.
    EXPECT_EQ(docs.size(), 6u);
    EXPECT_EQ(docs.at("議事録.docx").category, "DOCX");
    EXPECT_EQ(docs.at("議事録.docx").transcript, "決定事項: 試作は3月");
    // Each sheet, slide or page starts with a form feed and a heading naming its place. Cells of a
    // row are joined with " | ".
    EXPECT_EQ(docs.at("見積 2027.xlsx").transcript, "\f【シート「見積」】\n東和精機 | 1200000");
    EXPECT_EQ(docs.at("計画.pptx").transcript, "\f【スライド 1】\nルミナス計画");
    EXPECT_EQ(docs.at("規則.pdf").category, "PDF");
    EXPECT_TRUE(docs.at("規則.pdf").transcript->starts_with("\f【1ページ】\n第1条"));
    EXPECT_EQ(docs.at("メモへのリンク.md").transcript, "# メモ");
    // 秘密 occurs in both the encrypted document and the file outside the folder, so this one search
    // covers leaks from either.
    for (const auto& [name, record] : docs) EXPECT_EQ(record.transcript->find("秘密"), std::string::npos) << name;

    // Unchanged, the good files are not read again; the bad ones are tried and reported again.
    const auto again = h.sync_knowledge_report(office.string());
    // The six indexed files are skipped by their unchanged time. The seven that failed have no
    // record to compare with, so each is processed again.
    EXPECT_EQ(again.processed, static_cast<int>(expected.size()));
    EXPECT_EQ(again.failed.size(), expected.size());
    EXPECT_EQ(again.change, 0);
    EXPECT_EQ(documents().at("議事録.docx").id, docs.at("議事録.docx").id);

    // A document that turns bad keeps what was indexed of it.
    test::write_file(office / "議事録.docx", "now something else");
    // The newer time is what makes the scanner open the file again; only then can it find that the
    // content is no longer a document.
    touch_later(office / "議事録.docx");
    const auto turned = h.sync_knowledge_report(office.string());
    // The seven earlier failures plus 議事録.docx, which now fails while its record keeps the old
    // text.
    EXPECT_EQ(turned.failed.size(), expected.size() + 1);
    EXPECT_EQ(documents().at("議事録.docx").transcript, "決定事項: 試作は3月");
    EXPECT_TRUE(log.has("Its previous record is kept."));
}
