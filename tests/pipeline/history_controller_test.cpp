/*
 * Checks what the history controller writes to disk and to the store, with a real database in a
 * temporary folder. Tests on the shared fixture add a meeting, call an export or an edit on the
 * controller, and compare the returned message, the file on disk or the record read back from the
 * history. An export answers with a success flag and a Japanese message, so failures are compared
 * as plain values. Two tests build their own history and controller: the one on project names, and
 * the one that reopens a database after its search index was put into an older layout.
 */
#include "pipeline/history_controller.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "core/text.h"
#include "pipeline/transcription_service.h"
#include "speech/transcript_writer.h"
#include "store/history_manager.h"
#include "support/previous_index_layout.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace kesmira::pipeline;
namespace fs = std::filesystem;

namespace {

// The member order matters: the folder exists before the database is opened in it, and the
// controller goes before the history it refers to, which in turn goes before the folder.
class Exports : public ::testing::Test {
protected:
    // Stores a meeting in project 営業 and then overwrites its timestamp, because the expected file
    // names contain the date: 2026-03-04 becomes 20260304. The transcript is the same two lines
    // whatever segments are passed, so a test can tell which of the two an export used.
    std::int64_t add(const std::string& title, std::optional<std::vector<Segment>> segments, const std::string& audio = "") {
        store::NewMeeting meeting;
        meeting.title = title;
        meeting.transcript = "一行目\n二行目";
        meeting.project_name = "営業";
        meeting.category = "定例";
        meeting.audio_path = audio;
        meeting.transcript_segments = std::move(segments);
        const auto id = history.add_meeting(meeting);
        // A fixed time of day, as the store writes it (UTC).
        history.update_meeting(id, {{"timestamp", std::string("2026-03-04 14:00:00")}});
        return id;
    }
    // The error code keeps a missing folder from throwing: the loop then has nothing to visit and
    // the result is empty. The names are sorted because a directory is listed in no particular
    // order.
    std::vector<std::string> files_in(const fs::path& folder) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempDir dir;
    test::LogCapture log;
    store::HistoryManager history{(dir / "history.db").string()};
    HistoryController controller{history};
    // Nothing here creates this folder, so the first export into it has to.
    fs::path out = dir / "out";
};

}  // namespace

TEST_F(Exports, KnowledgeFileHasTheHeaderTheScannerReadsAndNeverReplacesAFile) {
    // The slash and the colon cannot stay in a file name and become underscores, while the space
    // after the colon is kept. The header and the heading inside the file still carry the title as
    // it was given.
    const auto id = add("週次/進捗: 確認", std::nullopt);
    auto [ok, message] = controller.export_meeting_as_md(id, out);
    ASSERT_TRUE(ok) << message;
    const std::string name = "Knowledge_20260304_週次_進捗_ 確認.md";
    EXPECT_EQ(message, "ナレッジを書き出しました: " + name);
    // The whole file is compared, so a change to a blank line or to the order of the header fields
    // fails here. Without minutes the section holds the placeholder (未生成).
    EXPECT_EQ(test::read_file(out / name),
              "---\ntitle: \"週次/進捗: 確認\"\nproject: \"営業\"\ncategory: \"定例\"\ndate: \"2026-03-04 14:00:00\"\n"
              "source: \"Kesmira Export\"\n---\n\n# 週次/進捗: 確認\n\n## 議事録 / 要約\n(未生成)\n\n---\n\n"
              "## 文字起こし全文\n<details>\n<summary>クリックして展開</summary>\n\n一行目\n二行目\n\n</details>");

    // Again: a new file beside the first, which stays as it was.
    history.update_minutes(id, "# 議事録\n- 決定");
    std::tie(ok, message) = controller.export_meeting_as_md(id, out);
    EXPECT_TRUE(ok);
    EXPECT_EQ(message, "ナレッジを書き出しました: Knowledge_20260304_週次_進捗_ 確認 (2).md");
    // The minutes were changed between the two exports, so the files can be told apart: the
    // numbered one holds the new minutes, and the first must still hold the placeholder.
    EXPECT_NE(test::read_file(out / "Knowledge_20260304_週次_進捗_ 確認 (2).md").find("## 議事録 / 要約\n# 議事録\n- 決定\n"),
              std::string::npos);
    EXPECT_NE(test::read_file(out / name).find("(未生成)"), std::string::npos);

    EXPECT_EQ(controller.export_meeting_as_md(9999, out), ExportResult(false, "データが見つかりません。"));
}

