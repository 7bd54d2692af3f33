/*
 * Drives the meeting history screen and its detail dialog as a user would: seed the store, open
 * the screen, act on widgets found by object name, then compare widgets, store and files. Results
 * arrive asynchronously, so a check that follows a click mostly waits with eventually(), while a
 * plain EXPECT right after an action claims that the effect is immediate. HistoryScreen supplies
 * the seeding and lookup steps on top of the window fixture. For playback, a synthetic recording
 * encodes its own position as pitch, and a recorder on the speakers' monitor turns what was heard
 * back into file positions.
 */
#include "ui/history_view.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QMediaPlayer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "llm/minutes_service.h"
#include "pipeline/history_controller.h"
#include "platform/audio_input.h"
#include "support/media_fixtures.h"
#include "support/previous_index_layout.h"
#include "support/test_support.h"
#include "ui/main_window.h"
#include "ui/markdown_view.h"
#include "ui/meeting_detail_dialog.h"
#include "window_fixture.h"

using namespace kesmira;
using namespace kesmira::ui;
using test::eventually;
namespace fs = std::filesystem;

namespace {

// The local time zone for one test.
class TimeZone {
public:
    // getenv returns a pointer into the environment, which setenv may overwrite, so the old value
    // is copied first. tzset makes the C library reread TZ. The setting is process-wide, so the
    // object must be created before the times under test are formatted.
    explicit TimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Puts back the previous state, telling a variable that was absent (removed again) from one
    // that had a value, so that later tests in the same process see the zone they started with.
    ~TimeZone() {
        if (previous_) {
            setenv("TZ", previous_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Empty when TZ was not set at construction.
    std::optional<std::string> previous_;
};

// Tests seed with add() before open(), because settle() waits for refreshes already started and
// does not start one. Cards are looked up afresh after a change instead of being kept across
// refreshes.
class HistoryScreen : public test::WindowTest {
protected:
    // Adds a meeting whose time is the given UTC text and returns its id. The transcript is the
    // same for all the meetings added here: it mentions 予算, which the search test relies on, and
    // it is short enough for the minutes service to refuse it. Segments, when given, are stored
    // beside that transcript and do not replace it.
    std::int64_t add(const std::string& title, const std::string& project, const std::string& utc,
                     std::optional<std::vector<Segment>> segments = std::nullopt, const std::string& audio = "") {
        store::NewMeeting meeting;
        meeting.title = title;
        meeting.transcript = "来期の予算について確認します。広告費を一割増やす要望があります。";
        meeting.project_name = project;
        meeting.category = "定例会議";
        meeting.audio_path = audio;
        meeting.transcript_segments = std::move(segments);
        const auto id = history.add_meeting(meeting);
        // The timestamp is set by a second call, since it is addressed by the id that add_meeting
        // has just returned.
        history.update_meeting(id, {{"timestamp", utc}});
        return id;
    }
    // Starts the program, switches to the history screen and returns once its first list is shown.
    // Anything changed in the store afterwards appears only after another refresh.
    HistoryView* open() {
        auto& desktop = start();
        desktop.main_window()->navigate(2);
        auto* view = desktop.history_view();
        EXPECT_EQ(desktop.main_window()->current_screen(), view);
        settle(view);
        return view;
    }
    // Waits until every refresh started has been shown.
    static void settle(HistoryView* view) {
        // Requiring at least one started refresh matters: before the first one both counters are 0
        // and would compare equal. A failed ASSERT leaves only this helper, so the calling test
        // goes on.
        ASSERT_TRUE(eventually(
            [&] { return view->refreshes_started() > 0 && view->refreshes_shown() == view->refreshes_started(); }));
    }
    // Reads the titles from the card labels in the order findChildren walks the widget tree; tests
    // that compare the whole vector take this as the order on screen.
    static std::vector<std::string> titles(HistoryView* view) {
        std::vector<std::string> found;
        for (auto* label : view->list()->findChildren<QLabel*>("cardTitle"))
            found.push_back(label->text().toStdString());
        return found;
    }
    // Finds a card by its meetingId property. Null means the meeting is not in the list at
    // present, which tests also use to wait for a card to disappear.
    static QWidget* card(HistoryView* view, std::int64_t id) {
        for (auto* widget : view->list()->findChildren<QWidget*>("meetingCard")) {
            if (widget->property("meetingId").toLongLong() == id) return widget;
        }
        return nullptr;
    }
    // Uses EXPECT with an explicit return because fatal assertions need a void function. The
    // result is null when the card is missing and may be null when the wait times out, so callers
    // assert on it. Visibility is awaited as well as existence, since a dialog closed earlier can
    // still be returned while hidden.
    MeetingDetailDialog* open_details(HistoryView* view, std::int64_t id) {
        QWidget* c = card(view, id);
        EXPECT_NE(c, nullptr);
        if (c == nullptr) return nullptr;
        c->findChild<QPushButton*>("cardDetails")->click();
        EXPECT_TRUE(eventually([&] { return view->detail_dialog() != nullptr && view->detail_dialog()->isVisible(); }));
        return view->detail_dialog();
    }
};

// Fields are start, end, text and speaker index. Indexes count from 0 while labels count from 1,
// so index 1 is shown as 話者 2. The two middle segments share a speaker, which lets tests see how
// neighbouring sentences are joined.
std::vector<Segment> two_speakers() {
    return {{0.0, 6.2, "それでは定例会議を始めます。", 0},
            {6.2, 13.8, "営業部から要望が出ています。", 1},
            {13.8, 21.0, "見積もりは来週出します。", 1},
            {21.0, 27.5, "承知しました。", 0}};
}

}  // namespace

// The zone is fixed before the window exists, so that the expected local time does not depend on
// the machine. The older meeting is added first, which makes the newest-first check differ from
// insertion order.
TEST_F(HistoryScreen, CardsShowLocalTimeSavingsAndTheirActions) {
    TimeZone tokyo("Asia/Tokyo");
    test::write_file(dir / "rec.mp3", "ID3");
    const auto with_audio = add("週次定例", "営業", "2026-03-04 01:00:00", std::nullopt, (dir / "rec.mp3").string());
    add("開発レビュー", "開発", "2026-03-05 02:30:00");
    history.update_minutes(with_audio, "# 議事録");
    auto* view = open();

    EXPECT_EQ(titles(view), (std::vector<std::string>{"開発レビュー", "週次定例"}));  // newest first
    QWidget* first = card(view, with_audio);
    ASSERT_NE(first, nullptr);
    // Stored 01:00 UTC is 10:00 in Japan.
    EXPECT_EQ(first->findChild<QLabel*>("cardDate")->text().toStdString(), "日時: 2026-03-04 10:00:00");
    EXPECT_EQ(first->findChild<QLabel*>("projectChip")->text().toStdString(), "営業");
    EXPECT_NE(first->findChild<QPushButton*>("cardExportAudio"), nullptr);
    // with_audio + 1 is the second meeting, relying on the store handing out consecutive ids in a
    // fresh database. It has no recording, so its card has no audio export.
    EXPECT_EQ(card(view, with_audio + 1)->findChild<QPushButton*>("cardExportAudio"), nullptr);

    // The expected texts are built from the store's own figures, so this checks that the labels
    // show the right numbers; the formats themselves are pinned in HistoryFormats.
    const auto roi = history.get_roi_metrics();
    EXPECT_EQ(view->hours_label()->text(), format_hours(roi.time_saved_hours));
    EXPECT_EQ(view->cost_label()->text(), format_yen(roi.cost_avoided_jpy));
}

// The yen values straddle the grouping points: 999 has no comma, 1234 has one and 1234567 has two.
// Hours keep one decimal and are not grouped, so 1234.5 stays 1234.5時間.
TEST(HistoryFormats, SavingsFiguresAndSpeakerColours) {
    const std::vector<std::pair<std::int64_t, std::string>> yen = {
        {0, "¥0"}, {999, "¥999"}, {1234, "¥1,234"}, {15000, "¥15,000"}, {1234567, "¥1,234,567"}};
    for (const auto& [value, text] : yen) EXPECT_EQ(format_yen(value).toStdString(), text);
    EXPECT_EQ(format_hours(5.0).toStdString(), "5.0時間");
    EXPECT_EQ(format_hours(1234.5).toStdString(), "1234.5時間");
    EXPECT_STREQ(speaker_color(7), "#FFD54F");
    EXPECT_STREQ(speaker_color(8), "#4FC3F7");
}

// Counts refreshes relative to a baseline, because opening the screen has already caused some.
// Four quick edits must add one refresh, and Return must add exactly one more.
TEST_F(HistoryScreen, SearchWaitsForTypingToPauseEnterSearchesAtOnceAndAFailedSearchSaysSo) {
    add("予算会議", "営業", "2026-03-04 01:00:00");
    add("採用面談", "人事", "2026-03-05 01:00:00");
    auto* view = open();
    const int before = view->refreshes_started();
    // The four texts are set back to back without running the event loop, so no timer can fire
    // between them; the count checked next is therefore still the baseline.
    for (const char* text : {"予", "予算", "予算会", "予算会議"})
        view->search_field()->setText(QString::fromUtf8(text));
    EXPECT_EQ(view->refreshes_started(), before);  // nothing until the typing pauses
    // Waiting runs the event loop and lets the pause elapse. An extra refresh that came later
    // would make the before + 2 check below fail.
    ASSERT_TRUE(eventually([&] { return view->refreshes_started() == before + 1; }));
    // Both meetings speak of the budget; the one whose title says it comes first.
    ASSERT_TRUE(eventually([&] { return !titles(view).empty() && titles(view)[0] == "予算会議"; }));

    view->search_field()->setText(QStringLiteral("採用"));
    // The edit just made has started a new pause; Return must search without waiting for it. The
    // count is compared with no event processing in between, so the refresh has to start inside
    // the key handler.
    QTest::keyClick(view->search_field(), Qt::Key_Return);
    EXPECT_EQ(view->refreshes_started(), before + 2);  // at once
    ASSERT_TRUE(eventually([&] { return titles(view) == std::vector<std::string>{"採用面談"}; }));
    // Return refreshed at once: the typed text's refresh no longer waits to run again.
    EXPECT_FALSE(view->search_pending());
    // Checked again after the wait above has run the event loop: a leftover delayed search would
    // have pushed the count to before + 3.
    EXPECT_EQ(view->refreshes_started(), before + 2);

    // A text with nothing to look for: a message instead of an empty list.
    view->search_field()->setText(QStringLiteral("!!"));
    QTest::keyClick(view->search_field(), Qt::Key_Return);
    ASSERT_TRUE(eventually([&] { return view->list()->findChild<QLabel*>("historyError") != nullptr; }));
    EXPECT_TRUE(
        view->list()->findChild<QLabel*>("historyError")->text().startsWith(QStringLiteral("検索できませんでした: ")));
    // The error takes the place of the cards, so results of the previous search do not stay beside
    // it.
    EXPECT_TRUE(titles(view).empty());
}

// Both titles contain 定例, so the search text alone would keep both cards and only the project
// filter can reduce the list to one. Clearing the filter must bring back two cards while the text
// stays.
TEST_F(HistoryScreen, ProjectFilterAndItsClearButtonKeepTheSearchText) {
    add("営業定例", "営業", "2026-03-04 01:00:00");
    add("開発定例", "開発", "2026-03-05 01:00:00");
    auto* view = open();
    // The filter's entries arrive after the screen opens, one for each of the two projects;
    // choosing a value before that would find nothing to select.
    ASSERT_TRUE(eventually([&] { return view->project_filter()->count() == 2; }));
    // isVisibleTo asks whether the button would show if the view did, so the answer does not
    // depend on the state of the window around it.
    EXPECT_FALSE(view->clear_filter_button()->isVisibleTo(view));
    view->search_field()->setText(QStringLiteral("定例"));
    set_combo_value(view->project_filter(), "営業");
    ASSERT_TRUE(eventually([&] { return titles(view) == std::vector<std::string>{"営業定例"}; }));
    EXPECT_TRUE(view->clear_filter_button()->isVisibleTo(view));

    view->clear_filter_button()->click();
    EXPECT_FALSE(view->clear_filter_button()->isVisibleTo(view));
    // Index -1 is a combo box with nothing selected, which is how this filter stands for no
    // project restriction.
    EXPECT_EQ(view->project_filter()->currentIndex(), -1);
    EXPECT_EQ(view->search_field()->text().toStdString(), "定例");
    ASSERT_TRUE(eventually([&] { return titles(view).size() == 2; }));
}

// One test covers both outcomes of the folder picker. The cancelled pick comes first, while the
// message is still empty and the out folder does not exist, so that any trace it left would be
// visible.
TEST_F(HistoryScreen, ExportsGoToThePickedFolderAndACancelledPickDoesNothing) {
    const auto id = add("定例", "営業", "2026-03-04 01:00:00", two_speakers());
    auto* view = open();
    QWidget* c = card(view, id);
    ASSERT_NE(c, nullptr);

    c->findChild<QPushButton*>("cardExportMarkdown")->click();
    // A null string is the picker's answer when the user cancels.
    answer_folder(QString());
    // Without delivering the queued answer, the checks below would pass merely because nothing had
    // been handled yet.
    QCoreApplication::sendPostedEvents();  // the answer reaches the screen through its queue
    EXPECT_EQ(view->exports_started(), 0);
    EXPECT_EQ(snack(view), "");
    EXPECT_FALSE(fs::exists(dir / "out"));

    fs::create_directories(dir / "out");
    c->findChild<QPushButton*>("cardExportSpeakers")->click();
    answer_folder(QString::fromStdString((dir / "out").string()));
    // Waiting for a non-empty message works because the cancelled pick was shown to leave it
    // empty.
    ASSERT_TRUE(eventually([&] { return !snack(view).empty(); }));
    EXPECT_EQ(snack(view), "話者付き文字起こしを書き出しました: Transcript_20260304_定例_with_speakers.txt");
    // The line comes from the second segment of two_speakers(): start 6.2 and speaker index 1,
    // printed as 話者 2.
    EXPECT_NE(test::read_file(dir / "out" / "Transcript_20260304_定例_with_speakers.txt").find("[6.2s] 話者 2: "),
              std::string::npos);
}

// Deletes in two passes, first cancelling and then confirming, with a second meeting that must
// survive both.
TEST_F(HistoryScreen, DeleteAsksFirstAndRemovesTheCard) {
    const auto keep = add("残す会議", "営業", "2026-03-04 01:00:00");
    const auto gone = add("消す会議", "営業", "2026-03-05 01:00:00");
    auto* view = open();
    card(view, gone)->findChild<QToolButton*>("cardDelete")->click();
    QDialog* confirm = nullptr;
    // The lambda assigns the dialog to confirm as well as testing it, so the pointer is ready once
    // the wait succeeds.
    ASSERT_TRUE(eventually([&] { return (confirm = view->findChild<QDialog*>("deleteDialog")) != nullptr; }));
    EXPECT_EQ(confirm->findChild<QLabel*>("deleteText")->text().toStdString(),
              "「消す会議」を削除してもよろしいですか?\nこの操作は取り消せません。");
    confirm->findChild<QPushButton*>("deleteCancel")->click();
    // Cancel must leave the row in the store; a deletion made before the answer would show here.
    EXPECT_TRUE(history.get_meeting(gone).has_value());

    card(view, gone)->findChild<QToolButton*>("cardDelete")->click();
    // This time the dialog must also be visible, so that a hidden one left from the cancelled pass
    // is not taken for the new one.
    ASSERT_TRUE(eventually(
        [&] { return (confirm = view->findChild<QDialog*>("deleteDialog")) != nullptr && confirm->isVisible(); }));
    confirm->findChild<QPushButton*>("deleteConfirm")->click();
    ASSERT_TRUE(eventually([&] { return snack(view) == "「消す会議」を削除しました"; }));
    EXPECT_FALSE(history.get_meeting(gone).has_value());
    // The store changes before the list does, so the card's disappearance is awaited separately.
    // Requiring the other card rules out a list that is merely empty for a moment.
    ASSERT_TRUE(eventually([&] { return card(view, gone) == nullptr && card(view, keep) != nullptr; }));
}

// Three kinds of recording are covered: one in the records folder used by a single meeting, one
// there shared by two, and one outside it. The offer to delete the file appears for the first kind
// only; otherwise the dialog and the final message name the path where the file stays.
TEST_F(HistoryScreen, DeletingSaysWhereTheRecordingStaysAndOffersOnlyAnUnsharedCopyOfOurs) {
    const auto folder = dir / "records" / "営業";
    fs::create_directories(folder);
    const auto own = folder / "own.wav", shared = folder / "shared.wav", outside = dir / "outside.wav";
    for (const auto& file : {own, shared, outside}) test::write_file(file, "RIFF");
    const auto single = add("単独", "営業", "2026-03-01 01:00:00", std::nullopt, own.string());
    const auto first = add("共有1", "営業", "2026-03-02 01:00:00", std::nullopt, shared.string());
    add("共有2", "営業", "2026-03-03 01:00:00", std::nullopt, shared.string());
    const auto foreign = add("外部", "営業", "2026-03-04 01:00:00", std::nullopt, outside.string());
    auto* view = open();
    // Order matters: the shared recording's first meeting is deleted while 共有2 still uses the
    // file, and 共有2 is left over for the last part of the test.
    struct Case {
        std::int64_t id;
        fs::path recording;
        bool offered;  // the box to delete the recording too
        bool tick;     // ticked by the user
        // Whether the file must still exist once the meeting is gone.
        bool file_remains;
        // The exact final message. It differs in each case, so waiting for it cannot be satisfied
        // by the message of the case before.
        std::string snack;
    } cases[] = {
        {foreign, outside, false, false, true,
         "「外部」を削除しました（録音ファイルは残っています: " + outside.string() + "）"},
        {first, shared, false, false, true,
         "「共有1」を削除しました（録音ファイルは残っています: " + shared.string() + "）"},
        {single, own, true, true, false, "「単独」を削除しました（録音ファイルも削除しました）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recording.string());
        card(view, c.id)->findChild<QToolButton*>("cardDelete")->click();
        QDialog* confirm = nullptr;
        ASSERT_TRUE(eventually(
            [&] { return (confirm = view->findChild<QDialog*>("deleteDialog")) != nullptr && confirm->isVisible(); }));
        auto* note = confirm->findChild<QLabel*>("deleteRecordingNote");
        ASSERT_NE(note, nullptr);
        // Before the box is touched the dialog promises that the file stays, even when deletion is
        // offered; removing a recording takes an explicit tick.
        EXPECT_EQ(note->text().toStdString(), "録音ファイルは削除されず、次の場所に残ります:\n" + c.recording.string());
        auto* box = confirm->findChild<QCheckBox*>("deleteRecording");
        // Compares presence with expectation, so an offer that should not be there fails just as a
        // missing one does.
        ASSERT_EQ(box != nullptr, c.offered);
        if (box != nullptr && c.tick) {
            // Ticking must change the note at once, so that the text and what confirming will do
            // agree.
            box->setChecked(true);
            EXPECT_EQ(note->text().toStdString(), "録音ファイルも削除されます:\n" + c.recording.string());
        }
        confirm->findChild<QPushButton*>("deleteConfirm")->click();
        ASSERT_TRUE(eventually([&] { return snack(view) == c.snack; })) << snack(view);
        EXPECT_FALSE(history.get_meeting(c.id).has_value());
        EXPECT_EQ(fs::exists(c.recording), c.file_remains);
        // The next case looks up its card in this same list, so the refresh after the deletion has
        // to be shown first.
        ASSERT_TRUE(eventually([&] { return card(view, c.id) == nullptr; }));
    }
    // The last meeting playing the shared copy now offers it.
    const auto rest = history.get_all_meetings();
    // Four meetings were added and three deleted, which leaves 共有2.
    ASSERT_EQ(rest.size(), 1u);
    card(view, rest[0].id)->findChild<QToolButton*>("cardDelete")->click();
    QDialog* confirm = nullptr;
    ASSERT_TRUE(eventually(
        [&] { return (confirm = view->findChild<QDialog*>("deleteDialog")) != nullptr && confirm->isVisible(); }));
    EXPECT_NE(confirm->findChild<QCheckBox*>("deleteRecording"), nullptr);
    // Cancelling with the offer on display must leave the recording alone.
    confirm->findChild<QPushButton*>("deleteCancel")->click();
    EXPECT_TRUE(fs::exists(shared));
}

// Knowledge documents sit in the same history as meetings under the stored project name Knowledge
// Library. The screen shows a Japanese label for it, so label and stored name have to be mapped in
// both directions: on the card, in the filter and in the dialog.
TEST_F(HistoryScreen, DocumentsShowTheirProjectInJapaneseAndNoSpeakerExport) {
    fs::create_directories(dir / "knowledge");
    test::write_file(dir / "knowledge" / "手順書.md", "経費精算の申請は月末までに行う。");
    // Run before the screen opens, so the document is already in the first list.
    history.sync_knowledge((dir / "knowledge").string());
    const auto meeting = add("定例", "営業", "2026-03-04 01:00:00");
    auto* view = open();
    const auto documents = history.get_meetings_filtered(std::vector<std::string>{"Knowledge Library"});
    ASSERT_EQ(documents.size(), 1u);
    const auto document = documents[0].id;
    ASSERT_NE(card(view, document), nullptr);
    EXPECT_EQ(card(view, document)->findChild<QLabel*>("projectChip")->text().toStdString(), "ナレッジライブラリ");
    EXPECT_EQ(card(view, document)->findChild<QPushButton*>("cardExportSpeakers"), nullptr);
    EXPECT_NE(card(view, meeting)->findChild<QPushButton*>("cardExportSpeakers"), nullptr);
    // The filter shows the label and filters by the stored name.
    const int index = view->project_filter()->findText(QStringLiteral("ナレッジライブラリ"));
    ASSERT_GE(index, 0);
    // The combo item carries both names: its text is the label and its data the stored name.
    // Filtering by the label would match no row, as the store knows only the English name.
    EXPECT_EQ(view->project_filter()->itemData(index).toString().toStdString(), "Knowledge Library");
    EXPECT_EQ(view->project_filter()->findText(QStringLiteral("Knowledge Library")), -1);
    view->project_filter()->setCurrentIndex(index);
    ASSERT_TRUE(eventually([&] { return card(view, meeting) == nullptr && card(view, document) != nullptr; }));

    // The detail dialog shows the label and saves the stored name back.
    auto* dialog = open_details(view, document);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->project_field()->text().toStdString(), "ナレッジライブラリ");
    // Saves without editing anything. If the label were written back as it stands, the document
    // would leave its project and stop matching the filter and query that use the stored name.
    dialog->findChild<QToolButton*>("detailSave")->click();
    ASSERT_TRUE(eventually([&] { return snack(dialog) == "保存しました"; }));
    EXPECT_EQ(history.get_meeting(document)->project_name, "Knowledge Library");
    EXPECT_EQ(dialog->project_field()->text().toStdString(), "ナレッジライブラリ");
}

// Covers the dialog for a meeting with no project, recording, images or segments, so that each
// fallback is seen: the default project name, and placeholder labels in place of the timeline and
// the pictures.
TEST_F(HistoryScreen, DetailDialogSavesTrimmedMetadataCopiesAndRegeneratesMinutes) {
    TimeZone tokyo("Asia/Tokyo");
    const auto id = add("定例", "", "2026-03-04 01:00:00");
    history.update_minutes(id, "# 議事録\n\n- 決定事項");
    auto* view = open();
    auto* dialog = open_details(view, id);
    ASSERT_NE(dialog, nullptr);
    // Later tests select tabs by index: 0 for the transcript and 4 for playback.
    EXPECT_EQ(dialog->tabs()->count(), 5);
    // The meeting was added with an empty project. The dialog shows the default name, and saving
    // below writes that name to the store.
    EXPECT_EQ(dialog->project_field()->text().toStdString(), "その他");
    EXPECT_EQ(dialog->findChild<QLabel*>("detailDate")->text().toStdString(), "📅 日時: 2026-03-04 10:00:00");
    // Minutes are rendered; the copy gives their Markdown.
    EXPECT_EQ(dialog->minutes_view()->toPlainText().toStdString().find('#'), std::string::npos);
    dialog->findChild<QToolButton*>("copyMinutes")->click();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "# 議事録\n\n- 決定事項");
    EXPECT_EQ(snack(dialog), "議事録をコピーしました");
    // Without a recording there is nothing to play.
    EXPECT_NE(dialog->findChild<QLabel*>("noTimeline"), nullptr);
    EXPECT_NE(dialog->findChild<QLabel*>("noImages"), nullptr);

    dialog->title_field()->setText(QStringLiteral("  新しい題  "));
    dialog->findChild<QToolButton*>("detailSave")->click();
    // The message still reads as the copy confirmation until the save finishes, so waiting for
    // this text does wait for the save.
    ASSERT_TRUE(eventually([&] { return snack(dialog) == "保存しました"; }));
    EXPECT_EQ(history.get_meeting(id)->title, "新しい題");
    EXPECT_EQ(history.get_meeting(id)->project_name, "その他");
    // The list behind the dialog must pick up the new title without being reopened.
    ASSERT_TRUE(eventually([&] { return titles(view) == std::vector<std::string>{"新しい題"}; }));

    // Too short a transcript: the service's refusal is shown and the button comes back.
    ASSERT_TRUE(eventually([&] { return dialog->model_dropdown()->isEnabled(); }));
    dialog->regenerate();
    // Checked with no event processing in between: the button has to be disabled inside
    // regenerate() itself, so a second click cannot start another run.
    EXPECT_FALSE(dialog->regenerate_button()->isEnabled());
    EXPECT_EQ(dialog->regenerate_button()->text().toStdString(), "生成中...");
    ASSERT_TRUE(eventually([&] { return dialog->regenerate_button()->isEnabled(); }));
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with the error prefix. The rest of the text is left open.
    EXPECT_EQ(snack(dialog).rfind("エラー: ", 0), 0u) << snack(dialog);
    EXPECT_EQ(dialog->regenerate_button()->text().toStdString(), "AI議事録を再生成");
}

// Follows a name from its field to the store and then into the speaker text, the Markdown export
// and the transcript sent for minutes. One speaker keeps a name and the other has it removed, so
// named and numbered labels appear together in the later checks.
TEST_F(HistoryScreen, NamedSpeakersReachTheTextsThePlaybackRowsAndTheExports) {
    const auto id = add("定例", "営業", "2026-03-04 01:00:00", two_speakers());
    auto* view = open();
    auto* dialog = open_details(view, id);
    ASSERT_NE(dialog, nullptr);
    // Neighbouring segments of one speaker share a heading and are separated by a line break. That
    // is why four segments give three headings.
    EXPECT_EQ(dialog->speaker_field()->toPlainText().toStdString(),
              "## 話者ラベル付き文字起こし\n\n\n--- 話者 1: ---\n\nそれでは定例会議を始めます。\n\n--- 話者 2: ---\n\n"
              "営業部から要望が出ています。\n見積もりは来週出します。\n\n--- 話者 1: ---\n\n承知しました。");
    // One field per speaker, not per segment: four segments, two speakers.
    ASSERT_EQ(dialog->speaker_name_fields().size(), 2u);
    // The padding must be gone in the saved names compared below.
    dialog->speaker_name_fields().at(0)->setText(QStringLiteral("  田中  "));
    dialog->speaker_name_fields().at(1)->setText(QStringLiteral("佐藤"));
    dialog->save_names_button()->click();
    ASSERT_TRUE(eventually([&] { return snack(dialog) == "話者名を保存しました"; }));
    EXPECT_NE(dialog->speaker_field()->toPlainText().indexOf(QStringLiteral("--- 田中: ---")), -1);
    // Saved names are keyed by the zero-based speaker index, not by the number in the label.
    EXPECT_EQ(speaker_names_from_json(history.get_meeting(id)->speaker_names),
              (SpeakerNames{{0, "田中"}, {1, "佐藤"}}));

    // A name cleared goes back to the number.
    dialog->speaker_name_fields().at(1)->clear();
    dialog->save_names_button()->click();
    // Waits on the store and not on the message, because the first save already left the same text
    // there and it would match at once. Key 1 must vanish from the map; an empty name stored in
    // its place would fail the comparison.
    ASSERT_TRUE(eventually([&] {
        return speaker_names_from_json(history.get_meeting(id)->speaker_names) == SpeakerNames{{0, "田中"}};
    }));

    fs::create_directories(dir / "out");
    dialog->findChild<QToolButton*>("detailExportMarkdown")->click();
    answer_folder(QString::fromStdString((dir / "out").string()));
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / "out" / "Knowledge_20260304_定例.md"); }));
    // Index 0 has its saved name, while index 1 falls back to index + 1, hence 話者 2.
    EXPECT_NE(test::read_file(dir / "out" / "Knowledge_20260304_定例.md")
                  .find("田中: それでは定例会議を始めます。\n話者 2: 営業部"),
              std::string::npos);

    // Regenerated minutes are written from who said what, by the names given.
    ASSERT_TRUE(eventually([&] { return dialog->model_dropdown()->isEnabled(); }));
    dialog->regenerate();
    ASSERT_TRUE(eventually([&] { return dialog->regenerate_button()->isEnabled(); }));
    // The list of transcripts received is shared with the code that answers minutes requests, so
    // it is read under its mutex.
    std::lock_guard lock(minutes_mutex);
    ASSERT_EQ(minutes_transcripts.size(), 1u) << snack(dialog);
    // Here the two sentences of speaker index 1 are joined with nothing between them, unlike in
    // the speaker tab, where a line break separates them.
    EXPECT_EQ(minutes_transcripts[0],
              "田中: それでは定例会議を始めます。\n話者 2: 営業部から要望が出ています。見積もりは来週出します。\n田中: "
              "承知しました。");
}

