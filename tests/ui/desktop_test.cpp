/*
 * Runs the desktop window against the fake backend, recorder, stores and setup callbacks of
 * DesktopFakes and checks what the widgets show and what ends up in the history, the config file
 * and on disk. A test first puts fixture state such as config, setup_phase or local_models in
 * place, then builds DesktopApp, which boots inside its constructor. From there it clicks widgets,
 * or calls setup callbacks and publishes on the bus from another thread, as the services do. Such
 * effects reach the UI thread later, so they are polled with eventually before exact values are
 * compared. A closed backend gate holds a transcription in its running state while the test looks
 * at it, and wait_for_background ends a job before stored results are counted.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <thread>

#include "capture/recorder_factory.h"
#include "core/logging.h"
#include "desktop_fakes.h"
#include "llm/minutes_service.h"
#include "pipeline/live_transcription_manager.h"
#include "pipeline/transcription_controller.h"
#include "platform/process.h"
#include "qt_application.h"
#include "speech/hub_model_cache.h"
#include "speech/speaker_diarization.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "ui/about_view.h"
#include "ui/desktop_app.h"
#include "ui/markdown_view.h"
#include "ui/qt_log_bridge.h"
#include "ui/theme.h"

using namespace kesmira;
using namespace kesmira::ui;

using test::application;
using test::eventually;

namespace {

// A constant at namespace scope, so it is constructed during static initialization, before any
// test body runs. It ties the helper name "diarize-worker" to run_diarization_worker and ignores
// the string argument.
const test::HelperRegistration worker("diarize-worker",
                                      [](const std::string&) { return speech::run_diarization_worker(); });

// Runs `work` on another thread, as the services do, and waits for it.
void from_another_thread(const std::function<void()>& work) {
    // The join means the call has returned before the test goes on, and that locals captured by
    // reference outlive the thread. What the work queued for the UI thread may still be waiting,
    // which is why callers follow up with eventually or processEvents.
    std::thread(work).join();
}

// DesktopFakes is a base class, so the config, bus, history and fake backend are constructed
// before the window and the app and destroyed after them. Tests use those members directly and
// read results back through them.
class Desktop : public ::testing::Test, protected test::DesktopFakes {
protected:
    // Widgets need the QApplication to exist first. The model lists would otherwise carry over
    // from one test to the next and hide a changed local_models.
    void SetUp() override {
        application();
        clear_model_cache();  // the lists are kept per process
    }
    // The app goes before the window because it was given the window as a raw pointer. gtest calls
    // this after a failed ASSERT too, so a test that stops halfway still comes down in this order.
    void TearDown() override {
        app.reset();
        window.reset();
    }
    // Shows the window and then boots the app in its constructor, so the shell state and the
    // screens can be read as soon as this returns. Fixture state meant to influence the boot has
    // to be set before the call; tests that change the options build the two objects by hand
    // instead.
    DesktopApp& start() {
        window = std::make_unique<QMainWindow>();
        window->show();
        app = std::make_unique<DesktopApp>(window.get(), options());
        return *app;
    }
    // Returns the label's text as UTF-8, so it compares directly with the Japanese string literals
    // and prints readably in a failure message.
    std::string status(QLabel* label) { return label->text().toStdString(); }

    // Declared last so they go first: the window before the fake services it uses.
    std::unique_ptr<QMainWindow> window;
    // Also declared after the window, so member destruction alone would take the app down first,
    // as TearDown does.
    std::unique_ptr<DesktopApp> app;
};

}  // namespace

// Follows a normal start from the boot messages to the first screen, then visits the about screen
// and the live screen through the rail. Screens are told apart by pointer or by qobject_cast, not
// by their index alone.
TEST_F(Desktop, BootsIntoTheMainWindowAndNavigatesWithoutCallingTheAboutScreen) {
    // The log buffer is shared by the whole process; emptied here, it holds only this boot's lines
    // when they are compared below.
    LOG_BUFFER().clear();
    auto& desktop = start();
    ASSERT_EQ(desktop.shell_state(), DesktopApp::Shell::Running);
    EXPECT_EQ(window->windowTitle().toStdString(), "Kesmira v2.5 (Windows Specialized)");
    EXPECT_EQ(window->minimumSize(), QSize(800, 600));
    EXPECT_FALSE(window->windowIcon().isNull());

    std::vector<std::string> boot;
    for (const auto& line : LOG_BUFFER().lines()) {
        // Keeps what follows the marker, whatever prefix the logger put before it. "BOOT: " is 6
        // characters long, so a line ending in "BOOT: Building UI layout..." yields "Building UI
        // layout...".
        if (const auto at = line.find("BOOT: "); at != std::string::npos) boot.push_back(line.substr(at + 6));
    }
    // The whole vector is compared, so a missing, repeated or reordered boot step fails the test.
    EXPECT_EQ(boot, (std::vector<std::string>{"Discovering AI environment...", "Analyzing hardware & AI engine...",
                                              "Initializing controllers...", "Preparing workspace views...",
                                              "Building UI layout..."}));

    auto* main = desktop.main_window();
    EXPECT_EQ(main->current_screen(), desktop.file_view());
    EXPECT_FALSE(main->setup_area()->isVisibleTo(main));  // everything was there at start
    // Only the selected destination shows its label.
    EXPECT_EQ(main->destination(0)->text().toStdString(), "文字起こし");
    EXPECT_TRUE(main->destination(1)->text().isEmpty());

    main->destination(5)->click();
    // The cast gives null when another screen is current, so the assertion below guards the uses
    // of about.
    auto* about = qobject_cast<AboutView*>(main->current_screen());
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(main->destination(5)->text().toStdString(), "情報");
    std::vector<std::string> texts;
    for (auto* label : about->findChildren<QLabel*>()) {
        // Labels without text, such as one that only holds a picture, are left out, so the exact
        // comparison below covers just the words on the screen.
        if (!label->text().isEmpty()) texts.push_back(label->text().toStdString());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Kesmira", "Version 1.1.0 (Air-Gapped Local AI)",
                                               "An AI-powered video/audio to text converter."}));

    // Arriving at the live screen for the first time opens the welcome dialog; "はじめる" ends it for good.
    main->destination(1)->click();
    EXPECT_EQ(main->current_screen(), desktop.live_view());
    // Set inside the polling lambda: the dialog need not exist yet when the click returns, so the
    // search is repeated until the button turns up, and the pointer found is the one clicked.
    QPushButton* begin = nullptr;
    ASSERT_TRUE(
        eventually([&] { return (begin = desktop.live_view()->findChild<QPushButton*>("welcomeBegin")) != nullptr; }));
    begin->click();
    EXPECT_FALSE(config.get_first_run() && ConfigManager(dir / "config.json").get_first_run());
}

// Walks through a setup that is still running at start: the screens hold their buttons back,
// status and progress from other threads show up on the rail, and completion releases both
// screens.
TEST_F(Desktop, SetupStatusAndProgressFromOtherThreadsReachTheRailUntilTheSetupCompletes) {
    // Set before start() so that the boot already finds the setup under way; otherwise the buttons
    // would come up enabled.
    setup_phase = SetupPhase::Working;
    auto& desktop = start();
    auto* main = desktop.main_window();
    auto* file = desktop.file_view();
    EXPECT_FALSE(file->pick_button()->isEnabled());
    EXPECT_EQ(file->pick_button()->text().toStdString(), "自動セットアップ中...");
    EXPECT_TRUE(eventually([&] {
        return status(file->status_label()) == "⚠️ AI 文字起こしコンポーネントを準備中です...";
    }));
    EXPECT_EQ(desktop.live_view()->start_button()->text().toStdString(), "セットアップ中...");

    // Only a status code is passed; the window turns it into the Japanese sentence that is checked
    // below.
    from_another_thread([&] { setup_status(make_status(StatusCode::SetupEngineWaking)); });
    ASSERT_TRUE(eventually([&] { return main->setup_area()->isVisibleTo(main); }));
    EXPECT_EQ(main->setup_text()->text().toStdString(), "AIエンジンを起動しています...");  // the log keeps the English

    // Progress of anyone moves the small bar; 0 and 1 hide it.
    struct Case {
        double fraction;
        bool visible;
    };
    // Shown and hidden cases alternate so that each step needs a real change. Two visible cases in
    // a row would let the wait pass on the bar left by the first one, before the second value had
    // arrived.
    for (const Case c : {Case{0.5, true}, Case{1.0, false}, Case{0.25, true}, Case{0.0, false}}) {
        from_another_thread([&] { bus.publish_progress(c.fraction); });
        ASSERT_TRUE(eventually([&] { return main->setup_bar()->isVisibleTo(main) == c.visible; })) << c.fraction;
        if (c.visible) {
            // The bar counts in thousandths: 0.5 gives 500 and 0.25 gives 250. The fractions
            // chosen are exact in binary, so the truncating cast loses nothing.
            EXPECT_EQ(main->setup_bar()->value(), static_cast<int>(c.fraction * 1000));
        }
    }

    // The phase changes before the completion callback, so whatever reads the phase in response to
    // the callback finds Ready.
    setup_phase = SetupPhase::Ready;
    from_another_thread([&] { setup_complete(); });
    ASSERT_TRUE(eventually([&] { return file->pick_button()->isEnabled(); }));
    EXPECT_FALSE(main->setup_area()->isVisibleTo(main));
    EXPECT_FALSE(file->progress_bar()->isVisibleTo(file));  // it followed the download; now it is done
    EXPECT_EQ(file->pick_button()->text().toStdString(), "ファイルを選択して開始");
    EXPECT_EQ(status(file->status_label()), "待機中...");
    EXPECT_TRUE(desktop.live_view()->start_button()->isEnabled());
}

// Covers a setup failure from its arrival during the boot, through the buttons being released, to
// a long offline message with its details dialog and a retry. The failure must stay readable
// without blocking transcription.
TEST_F(Desktop, ASetupThatFailsLeavesItsWordUnderTheRailAndTranscriptionAvailable) {
    setup_phase = SetupPhase::Working;
    // The failure arrives while the window boots, before the main window exists.
    auto o = options();
    o.on_boot_step = [this](int step) {
        // The hook is called from inside the DesktopApp constructor, when app has not been
        // assigned yet. The status therefore has to be kept until there is a rail to show it on.
        if (step == 2) setup_status(make_status(StatusCode::SetupEngineFailed));
    };
    // Built by hand because of the changed options, and without show(). The checks use
    // isVisibleTo(main), which tells whether the area would be seen if main were, so they hold for
    // a window that is not on screen yet.
    window = std::make_unique<QMainWindow>();
    app = std::make_unique<DesktopApp>(window.get(), o);
    auto* main = app->main_window();
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->setup_area()->isVisibleTo(main));
    EXPECT_EQ(main->setup_text()->text().toStdString(),
              "Ollama のセットアップに失敗しました: 予期しないエラーが起きました（詳細を確認してください）。Ollama "
              "を手動でインストールしてください。");
    EXPECT_FALSE(app->file_view()->pick_button()->isEnabled());

    // Only the phase changes here and no callback is called, so the wait below succeeds only if
    // the window notices the end of the setup by itself.
    setup_phase = SetupPhase::Failed;  // the setup thread has ended without the engine
    auto* file = app->file_view();
    ASSERT_TRUE(eventually([&] { return file->pick_button()->isEnabled(); }));
    EXPECT_EQ(file->pick_button()->text().toStdString(), "ファイルを選択して開始");
    EXPECT_EQ(status(file->status_label()), SETUP_FAILED_STATUS);
    EXPECT_TRUE(app->live_view()->start_button()->isEnabled());
    EXPECT_TRUE(main->setup_area()->isVisibleTo(main));  // the failure stays in view

    // Offline at the first start the failure is long: on a 1280×720 screen it stays inside the
    // rail, ends in "…" there, and a click on it shows the whole of it.
    const std::string curl_words =
        "cannot connect to https://github.com/ollama/ollama/releases/download/v0.12.0/ollama-linux-amd64.tgz: Could "
        "not resolve host: github.com";
    // The report carries the kind of failure and the raw words separately. HostNotFound shapes the
    // Japanese sentence, while the English text is expected only in the details.
    const StatusReport offline =
        make_status(StatusCode::SetupEngineUnreachable).because(FailureKind::HostNotFound, curl_words);
    const std::string offline_ja =
        "Ollama をダウンロードできませんでした: 接続先が見つかりません（インターネット接続とプロキシの設定を確認して"
        "ください）。接続を確かめてから再試行してください。";
    // A fixed size makes the geometry check below meaningful; the window is also shown now,
    // because a hidden window need not have been laid out.
    window->resize(1280, 720);
    window->show();
    from_another_thread([&] { setup_status(offline); });
    ASSERT_TRUE(eventually([&] { return main->setup_text()->text().toStdString() == offline_ja; }));
    // The tooltip is Japanese too; curl's own words wait in the details.
    EXPECT_EQ(main->setup_text()->toolTip().toStdString().rfind(offline_ja, 0), 0u);
    // The new text may change the layout, which Qt does through posted events. Handling them first
    // makes the position and size measured below the final ones.
    QCoreApplication::processEvents();
    auto* text = main->setup_text();
    // mapTo turns the label's corner into window coordinates, so the rectangle can be compared
    // with window->rect(), which starts at 0,0. The failure message gives the label's bottom edge
    // against the window height.
    const QRect in_window(text->mapTo(window.get(), QPoint(0, 0)), text->size());
    EXPECT_TRUE(window->rect().contains(in_window)) << in_window.bottom() << " of " << window->height();
    QTest::mouseClick(main->setup_area(), Qt::LeftButton);
    // The dialog is looked up directly after the click, so the click has to open it before
    // returning and must not block in a nested event loop.
    auto* details = main->findChild<QDialog*>("setupDetails");
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(details->findChild<QLabel*>("setupDetailsText")->text().toStdString(), offline_ja);
    EXPECT_EQ(details->findChild<QLabel*>("setupDetailsRaw")->text().toStdString(), curl_words);
    // 再試行 starts the setup again.
    const int starts = setup_starts;
    auto* retry = details->findChild<QPushButton*>("setupRetry");
    ASSERT_NE(retry, nullptr);
    retry->click();
    // Compared with the count taken before the click: the retry must start the setup exactly once
    // more, and close the dialog with it.
    EXPECT_EQ(setup_starts, starts + 1);
    EXPECT_FALSE(details->isVisible());
}

// An exception thrown during the boot must not leave the DesktopApp constructor. It becomes the
// error screen, and the retry button runs the boot steps again in the same window.
TEST_F(Desktop, AFailedBootShowsTheErrorScreenAndRetryBuildsEverythingAgain) {
    int failures = 1;
    auto o = options();
    o.on_boot_step = [&](int step) {
        // The counter drops each time step 3 is reached. On the first boot 1 > 0 holds, so it
        // throws and leaves 0; on the retry 0 > 0 is false and the boot goes through.
        if (step == 3 && failures-- > 0) throw std::runtime_error("controller construction failed: disk full");
    };
    window = std::make_unique<QMainWindow>();
    app = std::make_unique<DesktopApp>(window.get(), o);
    // Asserted rather than expected, because the error widgets looked up next exist only in this
    // state.
    ASSERT_EQ(app->shell_state(), DesktopApp::Shell::Failed);
    auto* title = window->findChild<QLabel*>("errorTitle");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text().toStdString(), "Fatal Initialization Error (Desktop)");
    EXPECT_EQ(window->findChild<QLabel*>("errorText")->text().toStdString(),
              "controller construction failed: disk full");

    window->findChild<QPushButton*>("retryButton")->click();
    // Read straight after the click without polling, so the retry has to rebuild the app
    // synchronously.
    EXPECT_EQ(app->shell_state(), DesktopApp::Shell::Running);
    EXPECT_NE(app->main_window(), nullptr);
}

// The main path of a file: picked, transcribed under a visible progress bar, split by speaker,
// stored in the history, turned into minutes and saved to disk.
TEST_F(Desktop, APickedFileIsTranscribedWithProgressStoredAndTurnedIntoMinutes) {
    // Speaker separation needs its model files on disk, so they are written before the app starts.
    test::write_diarization_models(models.base_dir());
    auto& desktop = start();
    auto* file = desktop.file_view();
    const auto media = dir / "会議.wav";
    test::write_two_voices(media);
    // With the gate closed the transcription cannot finish, so the busy state and the progress
    // value can be checked without racing the backend.
    backend->gate_open = false;

    // Calls the handler with a path directly, so no native file dialog opens in the test.
    file->on_file_picked(QString::fromStdString(media.string()));
    EXPECT_FALSE(file->pick_button()->isEnabled());
    EXPECT_TRUE(file->cancel_button()->isVisibleTo(file));
    // The job has to be running before the test publishes its own progress, or the job's start
    // could still change the bar afterwards.
    ASSERT_TRUE(backend->wait_running());
    // Progress published on a worker moves the bar on the UI thread.
    from_another_thread([&] { bus.publish_progress(0.42); });
    ASSERT_TRUE(
        eventually([&] { return file->progress_bar()->isVisibleTo(file) && file->progress_bar()->value() == 420; }));
    // Lets the held transcription run to its end; the checks below wait for its results.
    backend->open_gate();

    // Waits for the minutes, which are made from the transcript. The speaker names are waited for
    // separately below, since the transcript field is filled independently of this one.
    ASSERT_TRUE(eventually([&] { return !file->minutes_field()->toPlainText().isEmpty(); }));
    EXPECT_EQ(status(file->status_label()), "処理完了");
    // Simple mode separates the speakers; the full text names them turn by turn.
    ASSERT_TRUE(eventually([&] { return file->transcript_field()->toPlainText().contains(QStringLiteral("話者 2")); }));
    EXPECT_TRUE(
        file->transcript_field()->toPlainText().startsWith(QStringLiteral("話者 1: それでは定例会議を始めます。")))
        << file->transcript_field()->toPlainText().toStdString();
    // Compares the Markdown source. toPlainText() would return the rendered text, without the
    // heading and list marks.
    EXPECT_EQ(file->minutes_field()->markdown().toStdString(), test::meeting_minutes());
    EXPECT_TRUE(file->pick_button()->isEnabled());
    EXPECT_FALSE(file->progress_bar()->isVisibleTo(file));

    const auto meetings = history.get_all_meetings();
    ASSERT_EQ(meetings.size(), 1u);
    EXPECT_EQ(meetings[0].category, "定例会議");
    EXPECT_NE(meetings[0].title.value_or("").find("来期予算の確認"), std::string::npos)
        << meetings[0].title.value_or("");
    EXPECT_EQ(meetings[0].project_name, "その他");
    const auto stored = history.get_meeting(meetings[0].id);
    // Both the meeting and its segments are optional; the assertion keeps the accesses below from
    // dereferencing an empty one.
    ASSERT_TRUE(stored && stored->segments);
    // Speakers are stored from 0 and shown from 1: speaker 0 here is "話者 1" in the transcript, and
    // speaker 1 is "話者 2".
    EXPECT_EQ(stored->segments->front().speaker, 0);
    EXPECT_EQ(stored->segments->at(2).speaker, 1);  // 13.8–21 s: the second voice

    // The minutes are saved as shown.
    EXPECT_TRUE(file->save_result(QString::fromStdString((dir / "result.md").string())));
    EXPECT_EQ(test::read_file(dir / "result.md"), test::meeting_minutes());
}

// A file given at start, or later through open_request, is only selected; nothing runs until the
// start button is pressed. The two passes differ in whether the setup is finished when the file
// arrives.
TEST_F(Desktop, AFileHandedToTheProgramIsPickedOnTheFileScreenAndWaitsForTheUser) {
    const auto media = dir / "定例会議 03.wav";
    // Generates three seconds of a 300 Hz tone as 16 kHz mono, so the file is real audio without
    // any speech in it.
    test::run_or_fail({"sox", "-n", "-r", "16000", "-c", "1", media.string(), "synth", "3", "sine", "300"});
    for (const auto phase : {SetupPhase::Ready, SetupPhase::Working}) {
        SCOPED_TRACE(phase == SetupPhase::Ready ? "ready" : "setting up");
        setup_phase = phase;
        // Closed again on each pass, because the jobs below are cancelled while they run and must
        // not finish first.
        backend->gate_open = false;
        auto o = options();
        o.open_file = media;
        window = std::make_unique<QMainWindow>();
        window->show();
        app = std::make_unique<DesktopApp>(window.get(), o);
        auto* main = app->main_window();
        auto* file = app->file_view();
        ASSERT_NE(main, nullptr);
        EXPECT_EQ(main->current_screen(), file);
        EXPECT_TRUE(file->picked_file_label()->isVisibleTo(file));
        // The label shows the file name without its folder.
        EXPECT_EQ(file->picked_file_label()->text().toStdString(), "定例会議 03.wav");
        EXPECT_TRUE(file->start_button()->isVisibleTo(file));
        if (phase == SetupPhase::Working) {
            // The setup holds the start back; its end lets the user start, and starts nothing.
            EXPECT_FALSE(file->start_button()->isEnabled());
            setup_phase = SetupPhase::Ready;
            from_another_thread([&] { setup_complete(); });
            ASSERT_TRUE(eventually([&] { return file->start_button()->isEnabled(); }));
        }
        EXPECT_TRUE(file->start_button()->isEnabled());
        // Checked after the setup has completed too: its end must enable the button without
        // starting the waiting file.
        EXPECT_FALSE(file->busy());
        EXPECT_EQ(status(file->status_label()),
                  "ファイルを受け取りました。設定を確かめて「文字起こしを開始」を押してください");

        // The user may change the settings first; the start button begins the file.
        if (file->simple_switch()->isChecked()) file->simple_switch()->click();  // the choice is kept
        // The simple switch is off by now in both passes, and the detailed settings, this switch
        // among them, are in view before the start.
        EXPECT_TRUE(file->diarization_switch()->isVisibleTo(file));
        file->start_button()->click();
        ASSERT_TRUE(backend->wait_running());
        EXPECT_TRUE(file->busy());
        EXPECT_FALSE(file->start_button()->isVisibleTo(file));
        EXPECT_EQ(file->picked_file_label()->text().toStdString(), "定例会議 03.wav");
        file->cancel_button()->click();
        ASSERT_TRUE(eventually([&] { return !file->busy(); }));
        // busy() turning false only describes the screen. Waiting for the background work as well
        // means the cancelled job is over before the next file is started or the app is taken
        // down.
        app->controller()->wait_for_background();

        if (phase == SetupPhase::Ready) {
            // A later start's file, while the user is on another screen: the file screen comes
            // back with that file picked, and waits.
            main->navigate(2);
            const auto other = dir / "週次 04.wav";
            std::filesystem::copy_file(media, other);
            app->open_request(other);
            EXPECT_EQ(main->current_screen(), file);
            EXPECT_EQ(file->picked_file_label()->text().toStdString(), "週次 04.wav");
            EXPECT_TRUE(file->start_button()->isEnabled());
            EXPECT_FALSE(file->busy());
            // Without a file the window only comes to the front.
            main->navigate(2);
            app->open_request(std::nullopt);
            EXPECT_EQ(main->current_index(), 2);

            // A name that is not UTF-8 (Latin-1 é) keeps its bytes: that very file is transcribed.
            const auto latin1 = dir / "caf\xe9 05.wav";
            // The byte E9 followed by a space is not valid UTF-8. Had the path passed through a
            // QString on its way to the job, the byte would have become U+FFFD and no file of that
            // name would exist, so the wait below would fail.
            std::filesystem::copy_file(media, latin1);
            app->open_request(latin1);
            file->start_button()->click();
            ASSERT_TRUE(backend->wait_running()) << status(file->status_label());
            EXPECT_EQ(file->picked_file_label()->text(), QStringLiteral("caf\uFFFD 05.wav"));  // only as shown
            file->cancel_button()->click();
            ASSERT_TRUE(eventually([&] { return !file->busy(); }));
            app->controller()->wait_for_background();
        }
        // Needed before the next pass: assigning a new window while the old app lives would
        // destroy the window the app still points to.
        app.reset();
        window.reset();
    }
    // Every job in both passes was cancelled, so the history must still be empty.
    EXPECT_EQ(history.count_meetings(), 0);
}

// A later start hands over something that cannot be transcribed: refused at once, in Japanese,
// and the window stays where it was. A usable file handed over while a dialog is open waits for
// the dialog to close before the file screen comes.
TEST_F(Desktop, AHandOverOfAMissingFileOrAFolderIsRefusedAtOnceAndADialogKeepsItsScreen) {
    auto& desktop = start();
    auto* main = desktop.main_window();
    auto* file = desktop.file_view();
    // Returns the text of the snack bar in the window around the given widget, or an empty string
    // when there is none or it is hidden. Only direct children are searched, so a label of the
    // same name deeper in the window does not count.
    auto snack_text = [&](QWidget* over) {
        auto* label = over->window()->findChild<QLabel*>("snackBar", Qt::FindDirectChildrenOnly);
        return label != nullptr && label->isVisible() ? label->text().toStdString() : std::string();
    };
    const auto folder = dir / "会議 録音 フォルダ";
    std::filesystem::create_directories(folder);
    // Each row pairs a path with the reason expected in the message: one path that does not exist
    // and one that exists but is a folder.
    const struct {
        std::filesystem::path path;
        const char* says;
    } refused[] = {{dir / "ない 会議.wav", "ファイルが見つかりません"}, {folder, "ファイルではなくフォルダーです"}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path.string());
        // Starts from another screen, so an unchanged index shows that the refusal did not switch
        // to the file screen.
        main->navigate(2);
        desktop.open_request(c.path);
        EXPECT_EQ(main->current_index(), 2);
        EXPECT_FALSE(file->picked_file_label()->isVisibleTo(file));
        const auto said = snack_text(window.get());
        // The message must begin with the file name, without its folder; the reason may follow
        // anywhere after it, and the reader's English wording must not appear.
        EXPECT_EQ(said.rfind("受け取ったファイルは使えません（" + c.path.filename().string() + "）", 0), 0u) << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        EXPECT_EQ(said.find("Cannot read"), std::string::npos) << said;
    }

    const auto media = dir / "定例会議 03.wav";
    test::run_or_fail({"sox", "-n", "-r", "16000", "-c", "1", media.string(), "synth", "1", "sine", "300"});
    main->navigate(2);
    auto* dialog = new QDialog(main);
    // The dialog belongs to main and deletes itself when closed, so the test does not touch the
    // pointer after reject().
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // open() makes the dialog modal and returns at once. exec() would run its own event loop and
    // the request below would not be reached.
    dialog->open();
    ASSERT_EQ(QApplication::activeModalWidget(), dialog);
    desktop.open_request(media);
    EXPECT_EQ(main->current_index(), 2);  // still the screen the dialog belongs to
    // The file is taken at once and only the change of screen waits for the dialog.
    EXPECT_EQ(file->picked_file_label()->text().toStdString(), "定例会議 03.wav");
    dialog->reject();
    // No events are processed in between, so the screen has to change as part of the dialog's
    // closing.
    EXPECT_EQ(main->current_screen(), file);
}

// Each screen shows its own job's statuses: the file job's title generation stays off the live
// screen, a live recording's words off the file screen; a status of no job reaches neither.
TEST_F(Desktop, EachScreenShowsItsOwnJobsStatus) {
    auto& desktop = start();
    auto* file = desktop.file_view();
    auto* live = desktop.live_view();
    from_another_thread([&] {
        // The scope marks what is published while it exists, on the thread that publishes. It
        // therefore has to be created inside the lambda and not on the test's own thread.
        const StatusJobScope job(StatusJob::File);
        bus.publish_status("タイトル自動生成中...");
    });
    ASSERT_TRUE(eventually([&] { return status(file->status_label()) == "タイトル自動生成中..."; }));
    // Checked only after the file screen has shown the text, so the status is known to have been
    // delivered before the live screen is found without it.
    EXPECT_NE(status(live->status_label()), "タイトル自動生成中...");
    from_another_thread([&] {
        const StatusJobScope job(StatusJob::Live);
        bus.publish_status("✨ 完了: 議事録形式で整理しました。");
    });
    ASSERT_TRUE(eventually([&] { return status(live->status_label()) == "✨ 完了: 議事録形式で整理しました。"; }));
    from_another_thread([&] { bus.publish_status("どの仕事でもない"); });
    // There is no change to wait for here. Handling the queued events gives the status a chance to
    // appear wrongly before the old texts are compared.
    QCoreApplication::processEvents();
    EXPECT_EQ(status(file->status_label()), "タイトル自動生成中...");
    EXPECT_EQ(status(live->status_label()), "✨ 完了: 議事録形式で整理しました。");
}

// Offline, with the chosen Whisper model not yet downloaded.
TEST_F(Desktop, AModelThatCannotBeDownloadedIsExplainedInJapaneseAndLeavesNoCopy) {
    config.set_whisper_model("small");
    // Deletes the model from the cache the app looks in, so choosing "small" leads to a download,
    // and here that fails.
    std::filesystem::remove(speech::HubModelCache(dir / "whisper").repo_dir() / "snapshots" / "r1" /
                            "ggml-small-q8_0.bin");
    auto& desktop = start();
    auto* file = desktop.file_view();
    const auto media = dir / "offline.wav";
    test::run_or_fail({"sox", "-n", "-r", "16000", "-c", "1", media.string(), "synth", "3", "sine", "300"});
    file->on_file_picked(QString::fromStdString(media.string()));
    ASSERT_TRUE(eventually([&] { return status(file->status_label()).starts_with("エラー: "); }))
        << status(file->status_label());
    EXPECT_EQ(
        status(file->status_label()),
        "エラー: "
        "Whisperモデル「ggml-small-q8_0.bin」をダウンロードできませんでした。インターネット接続と保存先ディスクの"
        "空き容量を確認して、もう一度お試しください。オフラインで使うには、ダウンロード済みのモデルを選んでください。");
    EXPECT_TRUE(file->pick_button()->isEnabled());
    // The error text can appear before the job has fully ended; waiting keeps the checks on the
    // history and the copied file from running too early.
    desktop.controller()->wait_for_background();
    EXPECT_EQ(history.count_meetings(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "records" / "その他" / "offline.wav"));
    // The user's own recording must survive the failure; only a copy under the records folder is
    // unwanted.
    EXPECT_TRUE(std::filesystem::exists(media));
}

// Cancelling a running file must release the buttons, store nothing, and not be confused by
// another job's result that arrives meanwhile.
TEST_F(Desktop, CancelStopsTheFileTranscriptionAndStoresNothing) {
    auto& desktop = start();
    auto* file = desktop.file_view();
    const auto media = dir / "long.wav";
    test::run_or_fail({"sox", "-n", "-r", "16000", "-c", "1", media.string(), "synth", "3", "sine", "300"});
    backend->gate_open = false;
    file->on_file_picked(QString::fromStdString(media.string()));
    ASSERT_TRUE(backend->wait_running());
    // A live recording's result arriving meanwhile is not this file's.
    from_another_thread([&] { bus.publish_finished({std::nullopt, "録音の文字起こし", std::nullopt}); });
    QCoreApplication::processEvents();
    EXPECT_TRUE(file->transcript_field()->toPlainText().isEmpty());
    EXPECT_FALSE(file->pick_button()->isEnabled());
    file->cancel_button()->click();
    ASSERT_TRUE(eventually([&] { return file->pick_button()->isEnabled(); }));
    EXPECT_EQ(status(file->status_label()), "キャンセルしました");
    EXPECT_FALSE(file->cancel_button()->isVisibleTo(file));
    desktop.controller()->wait_for_background();
    EXPECT_EQ(history.count_meetings(), 0);
}

// Simple mode hides the advanced settings and is saved on the click. The project list offers a
// "new project" entry that brings up a name field.
TEST_F(Desktop, SimpleModeAndTheProjectChoice) {
    auto& desktop = start();
    auto* file = desktop.file_view();
    EXPECT_TRUE(file->simple_switch()->isChecked());
    EXPECT_FALSE(file->advanced()->isVisibleTo(file));
    file->simple_switch()->click();
    EXPECT_TRUE(file->advanced()->isVisibleTo(file));
    // A new ConfigManager reads the file from disk, so this shows that the choice was written and
    // not just kept in memory.
    EXPECT_FALSE(ConfigManager(dir / "config.json").get_simple_mode());

    auto* project = file->project_dropdown();
    // The surrounding widget is what gets shown and hidden, so the checks look at the parent of
    // the input field.
    auto* field_box = file->new_project_field()->parentWidget();
    EXPECT_EQ(combo_value(project), "その他");
    // Entries carry a value apart from their text: the stored value is "その他", while the list adds
    // a note that it is the default.
    EXPECT_EQ(project->itemText(0).toStdString(), "その他 (デフォルト)");
    EXPECT_FALSE(field_box->isVisibleTo(file));
    // "__new__" is a value of the list and not a project name; selecting it only reveals the field
    // for the new name.
    set_combo_value(project, "__new__");
    EXPECT_TRUE(field_box->isVisibleTo(file));
    set_combo_value(project, "その他");
    EXPECT_FALSE(field_box->isVisibleTo(file));
}

// A template picked for a project is remembered with it and decides the section headings of the
// minutes made for that project's files.
TEST_F(Desktop, TheMinutesTemplateIsAProjectsChoiceAndShapesAFilesMinutes) {
    test::write_diarization_models(models.base_dir());
    // The project list is drawn from the stored meetings, so one meeting under this name makes the
    // project available; it has to exist before the app loads its lists.
    history.add_meeting({.title = "前回", .transcript = "x", .project_name = "営業 第一"});
    auto& desktop = start();
    auto* file = desktop.file_view();
    auto* templates = file->template_dropdown();
    std::vector<std::string> names;
    for (int i = 0; i < templates->count(); ++i) names.push_back(templates->itemText(i).toStdString());
    EXPECT_EQ(names, (std::vector<std::string>{"自由形式", "1on1", "商談", "定例会議"}));  // by file name
    EXPECT_EQ(combo_value(templates), "");

    // Chosen by the user for a project, it comes back with the project.
    ASSERT_TRUE(set_combo_value(file->project_dropdown(), "営業 第一"));
    ASSERT_TRUE(set_combo_value(templates, "1on1"));
    // QComboBox emits activated only for a choice made by the user, not when code changes the
    // index. The signal is emitted by hand so that the selection counts as the user's.
    emit templates->activated(templates->currentIndex());
    // Switching to the other project and back shows that the template follows the project and does
    // not simply stay selected.
    set_combo_value(file->project_dropdown(), "その他");
    EXPECT_EQ(combo_value(templates), "");
    set_combo_value(file->project_dropdown(), "営業 第一");
    EXPECT_EQ(combo_value(templates), "1on1");
    EXPECT_EQ(llm::template_name_for_project(ConfigManager(dir / "config.json"), "営業 第一"), "1on1");

    const auto media = dir / "会議.wav";
    test::write_two_voices(media);
    file->on_file_picked(QString::fromStdString(media.string()));
    ASSERT_TRUE(eventually([&] { return !file->minutes_field()->markdown().isEmpty(); }));
    // The fake model answers in prose: the sections stay, its text is kept below them.
    const auto minutes = file->minutes_field()->markdown().toStdString();
    EXPECT_TRUE(minutes.starts_with("# 議事録（1on1）\n\n## 近況・振り返り\n")) << minutes;
    EXPECT_NE(minutes.find("## 整形されていない回答"), std::string::npos);
}

// Switching Local Smart on replaces the chosen models with the recommended ones, disables their
// dropdowns and saves the result. Switching it off gives the dropdowns back but keeps the models.
TEST_F(Desktop, LocalSmartLocksTheRecommendedModelsAndSwitchingOffUnlocksThem) {
    // Differs from the "base" that is expected later, so the change can only come from Local
    // Smart.
    config.set_whisper_model("small");
    local_models = {"gemma4:latest", "llama3:8b"};  // another tag of the recommended family
    auto& desktop = start();
    auto* file = desktop.file_view();
    file->simple_switch()->click();
    file->local_smart_button()->click();
    ASSERT_TRUE(eventually([&] { return status(file->status_label()).starts_with("Local Smart: "); }))
        << status(file->status_label());
    EXPECT_EQ(status(file->status_label()), "Local Smart: CPU (base) 構成 (既存 gemma4:latest) を適用");
    EXPECT_TRUE(file->local_smart_button()->isChecked());
    // Polled separately from the status, because the status text does not guarantee that the model
    // list has taken its new value yet.
    ASSERT_TRUE(eventually([&] { return combo_value(file->model_dropdown()) == "gemma4:latest"; }));
    EXPECT_EQ(combo_value(file->whisper_dropdown()), "base");
    for (QWidget* locked :
         std::initializer_list<QWidget*>{file->whisper_dropdown(), file->provider_dropdown(), file->model_dropdown()}) {
        EXPECT_FALSE(locked->isEnabled()) << locked->objectName().toStdString();
    }
    // Read once from disk after the widgets have settled; the three checks below share this one
    // reading.
    const ConfigManager saved(dir / "config.json");
    EXPECT_TRUE(saved.get_local_smart_enabled());
    EXPECT_EQ(saved.get_whisper_model(), "base");
    EXPECT_EQ(saved.get_last_model("ollama_local"), "gemma4:latest");

    file->local_smart_button()->click();
    ASSERT_TRUE(
        eventually([&] { return file->whisper_dropdown()->isEnabled() && file->model_dropdown()->isEnabled(); }));
    EXPECT_EQ(status(file->status_label()), "マニュアル設定モードに戻りました。");  // the user switched it off
    EXPECT_TRUE(file->provider_dropdown()->isEnabled());
    EXPECT_EQ(combo_value(file->whisper_dropdown()), "base");  // the choice stays
    EXPECT_FALSE(ConfigManager(dir / "config.json").get_local_smart_enabled());
}

// With Local Smart off (the default), loading a screen says nothing about the mode.
TEST_F(Desktop, ManualModeIsNotAnnouncedUnpromptedNorOverARunningTranscription) {
    auto& desktop = start();
    auto* main = desktop.main_window();
    auto* file = desktop.file_view();
    // Gives an announcement queued during loading the chance to show before the test looks for its
    // absence.
    QCoreApplication::processEvents();
    EXPECT_NE(status(file->status_label()), "マニュアル設定モードに戻りました。");
    main->navigate(3);
    auto* chat = desktop.chat_view();
    // The selector is enabled once the chat screen has loaded its models. Without this wait the
    // status could be read before the loading that might announce the mode.
    ASSERT_TRUE(eventually([&] { return chat->model_selector()->isEnabled(); }));
    QCoreApplication::processEvents();
    EXPECT_NE(chat->status_label()->text().toStdString(), "マニュアル設定モードに戻りました。");

    main->navigate(0);
    const auto media = dir / "running.wav";
    test::run_or_fail({"sox", "-n", "-r", "16000", "-c", "1", media.string(), "synth", "3", "sine", "300"});
    // Keeps the job running through the changes of screen below, so its status is the one that
    // must survive.
    backend->gate_open = false;
    file->on_file_picked(QString::fromStdString(media.string()));
    ASSERT_TRUE(backend->wait_running());
    ASSERT_TRUE(eventually([&] { return status(file->status_label()) == "文字起こし実行中..."; }))
        << status(file->status_label());
    // Coming back to the screen reloads its settings; the running job's status stays.
    main->navigate(3);
    main->navigate(0);
    // Handling one event can post another, so a few rounds are run before the status is judged
    // unchanged.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(status(file->status_label()), "文字起こし実行中...");
    // The held job is released and finished here, so the test does not end with it still waiting
    // at the gate.
    backend->open_gate();
    ASSERT_TRUE(eventually([&] { return file->pick_button()->isEnabled(); }));
    desktop.controller()->wait_for_background();
}

// Follows a live recording from start to minutes: the level meter, final segments added to the
// log, provisional text replaced by its final form, and the transformation after the stop.
TEST_F(Desktop, ALiveRecordingGrowsInTheLogShowsItsLevelAndEndsWithMinutes) {
    // Keeps the welcome dialog from opening over the live screen.
    config.set_first_run_completed();
    auto& desktop = start();
    auto* live = desktop.live_view();
    live->start_button()->click();
    // The recorder is created off the UI thread, so its pointer is polled; the calls on it below
    // need it to be there.
    ASSERT_TRUE(eventually([&] { return recorder.load() != nullptr; }));
    EXPECT_FALSE(live->start_button()->isEnabled());
    EXPECT_TRUE(live->stop_button()->isEnabled());
    EXPECT_EQ(ConfigManager(dir / "config.json").get_audio_source(), "mixed");  // simple mode

    recorder.load()->set_level(0.5f);
    // The meter shows percent: a level of 0.5 reads 50.
    ASSERT_TRUE(eventually([&] { return live->level_meter()->value() == 50; }));

    // Segments arrive on the live worker; Japanese sentences follow each other without a space.
    from_another_thread([&] {
        bus.publish_segment({0.0, 3.0, "今日は来期の予算について確認します。"});
        bus.publish_segment({3.0, 6.0, "見積もりは金曜日までです。"});
    });
    ASSERT_TRUE(eventually([&] {
        return live->live_log()->toPlainText() == QStringLiteral("今日は来期の予算について確認します。見積もりは金曜日までです。");
    }));

    // Speech that runs on shows as a provisional tail after the final text, replaced in place by
    // the final text when it comes.
    from_another_thread([&] { bus.publish_live_text({3, true, 6.0, 9.5, {}, "次回の日程は", 0.0}); });
    // The message is marked provisional by its true flag and carries no segments. Its text must
    // appear both as the tail and at the end of the log.
    ASSERT_TRUE(eventually([&] { return live->provisional_tail() == QStringLiteral("次回の日程は"); }));
    EXPECT_TRUE(live->live_log()->toPlainText().endsWith(QStringLiteral("金曜日までです。次回の日程は")));
    from_another_thread([&] {
        const Segment said{6.2, 10.8, "次回の日程は来週水曜日です。", std::nullopt};
        // The same sentence goes out twice, as a segment and as the final live text under the same
        // number 3. The exact comparison below fails if it is written twice or if the provisional
        // words stay in front of it.
        bus.publish_segment(said);
        bus.publish_live_text({3, false, 6.0, 11.0, {said}, said.text, 0.0});
    });
    ASSERT_TRUE(eventually([&] {
        return live->live_log()->toPlainText() ==
               QStringLiteral("今日は来期の予算について確認します。見積もりは金曜日までです。次回の日程は来週水曜日です。");
    }));
    EXPECT_TRUE(live->provisional_tail().isEmpty());
    // English words and sentences keep their spaces, the provisional tail's included.
    from_another_thread([&] {
        bus.publish_segment({11.0, 12.0, "Thank you."});
        bus.publish_live_text({4, true, 12.0, 14.0, {}, "See you", 0.0});
    });
    ASSERT_TRUE(eventually([&] { return live->provisional_tail() == QStringLiteral("See you"); }));
    // Shows both joins at once: no space after the Japanese full stop, but one between "Thank
    // you." and the provisional "See you".
    EXPECT_TRUE(live->live_log()->toPlainText().endsWith(QStringLiteral("水曜日です。Thank you. See you")));
    from_another_thread([&] {
        const Segment said{12.0, 14.5, "See you next week.", std::nullopt};
        bus.publish_segment(said);
        bus.publish_live_text({4, false, 12.0, 15.0, {said}, said.text, 0.0});
    });
    ASSERT_TRUE(eventually([&] {
        return live->live_log()->toPlainText().endsWith(QStringLiteral("水曜日です。Thank you. See you next week."));
    }));
    EXPECT_TRUE(live->provisional_tail().isEmpty());
    EXPECT_FALSE(live->delay_label()->isVisible());  // nothing waits

    // A finished transcript of 50 characters or more is transformed into minutes on the second tab.
    // The service's own end of this (empty) recording is held back until the test's has been shown.
    recorder.load()->hold_stop();
    live->stop_button()->click();
    EXPECT_FALSE(live->stop_button()->isEnabled());  // the stop button only ever stops
    // Joining the meeting's segments gives a transcript long enough to be transformed, so this run
    // takes the path that ends in minutes.
    std::string text;
    for (const auto& s : test::meeting_segments()) text += s.text;
    from_another_thread([&] { bus.publish_finished({std::nullopt, text, std::nullopt}); });
    ASSERT_TRUE(eventually([&] { return !live->minutes_field()->toPlainText().isEmpty(); }));
    EXPECT_EQ(status(live->status_label()), "✨ すべての処理が完了しました");
    // The second tab, holding the minutes, has come to the front by itself.
    EXPECT_EQ(live->results()->currentIndex(), 1);
    EXPECT_TRUE(live->start_button()->isEnabled());
    EXPECT_EQ(live->level_meter()->value(), 0);
    // Until this release the recorder's stop is held up, and the wait for background work below
    // depends on it.
    recorder.load()->release_stop();
    desktop.controller()->wait_for_background();
}

// Two ways a result must not become live minutes: it belongs to a stored file, or it is too short
// to be worth a transformation.
TEST_F(Desktop, AShortLiveTranscriptSkipsTheTransformationAndOtherScreensResultsAreLeftAlone) {
    config.set_first_run_completed();
    auto& desktop = start();
    auto* live = desktop.live_view();
    live->start_button()->click();
    ASSERT_TRUE(eventually([&] { return recorder.load() != nullptr; }));
    // The service's own end of this (empty) recording is held back until the test's has been shown.
    recorder.load()->hold_stop();
    live->stop_button()->click();
    // A stored file's result is the file screen's, even while this screen waits for its own.
    from_another_thread([&] { bus.publish_finished({7, std::string(60, 'x'), std::nullopt}); });
    // The result just published has the id 7 and 60 characters, above the limit of 50. If the live
    // screen ignores it, the id must be the reason and not its length.
    QCoreApplication::processEvents();
    EXPECT_TRUE(live->minutes_field()->toPlainText().isEmpty());
    // Start staying disabled shows that the screen is still waiting for its own result.
    EXPECT_FALSE(live->start_button()->isEnabled());

    // Seven characters, far below 50. The message shown instead gives the reason first and then
    // the transcript itself, so the words are not lost.
    from_another_thread([&] { bus.publish_finished({std::nullopt, "短い会話です。", std::nullopt}); });
    ASSERT_TRUE(eventually([&] { return live->start_button()->isEnabled(); }));
    EXPECT_EQ(live->minutes_field()->markdown().toStdString(),
              "文字起こしデータが短すぎるため、AI変換はスキップされました。\n\n短い会話です。");
    EXPECT_EQ(status(live->status_label()), "⚠️ 文字起こし完了 (AI変換スキップ)");
    recorder.load()->release_stop();
    desktop.controller()->wait_for_background();
}

// Takes the window down while a transcription runs and progress is still being published. The
// meeting stored earlier must survive, and the cancelled file must leave no entry.
TEST_F(Desktop, ClosingTheWindowDuringATranscriptionNeitherCrashesNorLosesStoredMeetings) {
    store::NewMeeting earlier;
    earlier.title = "前回の会議";
    earlier.transcript = "既に保存された内容";
    earlier.project_name = "その他";
    const auto kept = history.add_meeting(earlier);
    auto& desktop = start();
    const auto media = dir / "closing.wav";
    test::run_or_fail({"sox", "-n", "-r", "16000", "-c", "1", media.string(), "synth", "3", "sine", "300"});
    backend->gate_open = false;
    desktop.file_view()->on_file_picked(QString::fromStdString(media.string()));
    ASSERT_TRUE(backend->wait_running());
    // Events still in flight as the window goes.
    std::thread publisher([&] {
        // Sends 200 values from 0 to 0.995 while the main thread closes the window, so some may
        // arrive before, during or after the destruction of the widgets.
        for (int i = 0; i < 200; ++i) bus.publish_progress(i / 200.0);
    });
    window->close();
    app.reset();
    window.reset();
    // Joined only after the teardown, so that the two overlap. The bus belongs to the fixture and
    // is still alive for the publisher.
    publisher.join();
    // Delivers whatever is still queued, so an event aimed at a destroyed widget would show itself
    // here.
    QCoreApplication::processEvents();
    EXPECT_TRUE(history.get_meeting(kept).has_value());
    EXPECT_EQ(history.count_meetings(), 1);  // the cancelled file is not half-stored
}

// Unlike a file job, which is cancelled, a live recording cannot be repeated, so closing the
// window has to finish and store it.
TEST_F(Desktop, ClosingTheWindowDuringALiveRecordingFinishesAndStoresIt) {
    config.set_first_run_completed();
    auto& desktop = start();
    desktop.live_view()->start_button()->click();
    ASSERT_TRUE(eventually([&] { return recorder.load() != nullptr; }));
    // Ten seconds of sound reach the live worker, which transcribes them.
    recorder.load()->chunk_queue.push({std::vector<float>(160000, 0.3f), 0});
    // The chunk holds 160000 samples, ten seconds at 16 kHz. Once its text is in the log, the
    // worker has transcribed it and there is something to store when the window closes.
    ASSERT_TRUE(eventually([&] { return !desktop.live_view()->live_log()->toPlainText().isEmpty(); }));
    window->close();
    // The history is read right after the teardown without any waiting, so the destruction itself
    // must not return before the recording is stored.
    app.reset();
    window.reset();
    const auto meetings = history.get_all_meetings();
    ASSERT_EQ(meetings.size(), 1u);
    const auto stored = history.get_meeting(meetings[0].id);
    ASSERT_TRUE(stored && stored->transcript);
    EXPECT_NE(stored->transcript->find("来期の予算"), std::string::npos) << *stored->transcript;
}

// The one live test with a real sound stream and engine: speech synthesized to a file is played
// into the test sound server and recorded from there. It checks that a stored meeting with an
// audio file results, not the exact words.
TEST_F(Desktop, ALiveRecordingFromTheScreenOnTheTestSoundServerIsStored) {
    if (std::getenv("KESMIRA_TEST_PULSE") == nullptr) GTEST_SKIP() << "no test PulseAudio (scripts/test starts one)";
    // The real recorders and the real engine: "base" is the tiny generated model here.
    auto o = options();
    // Removes the fake backend from the options, so the transcriber uses its own engine with the
    // model copied in below.
    o.transcriber.backend = nullptr;
    o.transcriber.threads = 2;
    o.transcriber.temperature_fallback = false;
    o.controller.service.make_recorder = [](const std::string& source, const std::filesystem::path& mp3) {
        return capture::create_recorder({}, 0, 0, source, mp3);  // a stream, as the program records
    };
    const auto base = speech::HubModelCache(dir / "whisper").repo_dir() / "snapshots" / "r1" / "ggml-base-q8_0.bin";
    // overwrite_existing is needed because the fixture's cache can already hold a file under this
    // name, and copy_file would otherwise fail.
    std::filesystem::copy_file(test::media_fixtures().tiny_model, base,
                               std::filesystem::copy_options::overwrite_existing);
    config.set_first_run_completed();
    const auto speech = dir / "speech.wav";
    test::run_or_fail({"espeak-ng", "-w", speech.string(),
                       "Good morning everyone. The budget for the next quarter is still open. Please send your "
                       "estimates by Friday."});

    window = std::make_unique<QMainWindow>();
    window->show();
    app = std::make_unique<DesktopApp>(window.get(), o);
    auto* live = app->live_view();
    live->start_button()->click();
    // Playback starts only once the recording is shown as running; sound played earlier would be
    // missing from it.
    ASSERT_TRUE(eventually([&] { return status(live->status_label()) == "🔴 録音中..."; }))
        << status(live->status_label());
    auto player = platform::ChildProcess::start({"paplay", "-d", "kesmira_speakers", speech.string()}, {});
    ASSERT_TRUE(player);
    // The meter moves while the speech plays.
    int loudest = 0;
    // Keeps the highest level seen, because the meter can fall back between two looks. The return
    // value is not used; the check on loudest after the recording decides.
    eventually([&] {
        loudest = std::max(loudest, live->level_meter()->value());
        return loudest > 0;
    });
    player->wait_for(std::chrono::seconds(30));
    live->stop_button()->click();
    // The real engine has to finish its work, so this wait has a much longer limit than the
    // others.
    ASSERT_TRUE(eventually([&] { return live->start_button()->isEnabled(); }, 120000)) << status(live->status_label());
    EXPECT_GT(loudest, 0);

    const auto meetings = history.get_all_meetings();
    ASSERT_EQ(meetings.size(), 1u);
    const auto stored = history.get_meeting(meetings[0].id);
    ASSERT_TRUE(stored && stored->audio_path);
    EXPECT_TRUE(std::filesystem::exists(*stored->audio_path));
    EXPECT_EQ(stored->category, "定例会議");
}

// Uses no window: it checks that messages from Qt pass through the bridge into the program's log
// with their level, and that those below the buffer's level are dropped.
TEST(QtLogBridge, QtMessagesReachTheLoggerWithTheirLevel) {
    application();
    test::TempDir dir;
    LOG_BUFFER().clear();
    // Without console output and a banner, the only line expected in the buffer is the probe
    // itself.
    setup_logger({.logs_dir = dir.path(), .console = ConsoleLog::Off, .write_banner = false});
    ui::install_qt_log_bridge();
    qWarning("bridge probe %d", 7);
    qDebug("debug probe");  // below the buffer's level
    const auto lines = LOG_BUFFER().lines();
    // Two messages were sent and one line is expected, so the count alone proves that the debug
    // message was filtered out.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("| WARNING | Qt: bridge probe 7")) << lines[0];
    // The handler is global to the process. Null puts Qt's default back, so later tests do not log
    // through this one's setup.
    qInstallMessageHandler(nullptr);
}

// The speed factors give the time needed per unit of speech. The live screen picks its warning
// from them, and the settings screen turns the same figures into minutes for an hour of meeting.
TEST_F(Desktop, TheLiveScreenWarnsWhenTheChosenModelFallsBehindSpeechAndTheSettingsShowTheSpeed) {
    {
        // The inner block ends the lock before the app starts; held any longer, it would block a
        // reader of the advice on another thread.
        std::lock_guard lock(advice_mutex);
        advice.factors = {{"tiny", 0.1}, {"base", 0.3}, {"small", 0.8}, {"medium", 2.4}, {"large-v3", 5.0}};
    }
    auto& desktop = start();
    auto* live = desktop.live_view();
    auto* warning = live->findChild<QLabel*>("liveSpeedWarning");
    ASSERT_NE(warning, nullptr);
    auto* whisper = live->whisper_dropdown();
    // The warning follows the index itself, so no activated signal is needed here, unlike for a
    // choice that must be saved.
    whisper->setCurrentIndex(whisper->findData(QStringLiteral("medium")));
    EXPECT_TRUE(warning->isVisibleTo(live));
    // At a factor of 2.4, ten minutes of speech take 24 minutes to transcribe, which leaves the
    // text 10 × (2.4 − 1) = 14 minutes behind.
    EXPECT_EQ(warning->text().toStdString(),
              "⚠️ このPCでは medium の文字起こしが話す速さに追いつきません（話した時間の約2.4倍かかります）。"
              "10分話すと文字が約14分遅れます。ライブ録音には base がおすすめです");
    // small keeps up with speech, if only just: a milder word, since a long turn falls behind.
    whisper->setCurrentIndex(whisper->findData(QStringLiteral("small")));
    EXPECT_TRUE(warning->isVisibleTo(live));
    EXPECT_EQ(warning->text().toStdString(),
              "⚠️ このPCでは small の文字起こしに話した時間の約0.80倍かかり、余裕がありません。長く話すと文字が遅れることが"
              "あります。ライブ録音には base がおすすめです");
    // base has room to spare: nothing to warn about.
    whisper->setCurrentIndex(whisper->findData(QStringLiteral("base")));
    // At 0.3 base needs less than a third of the speaking time, so the label must disappear again
    // and not keep the text for small.
    EXPECT_FALSE(warning->isVisibleTo(live));
    whisper->setCurrentIndex(whisper->findData(QStringLiteral("large-v3-turbo")));  // not measured: no figure to tell
    EXPECT_FALSE(warning->isVisibleTo(live));

    auto* main = desktop.main_window();
    // Looks for the settings screen by its object name, trying the six destinations in turn, so
    // the test does not depend on its place in the rail.
    for (int i = 0; i < 6 && main->current_screen()->objectName() != "settingsScreen"; ++i) main->destination(i)->click();
    ASSERT_EQ(main->current_screen()->objectName().toStdString(), "settingsScreen");
    auto* speed = main->current_screen()->findChild<QLabel*>("speedFigure");
    ASSERT_NE(speed, nullptr);
    // Sentences: what the chosen model costs, for a file and live, and what is advised.
    EXPECT_TRUE(eventually([&] {
        // With the factors above, an hour takes 60 × 0.3 = 18 minutes on base and 60 × 0.8 = 48 on
        // small. base is current because it was saved or is the default, and small is advised for
        // files since waiting matters less there.
        return speed->text().toStdString() ==
               "いま選んでいる base では、1時間の会議の文字起こしに約18分かかります。ライブ録音でも話す速さに余裕をもって"
               "追いつきます。ファイルには small（約48分）がおすすめです。ライブ録音にもこのモデルがおすすめです。";
    })) << speed->text().toStdString();
}

// A model file placed in the imported folder appears in both Whisper lists under its file name
// without the extension, and that name is what the config stores.
TEST_F(Desktop, AnImportedModelIsOfferedBesideTheSizesAndChosenByItsName) {
    // Written before start() so the file is there when the lists are filled. The non-ASCII name
    // also checks that it survives the way from disk to dropdown and back into the config.
    test::write_file(dir / "whisper" / "imported" / "kotoba-日本語.bin", "whisper.cpp model");
    auto& desktop = start();
    for (auto* dropdown : {desktop.file_view()->whisper_dropdown(), desktop.live_view()->whisper_dropdown()}) {
        // findData returns -1 for a value that is not in the list, so 0 or more means the entry
        // exists.
        EXPECT_GE(dropdown->findData(QStringLiteral("base")), 0);
        EXPECT_GE(dropdown->findData(QString::fromStdString("kotoba-日本語")), 0);
    }
    auto* whisper = desktop.file_view()->whisper_dropdown();
    whisper->setCurrentIndex(whisper->findData(QString::fromStdString("kotoba-日本語")));
    // Stands for the user's own choice: changing the index from code does not emit this signal,
    // and the config is checked right after it.
    emit whisper->activated(whisper->currentIndex());
    EXPECT_EQ(ConfigManager(dir / "config.json").get_whisper_model(), "kotoba-日本語");
}

// The sound stopping mid-recording shows a banner at once, says when it is back, and a server
// that stays away ends the recording as the stop button would.
TEST_F(Desktop, ALostSoundStreamShowsABannerAndAGiveUpStopsTheRecording) {
    config.set_first_run_completed();
    auto& desktop = start();
    auto* live = desktop.live_view();
    live->start_button()->click();
    ASSERT_TRUE(eventually([&] { return recorder.load() != nullptr; }));
    // Hidden at first, so the visible banner below can only come from the lost stream.
    EXPECT_FALSE(live->stream_banner()->isVisibleTo(live));

    using Kind = capture::StreamEvent::Kind;
    from_another_thread([&] { recorder.load()->tell({Kind::Lost, "the sound server closed the connection", 12.0, 0.0}); });
    ASSERT_TRUE(eventually([&] { return live->stream_banner()->isVisibleTo(live); }));
    EXPECT_EQ(live->stream_banner()->text().toStdString(), pipeline::STREAM_LOST_STATUS);
    from_another_thread([&] { recorder.load()->tell({Kind::Restored, {}, 12.0, 2.5}); });
    // The event's last value is the length of the gap, 2.5 seconds, and the banner names it, so
    // the user knows how much sound is missing.
    ASSERT_TRUE(eventually([&] { return live->stream_banner()->text().contains(QStringLiteral("[2.5 秒]")); }));
    EXPECT_TRUE(live->stop_button()->isEnabled());  // still recording

    from_another_thread([&] { recorder.load()->tell({Kind::GaveUp, "it did not come back within 30 s", 12.0, 30.0}); });
    // Nobody presses stop here. The start button can only come back because giving up ended the
    // recording by itself.
    ASSERT_TRUE(eventually([&] { return live->start_button()->isEnabled(); }));
    EXPECT_FALSE(live->stop_button()->isEnabled());
    EXPECT_TRUE(live->stream_banner()->isVisibleTo(live));  // why it stopped stays in view
    EXPECT_EQ(live->stream_banner()->text().toStdString(), pipeline::STREAM_GAVE_UP_STATUS);
    desktop.controller()->wait_for_background();
}

// No model to be had: the window says so in its own words when the recording starts, records
// anyway, and at the end names the model as the cause (not a transcript that was too short).
TEST_F(Desktop, ARecordingWithoutAModelNamesTheModelAsTheCause) {
    config.set_first_run_completed();
    // Set before the app starts, so the recording begins with no model available.
    backend->no_model = true;
    auto& desktop = start();
    auto* live = desktop.live_view();
    live->start_button()->click();
    ASSERT_TRUE(eventually([&] { return recorder.load() != nullptr; }));
    // Searched for as a part of the status, since the same line also names the model that could
    // not be downloaded.
    ASSERT_TRUE(eventually([&] { return status(live->status_label()).find(pipeline::NO_MODEL_RECORDING_STATUS) != std::string::npos; }))
        << status(live->status_label());
    EXPECT_NE(status(live->status_label()).find("Whisperモデル「ggml-base.bin」をダウンロードできませんでした"), std::string::npos);
    EXPECT_TRUE(live->stop_button()->isEnabled());  // recording goes on
    live->stop_button()->click();
    ASSERT_TRUE(eventually([&] { return live->start_button()->isEnabled(); }));
    const auto minutes = live->minutes_field()->toPlainText().toStdString();
    EXPECT_NE(minutes.find("ダウンロードできませんでした"), std::string::npos) << minutes;
    // The transcript of this recording is empty and would also count as too short. That
    // explanation must not appear, because it would hide the real cause.
    EXPECT_EQ(minutes.find("短すぎる"), std::string::npos) << minutes;
    desktop.controller()->wait_for_background();
}