TEST_F(Exports, SpeakerTranscriptNumbersSpeakersFromOneWithOneDecimal) {
    // Speaker 0 is written as 話者 1 and speaker 1 as 話者 2. The start 12.34 is shortened to 12.3,
    // and a segment without a speaker gets its time but no label.
    const auto id = add("定例", std::vector<Segment>{{0.0, 2.0, "おはようございます。", 0},
                                                     {12.34, 15.0, "始めましょう。", 1},
                                                     {20.0, 21.0, "ラベルなし", std::nullopt}});
    const auto [ok, message] = controller.export_transcript_with_speakers(id, out);
    ASSERT_TRUE(ok) << message;
    EXPECT_EQ(message, "話者付き文字起こしを書き出しました: Transcript_20260304_定例_with_speakers.txt");
    EXPECT_EQ(test::read_file(out / "Transcript_20260304_定例_with_speakers.txt"),
              "# 定例\nDate: 2026-03-04 14:00:00\nSource: Kesmira Export\n\n---\n\n## 文字起こし (話者ラベル付き)\n\n"
              "[0.0s] 話者 1: おはようございます。\n[12.3s] 話者 2: 始めましょう。\n[20.0s] ラベルなし");

    // No segment list and an empty one are refused with the same message. The check after the loop
    // holds whether the folder was never made or was left empty.
    for (auto segments : {std::optional<std::vector<Segment>>{}, std::optional<std::vector<Segment>>{std::vector<Segment>{}}}) {
        const auto empty = add("空", segments);
        EXPECT_EQ(controller.export_transcript_with_speakers(empty, dir / "empty"),
                  ExportResult(false, "セグメントデータがありません。"));
    }
    EXPECT_TRUE(files_in(dir / "empty").empty());
}

TEST_F(Exports, RecordingCopyIsNamedAfterTheTimestampAndKeepsItsFormat) {
    // A meeting without a recording and one whose recording is gone from the disk answer with
    // different messages, so the user can tell the two apart.
    EXPECT_EQ(controller.export_audio(add("録音なし", std::nullopt), out), ExportResult(false, "音声ファイルが見つかりません。"));
    EXPECT_EQ(controller.export_audio(add("消えた", std::nullopt, (dir / "gone.mp3").string()), out),
              ExportResult(false, "音声ファイルがディスク上に見つかりません。"));

    test::write_file(dir / "rec.mp3", "ID3 mp3 bytes");
    const auto id = add("録音", std::nullopt, (dir / "rec.mp3").string());
    // The name comes from the timestamp alone, not from the title: the space turns into an
    // underscore and the colons into hyphens. The ending is taken from the source file, and the
    // made-up content shows that the bytes are copied without being decoded.
    auto [ok, message] = controller.export_audio(id, out);
    EXPECT_TRUE(ok);
    EXPECT_EQ(message, "保存しました: " + (out / "export_2026-03-04_14-00-00.mp3").string());
    EXPECT_EQ(test::read_file(out / "export_2026-03-04_14-00-00.mp3"), "ID3 mp3 bytes");

    test::write_file(dir / "talk.wav", "RIFF");
    const auto wav = add("ファイル", std::nullopt, (dir / "talk.wav").string());
    std::tie(ok, message) = controller.export_audio(wav, out);
    EXPECT_EQ(message, "保存しました: " + (out / "export_2026-03-04_14-00-00.wav").string());
}