// A recording whose every moment tells where it is: a tone rising by 100 Hz a second from 300 Hz,
// so a stretch heard at f Hz came from (f - 300) / 100 seconds into the file.
constexpr int CHIRP_RATE_HZ = 16000;
// Example: 12.5 s gives 1550 Hz. The longest file here is 30 s and ends at 3300 Hz, well under the
// 8000 Hz that a 16 kHz rate can carry.
double chirp_frequency_hz(double at_s) {
    return 300.0 + 100.0 * at_s;
}

// Builds a 16-bit mono WAV file in memory and writes it in one go. For 8 s there are 128000 frames
// and so 256000 data bytes.
void write_chirp(const fs::path& path, double duration_s) {
    const auto frames = static_cast<std::uint32_t>(duration_s * CHIRP_RATE_HZ);
    std::string bytes;
    // Appends the lowest `size` bytes of the value, least significant first, as WAV requires,
    // whatever the byte order of the host. put(36, 4) gives 24 00 00 00 in hexadecimal.
    auto put = [&bytes](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    bytes += "RIFF";
    // The RIFF size leaves out its own eight leading bytes: 36 bytes of remaining header plus two
    // per frame, so 256036 for 8 s.
    put(36 + frames * 2, 4);
    bytes += "WAVEfmt ";
    put(16, 4);
    put(1, 2);  // PCM
    put(1, 2);  // mono
    put(CHIRP_RATE_HZ, 4);
    // Bytes per second, followed by bytes per frame (2) and bits per sample (16); for mono 16-bit
    // sound the three must agree.
    put(CHIRP_RATE_HZ * 2, 4);
    put(2, 2);
    put(16, 2);
    bytes += "data";
    put(frames * 2, 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / CHIRP_RATE_HZ;
        // Using the frequency times t directly would be wrong: (300 + 100t)·t has the derivative
        // 300 + 200t, so the pitch would rise twice as fast and positions read from it would be
        // off.
        const double phase = 2.0 * M_PI * (300.0 * t + 50.0 * t * t);  // the integral of the frequency
        // The peak of 9000 fits a 16-bit sample and gives an RMS near 6364, far above the 500 that
        // runs_since takes for silence. Going through uint16 keeps the two's complement bits of
        // negative samples.
        put(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(9000.0 * std::sin(phase)))), 2);
    }
    test::write_file(path, bytes);
}

// What the test sound server's speakers play, read from their monitor on a thread of its own.
class SpeakerRecording {
public:
    // Opens the monitor at the chirp's own rate, in mono, with blocks of 320 samples (20 ms), so
    // sample counts convert directly to time. The exception comes before the thread is started,
    // which leaves nothing to join.
    SpeakerRecording() {
        const auto devices = platform::query_audio_devices();
        if (!devices.speakers_monitor) throw std::runtime_error("the sound server has no speakers' monitor");
        input_ = platform::AudioInput::open(devices.speakers_monitor->name, CHIRP_RATE_HZ, 1, CHIRP_RATE_HZ / 50,
                                            "playback check");
        reader_ = std::thread([this] {
            std::vector<std::int16_t> block;
            while (!stop_) {
                // The read waits for sound outside the lock; holding the mutex here would block
                // now() and runs_since() for the length of a block.
                input_->read(block);
                std::lock_guard lock(mutex_);
                samples_.insert(samples_.end(), block.begin(), block.end());
            }
        });
    }
    // The flag is looked at between blocks, so the join lasts until the current read returns. It
    // must finish before the members go, since the thread uses them.
    ~SpeakerRecording() {
        stop_ = true;
        reader_.join();
    }
    // A mark: what has been heard up to now.
    size_t now() const {
        // samples_ only grows, so a count taken here stays valid as an index into the whole
        // recording. A test takes it just before a click, and sound caused by the click then lies
        // at or after it.
        std::lock_guard lock(mutex_);
        return samples_.size();
    }
    // A stretch heard without a jump: where in the chirp it began and ended.
    struct Run {
        // Index into the whole recording, so subtracting a mark and dividing by the rate gives the
        // delay after a click.
        size_t first_sample = 0;
        // Counts the 20 ms steps in which the tone was heard; bridged drop-outs are not included.
        double length_s = 0.0;
        double from_s = 0.0;
        double to_s = 0.0;
    };
    // The stretches of the chirp that began after `mark` (one under 0.2 s is a jump's edge). What
    // went on playing from before the mark until a seek landed is not among them.
    std::vector<Run> runs_since(size_t mark) const {
        // Analysis starts half a second before the mark. Sound already playing is then seen to
        // begin before the mark and is dropped; starting at the mark itself would make it look
        // like a new stretch. A mark of 40000 gives 32000, and one within the first 8000 samples
        // gives 0.
        const size_t from = mark > LEAD ? mark - LEAD : 0;
        std::vector<std::int16_t> heard;
        {
            // Only the copy is made under the lock; the slower analysis then runs without holding
            // up the recording thread.
            std::lock_guard lock(mutex_);
            if (from < samples_.size())
                heard.assign(samples_.begin() + static_cast<std::ptrdiff_t>(from), samples_.end());
        }
        // 640 samples per window and 320 per step, so neighbouring windows overlap by half.
        constexpr size_t WINDOW = CHIRP_RATE_HZ / 25, STEP = WINDOW / 2;  // 40 ms windows, 20 ms apart
        constexpr double STEP_S = static_cast<double>(STEP) / CHIRP_RATE_HZ;
        std::vector<Run> runs;
        std::optional<Run> run;
        double silent_s = 0.0;  // since the run was last heard
        // Ends the current stretch, keeping it only if it is long enough and began at or after the
        // mark. Calling it with no stretch open does nothing.
        auto close = [&] {
            if (run && run->length_s >= 0.2 && run->first_sample >= mark) runs.push_back(*run);
            run.reset();
        };
        // A last window that is not yet full is left for a later call, which analyses the grown
        // recording afresh.
        for (size_t start = 0; start + WINDOW <= heard.size(); start += STEP) {
            double energy = 0.0;
            std::vector<double> crossings;  // zero crossings, interpolated between samples
            for (size_t i = start; i < start + WINDOW; ++i) {
                energy += static_cast<double>(heard[i]) * heard[i];
                if (i > start && (heard[i - 1] < 0) != (heard[i] < 0)) {
                    // Places the crossing by a straight line between the two samples: 300 followed
                    // by -100 crosses at 0.75 of the way. The signs differ, so a - b cannot be
                    // zero. Whole-sample positions would make the frequency, and so the file
                    // position, coarser.
                    const double a = heard[i - 1], b = heard[i];
                    crossings.push_back(static_cast<double>(i - 1) + a / (a - b));
                }
            }
            // Too quiet or too few crossings means no usable pitch. The chirp at its lowest, 300
            // Hz, still crosses zero about 24 times in 40 ms.
            if (std::sqrt(energy / WINDOW) < 500.0 || crossings.size() < 4) {
                // A short drop-out (a busy machine) does not end a run; a longer silence does.
                silent_s += STEP_S;
                // The stretch stays open through up to 0.3 s of silence; the counter is kept so
                // the test below can allow for the gap.
                if (silent_s > 0.3) close();
                continue;
            }
            // n crossings span n - 1 half periods. At 700 Hz, 56 crossings span 55/1400 s, so 55 /
            // 2 divided by that time gives 700 again.
            const double frequency_hz = static_cast<double>(crossings.size() - 1) / 2.0 /
                                        ((crossings.back() - crossings.front()) / CHIRP_RATE_HZ);
            // Turns pitch back into a place in the file: 700 Hz is (700 - 300) / 100 = 4.0 s.
            const double at_s = (frequency_hz - chirp_frequency_hz(0.0)) / 100.0;
            // Going on: a step of 20 ms, or less after a drop-out (the sound comes late, not lost).
            const double advance_s = run ? at_s - run->to_s : 0.0;
            // Without a gap the position may move between -0.05 s and 0.02 + 0.08 = 0.10 s; after
            // 0.2 s of silence the upper bound is 0.30 s. The slack absorbs measuring error, and a
            // larger move either way counts as a seek.
            if (run && advance_s > -0.05 && advance_s < STEP_S + silent_s + 0.08) {
                run->to_s = at_s;
                run->length_s += STEP_S;
                silent_s = 0.0;
                continue;
            }
            close();
            // `start` indexes the copy, so `from` is added to get back to an index in the whole
            // recording.
            run = Run{from + start, STEP_S, at_s, at_s};
            silent_s = 0.0;
        }
        // Sound still playing when the copy was taken has not been closed by the loop and would
        // otherwise be missing.
        close();
        return runs;
    }
    // The first stretch heard after `mark`, once half a second of the chirp has been heard
    // without a jump (so a stretch at a wrong place before the right one is the first).
    std::optional<Run> first_run_since(size_t mark, int timeout_ms = 15000) const {
        // Stays empty if the wait times out, which callers must check for.
        std::optional<Run> found;
        eventually(
            [&] {
                const auto runs = runs_since(mark);
                // none_of is also true for an empty list, so runs.front() is reached only with at
                // least one stretch. The half second may belong to a later stretch than the one
                // returned.
                if (std::none_of(runs.begin(), runs.end(), [](const Run& run) { return run.length_s >= 0.5; }))
                    return false;
                found = runs.front();
                return true;
            },
            timeout_ms);
        return found;
    }

private:
    // Longer than the 0.3 s of silence a stretch survives, so a drop-out right at the mark does
    // not make old sound look new.
    static constexpr size_t LEAD = CHIRP_RATE_HZ / 2;
    std::unique_ptr<platform::AudioInput> input_;
    // Guards samples_. Mutable because the const query methods lock it too.
    mutable std::mutex mutex_;
    std::vector<std::int16_t> samples_;
    // Written by the destroying thread and read by the recording thread without the mutex, hence
    // atomic.
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// Gives the start and end positions of each stretch in file seconds, for failure messages.
std::string describe(const std::vector<SpeakerRecording::Run>& runs) {
    std::string text;
    for (const auto& run : runs) text += std::to_string(run.from_s) + "→" + std::to_string(run.to_s) + " ";
    return text.empty() ? "silence" : text;
}

// Plays a 30 s chirp whose segments have known start times and checks three things against each
// other: the row highlighted, the position the player reports and the position actually heard.
TEST_F(HistoryScreen, PlaybackStartsWhereTheUserClicksAndTheHighlightFollows) {
    const auto audio = dir / "meeting.wav";
    write_chirp(audio, 30.0);
    const std::vector<Segment> segments{{0.0, 3.0, "それでは始めます。", 0},
                                        {3.0, 6.5, "営業部から要望が出ています。", 1},
                                        {6.5, 9.0, "広告費の件です。", 1},
                                        {9.0, 12.5, "見積もりは来週出します。", 0},
                                        {12.5, 15.0, "承知しました。", 0},
                                        {15.0, 18.5, "次は開発部です。", 2},
                                        {18.5, 21.0, "増員を二名お願いします。", 2},
                                        {21.0, 24.5, "検討します。", 0},
                                        {24.5, 30.0, "以上です。", 0}};
    const auto id = add("定例", "営業", "2026-03-04 01:00:00", segments, audio.string());
    auto* view = open();
    auto* dialog = open_details(view, id);
    ASSERT_NE(dialog, nullptr);
    // The media stack waits for the playback tab.
    EXPECT_EQ(dialog->player(), nullptr);
    // Rows and segments correspond by index, which lets the lambdas below use a row number to look
    // up the expected start time.
    ASSERT_EQ(dialog->playback_rows().size(), segments.size());
    EXPECT_NE(dialog->playback_rows()[1]->findChild<QLabel*>("rowTime")->text().indexOf(QStringLiteral("#81C784")), -1);
    // Skips here and not at the top, so the checks above also run on a machine without the test
    // sound server.
    if (std::getenv("KESMIRA_TEST_PULSE") == nullptr) GTEST_SKIP() << "no test PulseAudio (scripts/test starts one)";

    SpeakerRecording speakers;
    // The tolerance of 0.3 s corresponds to 30 Hz of pitch. An ASSERT inside the lambda ends the
    // lambda only, not the test.
    auto heard_from = [&](size_t mark, double expected_s, const char* what) {
        SCOPED_TRACE(what);
        const auto run = speakers.first_run_since(mark);
        ASSERT_TRUE(run) << "heard: " << describe(speakers.runs_since(mark));
        EXPECT_NEAR(run->from_s, expected_s, 0.3) << "heard: " << describe(speakers.runs_since(mark));
        std::printf("%s: %.2f s after the click, from %.2f s (wanted %.2f s)\n", what,
                    static_cast<double>(run->first_sample - mark) / CHIRP_RATE_HZ, run->from_s, expected_s);
    };
    // The mark is taken before the click; taken afterwards it could miss a quick start. The
    // highlight is compared straight after the click, so it must move without waiting for the
    // sound.
    auto click_row = [&](int row) {
        const size_t mark = speakers.now();
        QTest::mouseClick(dialog->playback_rows()[static_cast<size_t>(row)], Qt::LeftButton);
        EXPECT_EQ(dialog->highlighted_row(), row);
        return mark;
    };

    // The first click, as soon as the tab is open: the media is still loading.
    dialog->tabs()->setCurrentIndex(4);
    ASSERT_NE(dialog->player(), nullptr);
    // Row 4 starts at 12.5 s. A player that dropped a seek made during loading would be heard from
    // 0 s instead.
    heard_from(click_row(4), 12.5, "first click");
    // The highlight follows what plays into the next sentence.
    ASSERT_TRUE(eventually([&] { return dialog->highlighted_row() == 5; }, 15000)) << dialog->highlighted_row();

    // Also false when there is no player, so it can be asked after the dialog has closed.
    auto playing = [&] {
        return dialog->player() != nullptr && dialog->player()->playbackState() == QMediaPlayer::PlayingState;
    };
    auto pause = [&] {
        dialog->findChild<QToolButton*>("pauseButton")->click();
        EXPECT_FALSE(playing());
    };
    // A short play: until the player has gone a little way past where it started.
    auto play_a_little = [&](qint64 from_ms, qint64 for_ms) {
        // Compares against a position in the file and not elapsed time, so a slow start only
        // lengthens the wait.
        ASSERT_TRUE(eventually([&] { return playing() && dialog->player()->position() >= from_ms + for_ms; }, 15000))
            << dialog->player()->position();
    };

    // Paused and started again, many times over, at places and after plays of differing length:
    // a click after a pause, a click backwards and a click while playing are heard from the row.
    constexpr int ROUNDS = 5;
    // Each round assumes that row 4 was the last one clicked: the first click above provides this
    // for round 0, and the click at the end of each round for the next.
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Gives 100, 250, 400, 550 and again 100 ms over the five rounds.
        const qint64 short_ms = 100 + 150 * (round % 4);
        // Forward runs through rows 5 to 8 and backward through rows 0 to 3. Starting from row 4,
        // each click therefore really goes in its direction, and backward + 1 is an existing row.
        const int forward = 5 + round % 4, backward = round % 4;
        play_a_little(static_cast<qint64>(segments[4].start * 1000), round == 0 ? 3000 : short_ms);
        // Read before pausing, so the player stops at this position or slightly after it. That is
        // why resuming is checked as passing it, not as equal to it.
        const auto paused_at_ms = dialog->player()->position();
        pause();
        const int row = dialog->highlighted_row();
        size_t mark = speakers.now();
        dialog->findChild<QToolButton*>("playButton")->click();
        // ▶ goes on where it stopped, as the player reports it. What is heard is printed, not
        // required: on the test sound server a start after a pause is still, about once in thirty
        // under load, silent for seconds while the player runs on.
        ASSERT_TRUE(eventually([&] { return playing() && dialog->player()->position() > paused_at_ms; }));
        // Together with the wait above this bounds the position on both sides: a restart from the
        // beginning or a jump far ahead would fail.
        EXPECT_LT(dialog->player()->position(), paused_at_ms + 3000);
        EXPECT_EQ(dialog->highlighted_row(), row);
        if (const auto run = speakers.first_run_since(mark, 5000)) {
            std::printf("play after a pause: %.2f s after the click, from %.2f s (wanted %.2f s)\n",
                        static_cast<double>(run->first_sample - mark) / CHIRP_RATE_HZ, run->from_s,
                        static_cast<double>(paused_at_ms) / 1000.0);
        } else {
            std::printf("play after a pause: not heard within 5 s (%s)\n", describe(speakers.runs_since(mark)).c_str());
        }

        play_a_little(paused_at_ms, short_ms);
        pause();
        // The click alone must start playback again; the play button is not pressed after this
        // pause.
        heard_from(click_row(forward), segments[static_cast<size_t>(forward)].start, "click after a pause");

        play_a_little(static_cast<qint64>(segments[static_cast<size_t>(forward)].start * 1000), short_ms);
        heard_from(click_row(backward), segments[static_cast<size_t>(backward)].start, "click backwards");
        EXPECT_EQ(dialog->highlighted_row(), backward);
        // The highlight follows what plays into the next sentence.
        ASSERT_TRUE(eventually([&] { return dialog->highlighted_row() == backward + 1; }, 15000))
            << dialog->highlighted_row();
        mark = speakers.now();
        QTest::mouseClick(dialog->playback_rows()[4], Qt::LeftButton);
        heard_from(mark, segments[4].start, "click while playing");
    }
    ASSERT_TRUE(playing());
    dialog->close_dialog();
    // Closing the dialog must stop the sound, not merely hide the window.
    EXPECT_FALSE(playing());
}