TEST_F(Exports, EditsAnswerFalseInsteadOfThrowing) {
    const auto id = add("会議", std::nullopt);
    EXPECT_TRUE(controller.update_meeting(id, {{"title", std::string("新しい題")}}));
    EXPECT_EQ(controller.get_meeting_details(id)->meeting.title, "新しい題");
    // An unknown column comes back as false and leaves a line in the log; the exception must not
    // reach the caller.
    EXPECT_FALSE(controller.update_meeting(id, {{"no_such_column", std::string("x")}}));
    EXPECT_TRUE(log.has("Failed to update meeting"));
    EXPECT_FALSE(controller.get_meeting_details(9999));
    EXPECT_EQ(controller.get_filtered_meetings("営業").size(), 1u);
    EXPECT_TRUE(controller.get_filtered_meetings("経理").empty());
    EXPECT_TRUE(controller.delete_meeting(id));
    EXPECT_FALSE(controller.get_meeting_details(id));
}

TEST_F(Exports, FrontMatterIsYamlAndComesBackThroughTheKnowledgeFolder) {
    // Each title would break a header that was written without quoting or escaping: quotes, a
    // comment sign, backslashes, line breaks, a list dash, control characters with U+0085 among
    // them, and characters that have a meaning at the start of a YAML value.
    const std::string titles[] = {
        "He said \"ship it\": done",
        "key: value # not a comment",
        "back\\slash and 'single'",
        "two\nlines\tand a tab",
        "- looks like a list",
        "\x1b[31mred\x07 and \xc2\x85next line",
        "@at `tick` {brace} [bracket] &anchor *alias !tag %percent |pipe >fold",
    };
    for (const auto& title : titles) {
        const auto id = add(title, std::nullopt);
        // One folder per title, so that exactly one file is expected in it and the scan below
        // picks up no file of an earlier title.
        const fs::path folder = dir / ("knowledge-" + std::to_string(id));
        const auto [ok, message] = controller.export_meeting_as_md(id, folder);
        ASSERT_TRUE(ok) << message;
        const auto files = files_in(folder);
        ASSERT_EQ(files.size(), 1u);
        const std::string text = test::read_file(folder / files[0]);
        // The opening "---" and its line break take 4 bytes, so both the search and the YAML text
        // start at 4. The body has a "---" line of its own further down; the first match is the
        // end of the header.
        const auto header_end = text.find("\n---\n", 4);
        ASSERT_NE(header_end, std::string::npos);
        const YAML::Node header = YAML::Load(text.substr(4, header_end - 4));
        EXPECT_EQ(header["title"].as<std::string>(), title);
        EXPECT_EQ(header["project"].as<std::string>(), "営業");
        EXPECT_EQ(header["date"].as<std::string>(), "2026-03-04 14:00:00");

        // The scanner reads the same header back.
        history.sync_knowledge(folder.string());
        bool found = false;
        // The history also holds the exported meetings themselves and the documents of earlier
        // rounds, so the scanned one is picked by its type and folder.
        for (const auto& r : history.get_all_meetings()) {
            if (r.source_type != "document" || fs::path(r.file_path.value_or("")).parent_path() != folder) continue;
            found = true;
            EXPECT_EQ(r.title, std::string(strip(title))) << files[0];
            EXPECT_EQ(r.project_name, "営業");
        }
        // Without this the loop above would pass when the scan had stored nothing.
        EXPECT_TRUE(found) << title;
    }
}

TEST_F(Exports, LongJapaneseTitlesStillMakeFileNames) {
    std::string title;
    for (int i = 0; i < 120; ++i) title += "議";  // 360 bytes
    const auto id = add(title, std::vector<Segment>{{0.0, 1.0, "はい", 0}});
    for (int copy = 1; copy <= 2; ++copy) {  // the second copy gets a number on top
        const auto md = controller.export_meeting_as_md(id, out);
        ASSERT_TRUE(md.first) << md.second;
        const auto speakers = controller.export_transcript_with_speakers(id, out);
        ASSERT_TRUE(speakers.first) << speakers.second;
    }
    const auto files = files_in(out);
    ASSERT_EQ(files.size(), 4u);
    for (const auto& name : files) {
        // Common Linux file systems take at most 255 bytes per name, and the title alone has 360.
        // The date, the ending and the number of a second copy have to fit as well.
        EXPECT_LE(name.size(), 255u) << name;
        // A cut through the middle of a three-byte character would leave invalid bytes; dropping
        // them would change the name and fail the comparison.
        EXPECT_EQ(drop_invalid_utf8(name), name);  // cut between characters
        EXPECT_NE(name.find("議議議"), std::string::npos);
    }
}

TEST(ProjectNames, OneNameHoweverItIsGiven) {
    // A slash becomes an underscore, two dots together become a single one, and a name with
    // nothing usable left falls back to その他.
    struct Case {
        std::string given, stored;
    } cases[] = {
        {"営業/定例", "営業_定例"}, {"a..b", "a_b"}, {" . ", "その他"}, {"", "その他"}, {"Alpha", "Alpha"},
    };
    test::TempDir dir;
    store::HistoryManager history{(dir / "history.db").string()};
    HistoryController controller{history};
    for (const auto& c : cases) {
        EXPECT_EQ(clean_project_name(c.given), c.stored) << c.given;
        const auto id = history.add_meeting({.title = "t", .transcript = "x", .project_name = "old"});
        // The meeting starts in another project, so the value read back can only come from this
        // update.
        ASSERT_TRUE(controller.update_meeting(id, {{"project_name", c.given}}));
        EXPECT_EQ(history.get_meeting(id)->project_name, c.stored) << c.given;
    }
    // Renaming a project follows the same rule.
    const auto id = history.add_meeting({.title = "t", .transcript = "x", .project_name = "旧"});
    ASSERT_TRUE(controller.reassign_project("旧", "新/案件"));
    EXPECT_EQ(history.get_meeting(id)->project_name, "新_案件");

    // Names are capped in bytes, between characters.
    std::string long_name;
    for (int i = 0; i < 100; ++i) long_name += "営";
    const auto cleaned = clean_project_name(long_name);
    EXPECT_LE(cleaned.size(), MAX_NAME_PART_BYTES);
    // Each of these characters takes 3 bytes, so a length that is not a multiple of 3 means that
    // one was cut apart.
    EXPECT_EQ(cleaned.size() % 3, 0u);
}

// Neighbouring segments of one speaker are joined into one line. Latin words get a space between
// them, Japanese sentences do not, and neither does はい followed by OK. The rename covers speaker 0
// alone, so the other keeps a number.
TEST_F(Exports, SpeakerTurnsKeepTheSpacesTheirLanguageNeeds) {
    struct Case {
        std::vector<Segment> segments;
        std::string turns;
    } cases[] = {
        {{{0.0, 1.0, "w35738", 0}, {1.0, 2.0, "w19601", 0}, {2.0, 3.0, "w1 w2", 1}, {3.0, 4.0, "w3", 1}},
         "Ito: w35738 w19601\n話者 2: w1 w2 w3"},
        {{{0.0, 1.0, "おはようございます。", 0},
          {1.0, 2.0, "始めましょう。", 0},
          {2.0, 3.0, "はい", 1},
          {3.0, 4.0, "OK", 1}},
         "Ito: おはようございます。始めましょう。\n話者 2: はいOK"},
    };
    for (const auto& c : cases) {
        const auto id = add("spaces", c.segments);
        ASSERT_TRUE(controller.rename_speakers(id, {{0, "Ito"}}));
        const auto meeting = *history.get_meeting(id);
        EXPECT_EQ(speaker_turn_text(meeting), c.turns);
        EXPECT_NE(knowledge_markdown(meeting).find("\n" + c.turns + "\n"), std::string::npos) << c.turns;
    }
}