// Recordings live under their project's folder, and project names are Japanese: the default one
// is 「その他」. Each path is played from a clicked row and heard on the speakers' monitor.
TEST_F(HistoryScreen, RecordingsUnderJapaneseFoldersAndNamesWithSpacesPlay) {
    if (std::getenv("KESMIRA_TEST_PULSE") == nullptr) GTEST_SKIP() << "no test PulseAudio (scripts/test starts one)";
    const std::vector<Segment> segments{{0.0, 4.0, "それでは始めます。", 0}, {4.0, 8.0, "承知しました。", 1}};
    // Besides Japanese text and spaces, the second path holds # and %, which have meanings of
    // their own in a URL; a path put into one without escaping would be cut or decoded wrongly.
    const fs::path paths[] = {dir / "records" / "その他" / "meeting.wav",
                              dir / "会議 録音" / "第1回 定例 #2 (100%).wav"};
    std::vector<std::int64_t> ids;
    for (const auto& audio : paths) {
        fs::create_directories(audio.parent_path());
        write_chirp(audio, 8.0);
        // The folder name serves as the title, which tells the two meetings apart.
        ids.push_back(add(audio.parent_path().filename().string(), "その他", "2026-03-04 01:00:00", segments,
                          audio.string()));
    }
    auto* view = open();
    SpeakerRecording speakers;
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(paths[i].string());
        auto* dialog = open_details(view, ids[i]);
        ASSERT_NE(dialog, nullptr);
        dialog->tabs()->setCurrentIndex(4);
        ASSERT_NE(dialog->player(), nullptr);
        const size_t mark = speakers.now();
        QTest::mouseClick(dialog->playback_rows()[1], Qt::LeftButton);
        const auto run = speakers.first_run_since(mark);
        ASSERT_TRUE(run) << "heard: " << describe(speakers.runs_since(mark)) << "; " << snack(dialog);
        // Row 1 starts at 4.0 s, a tone of 700 Hz. Using the second row shows that the file was
        // also seekable, not just opened.
        EXPECT_NEAR(run->from_s, 4.0, 0.3) << "heard: " << describe(speakers.runs_since(mark));
        dialog->close_dialog();
        // The next pass waits for a visible dialog, so the one just closed has to be gone or
        // hidden first; otherwise open_details could hand it back.
        ASSERT_TRUE(eventually([&] { return view->detail_dialog() == nullptr || !view->detail_dialog()->isVisible(); }));
    }
}

// Without a sound server the media backend has no output to play into. The dialog is opened in a
// child process whose sound server address leads nowhere, since the media stack looks for its
// outputs once per process.
TEST_F(HistoryScreen, WithoutASoundServerPlaybackSaysSoAndTheDialogStillWorks) {
    // This variable separates the two roles of the test: absent in the parent, which launches the
    // child and judges it, and set in the child, which runs the part below the branch.
    constexpr const char* CHILD = "KESMIRA_TEST_NO_SOUND_SERVER";
    if (std::getenv(CHILD) == nullptr) {
        const auto nowhere = dir / "no-server";  // a socket path where nothing listens
        platform::ProcessOptions options;
        options.timeout = std::chrono::seconds(120);
        options.environment = {{CHILD, "1"},
                               {"PULSE_SERVER", "unix:" + nowhere.string()},
                               {"PULSE_RUNTIME_PATH", (dir / "no-runtime").string()},
                               {"KESMIRA_TEST_HELPER", std::nullopt}};
        // Runs this same test binary again, limited by name to this one test; renaming the test
        // means changing the filter too.
        const auto result = platform::run_process(
            {"/proc/self/exe", "--gtest_filter=HistoryScreen.WithoutASoundServerPlaybackSaysSoAndTheDialogStillWorks"},
            options);
        // A death by signal is reported apart from a failing exit code, and the child's output is
        // added because its assertion messages appear only there.
        EXPECT_FALSE(result.signal) << "the dialog's process died of signal " << *result.signal << "\n"
                                    << result.stdout_text << result.stderr_text;
        EXPECT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
        // The exit code alone is not enough: a filter that matches nothing can also end with 0, so
        // the count proves that the test ran.
        EXPECT_NE(result.stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << result.stdout_text;
        return;
    }

    const auto audio = dir / "meeting.wav";
    write_chirp(audio, 10.0);
    const std::vector<Segment> segments{{0.0, 4.0, "それでは始めます。", 0}, {4.0, 10.0, "広告費の件です。", 1}};
    const auto id = add("定例", "営業", "2026-03-04 01:00:00", segments, audio.string());
    auto* view = open();
    auto* dialog = open_details(view, id);
    ASSERT_NE(dialog, nullptr);

    // The playback tab says why nothing plays; the row and the buttons do nothing more.
    dialog->tabs()->setCurrentIndex(4);
    const std::string no_output = "音声の出力先が見つからないため再生できません。サウンドの設定を確認してください。";
    EXPECT_EQ(snack(dialog), no_output);
    EXPECT_EQ(dialog->player(), nullptr);
    QTest::mouseClick(dialog->playback_rows()[1], Qt::LeftButton);
    dialog->findChild<QToolButton*>("playButton")->click();
    dialog->findChild<QToolButton*>("pauseButton")->click();
    // A row click and both buttons must neither create a player nor replace the message that
    // explains why nothing plays.
    EXPECT_EQ(dialog->player(), nullptr);
    EXPECT_EQ(snack(dialog), no_output);
    // Runs work queued by the clicks, so that trouble it causes shows up here and not during the
    // checks that follow.
    QCoreApplication::processEvents();

    // The rest of the dialog works: the texts are there and a new title is saved.
    dialog->tabs()->setCurrentIndex(0);
    EXPECT_FALSE(dialog->transcript_field()->toPlainText().isEmpty());
    dialog->title_field()->setText(QStringLiteral("予算の定例"));
    dialog->findChild<QToolButton*>("detailSave")->click();
    ASSERT_TRUE(eventually([&] { return snack(dialog) == "保存しました"; }));
    EXPECT_EQ(history.get_meeting(id)->title, "予算の定例");
    dialog->close_dialog();
}

// Exports a Word file from the card and another from the dialog into the same folder, and in
// between regenerates minutes with the template set for the project.
TEST_F(HistoryScreen, WordFilesAndTheProjectsTemplateFromTheCardAndTheDialog) {
    const auto id = add("定例", "営業", "2026-03-04 01:00:00", two_speakers());
    auto* view = open();
    // The project's template is the dialog's first choice.
    llm::set_project_template(*app->config(), "営業", "商談");
    // The folder name has a space and Japanese characters, so the export path is tried with both.
    const fs::path out = dir / "書き出し 先";
    fs::create_directories(out);
    card(view, id)->findChild<QPushButton*>("cardExportWord")->click();
    answer_folder(QString::fromStdString(out.string()));
    ASSERT_TRUE(eventually([&] { return !snack(view).empty(); }));
    EXPECT_EQ(snack(view), "Word文書を書き出しました: Minutes_20260304_定例.docx");
    EXPECT_TRUE(fs::file_size(out / "Minutes_20260304_定例.docx") > 0);

    auto* dialog = open_details(view, id);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(combo_value(dialog->template_dropdown()), "商談");
    // The free format is still the first item in the list, so the selection checked above comes
    // from the project's setting and not from the default index.
    EXPECT_EQ(dialog->template_dropdown()->itemText(0).toStdString(), "自由形式");
    // This fake model answers in prose: the template's sections, with its text kept below them.
    ASSERT_TRUE(eventually([&] { return dialog->model_dropdown()->isEnabled(); }));
    dialog->regenerate();
    ASSERT_TRUE(eventually([&] { return dialog->regenerate_button()->isEnabled(); }));
    const auto minutes = history.get_meeting(id)->minutes.value_or("");
    // The heading carries the template's name, which shows that the selection reached the service.
    // The minutes are read from the store, not from the dialog.
    EXPECT_TRUE(minutes.starts_with("# 議事録（商談）\n")) << minutes << snack(dialog);
    EXPECT_NE(minutes.find("## 整形されていない回答"), std::string::npos);
    EXPECT_NE(minutes.find("各部は来週金曜日までに見積もりを提出する"), std::string::npos);

    dialog->findChild<QToolButton*>("detailExportWord")->click();
    answer_folder(QString::fromStdString(out.string()));
    // The card's export has already used the plain name in this folder; the second file gets a
    // numbered name and the first is not overwritten.
    ASSERT_TRUE(eventually([&] { return fs::exists(out / "Minutes_20260304_定例 (2).docx"); }));
}

// A rebuild that fails in the background is told on the screen, not only in the log; search goes
// on over the older index meanwhile.
TEST_F(HistoryScreen, AFailedIndexRebuildIsShownOnTheScreen) {
    // Added before the index is put back to the earlier layout, so there is a row to be found over
    // the older index at the end.
    add("予算会議", "その他", "2024-05-01 01:00:00");
    const fs::path db_path = dir / "history.db";
    test::make_previous_index_layout(db_path);
    { store::HistoryManager upgrade(db_path.string()); }  // sets up the rebuild, as a start does
    {
        // What a full disk or a damaged file does to a step: the table it writes into fails.
        SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
        // The rebuild's target table is gone before open() starts the program, so the background
        // work meets the failure. The inner block closes this connection first, leaving no extra
        // one open on the file.
        db.exec("DROP TABLE meetings_fts_next");
    }
    auto* view = open();
    auto* status = view->findChild<QLabel*>("indexRebuild");
    ASSERT_NE(status, nullptr);
    // Visibility and text are awaited together, because the label exists from the start and the
    // failure is reported only later.
    ASSERT_TRUE(eventually([&] { return status->isVisible() && status->text().contains(QStringLiteral("失敗")); }));
    EXPECT_TRUE(status->text().contains(QStringLiteral("次回の起動時に続きから再開します"))) << status->text().toStdString();
    EXPECT_FALSE(status->toolTip().isEmpty());  // the cause, for the curious
    // The list still shows its meeting, so a failed rebuild does not take the history away.
    EXPECT_EQ(titles(view), std::vector<std::string>{"予算会議"});
}