TEST_F(Exports, NamedSpeakersReachEveryTextExport) {
    const auto id = add("定例", std::vector<Segment>{{0.0, 2.0, "おはようございます。", 0},
                                                     {2.5, 4.0, "始めましょう。", 1},
                                                     {4.0, 5.0, "はい。", 1}});
    ASSERT_TRUE(controller.rename_speakers(id, {{0, "田中"}}));
    const auto meeting = *history.get_meeting(id);
    // The header before the first time mark is skipped, so the comparison covers the spoken lines
    // alone. Here the last two segments stay separate, while the turn text below joins them
    // because both belong to speaker 1.
    EXPECT_EQ(transcript_with_speakers(meeting).substr(transcript_with_speakers(meeting).find("[0.0s]")),
              "[0.0s] 田中: おはようございます。\n[2.5s] 話者 2: 始めましょう。\n[4.0s] 話者 2: はい。");
    EXPECT_EQ(speaker_turn_text(meeting), "田中: おはようございます。\n話者 2: 始めましょう。はい。");
    EXPECT_NE(knowledge_markdown(meeting).find("\n田中: おはようございます。\n話者 2: 始めましょう。はい。\n"), std::string::npos);

    // The subtitle writers take a transcription result, so one is put together from the stored
    // segments and the names, which the record keeps as JSON.
    speech::TranscriptionResult result;
    result.segments = *meeting.segments;
    result.speaker_names = speaker_names_from_json(meeting.speaker_names);
    const std::vector<std::pair<speech::TranscriptFormat, std::string>> formats = {
        {speech::TranscriptFormat::Srt, "田中: おはようございます。"},
        {speech::TranscriptFormat::Vtt, "<v 田中>おはようございます。"},
        {speech::TranscriptFormat::Json, "\"speaker_name\": \"田中\""},
    };
    for (const auto& [format, expected] : formats) {
        EXPECT_NE(speech::write_transcript(result, format).find(expected), std::string::npos) << expected;
    }

    // Forgetting the names brings the numbers back, and the knowledge file keeps the plain text.
    ASSERT_TRUE(controller.rename_speakers(id, {}));
    const auto plain = *history.get_meeting(id);
    EXPECT_FALSE(plain.speaker_names.has_value());
    EXPECT_NE(transcript_with_speakers(plain).find("[0.0s] 話者 1: "), std::string::npos);
    // The fixture's transcript differs from the words in the segments, which proves that without
    // names the file falls back to the stored transcript.
    EXPECT_NE(knowledge_markdown(plain).find("\n一行目\n二行目\n"), std::string::npos);
}

TEST(IndexRebuild, TheControllerRebuildsAnOlderIndexInTheBackgroundAndReportsItsProgress) {
    test::TempDir dir;
    const auto db_path = dir / "history.db";
    {
        // The inner block closes this manager before the index in its file is changed. The next
        // manager opens the file afterwards and so meets the older layout.
        store::HistoryManager previous(db_path.string());
        for (int i = 0; i < 20; ++i)
            previous.add_meeting({.title = "定例 " + std::to_string(i), .transcript = "取り扱いの説明"});
    }
    test::make_previous_index_layout(db_path);
    store::HistoryManager history(db_path.string());
    pipeline::HistoryController controller(history);

    controller.start_index_rebuild();
    ASSERT_TRUE(test::wait_until([&] { return controller.index_rebuild_state().finished; }, std::chrono::seconds(60)));
    const auto state = controller.index_rebuild_state();
    EXPECT_EQ(state.done, 20);
    EXPECT_EQ(state.total, 20);
    EXPECT_TRUE(state.error.empty());
    // The query leaves out the kana that the transcript has in 取り扱い, so a plain substring search
    // would find none of the 20 meetings.
    EXPECT_EQ(controller.search_meetings("取扱").size(), 20u);
}
