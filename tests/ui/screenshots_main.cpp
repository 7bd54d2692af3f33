// Renders the window's screens in their main states into PNG files, over fake services and a
// language model with fixed Japanese answers: `kesmira_screenshots DIR`.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QLineEdit>
#include <QMainWindow>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/logging.h"
#include "desktop_fakes.h"
#include "pipeline/transcription_controller.h"
#include "speech/speaker_diarization.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "store/glossary.h"
#include "ui/chat_message.h"
#include "ui/chat_view.h"
#include "ui/desktop_app.h"
#include "ui/gui_entry.h"
#include "ui/history_view.h"
#include "ui/markdown_view.h"
#include "ui/meeting_detail_dialog.h"
#include "ui/settings_view.h"
#include "ui/theme.h"

using namespace kesmira;
namespace fs = std::filesystem;

namespace {

// Set once by main(), as an absolute path and before the first save(). Each picture goes straight
// into it, so two shots with one name would leave only the later one.
fs::path out_dir;
// Counts pictures that could not be written, waits that timed out and detail dialogs too big for
// their window. A failure does not stop the run; main() turns any count above zero into exit
// status 1.
int failures = 0;

// Gives the window time to catch up: handling one event can queue others, such as a layout that
// asks for a repaint, so five rounds are run. Each waits 20 ms, which makes about 100 ms for every
// picture.
void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QTest::qWait(20);
    }
}

// Settles first, so callers can change the window and save at once. Because that runs the event
// loop and grab() touches widgets, call it on the GUI thread only, and expect pending work to go
// on during the call.
void save(QWidget* widget, const char* name) {
    settle();
    const auto path = out_dir / (std::string(name) + ".png");
    // grab() has the widget paint itself into a pixmap, so it works on the offscreen platform too.
    // The file's suffix tells Qt to write PNG.
    if (!widget->grab().save(QString::fromStdString(path.string()))) {
        std::fprintf(stderr, "screenshots: could not write %s\n", path.string().c_str());
        ++failures;
        return;
    }
    // Only files that were really written are listed on stdout; complaints go to stderr, so the
    // list can be piped on.
    std::printf("%s\n", path.string().c_str());
}

// Keeps processing events while it polls, so queued results can reach the widgets and make the
// condition true. After 20 seconds without success it reports `what`, counts a failure and returns
// as usual, and the caller goes on to its next step.
template <typename Condition>
void wait_for(Condition condition, const char* what) {
    if (!QTest::qWaitFor(condition, 20000)) {
        std::fprintf(stderr, "screenshots: timed out waiting for %s\n", what);
        ++failures;
    }
}

// One running window over its own fakes. The app is given a pointer to `window` and options made
// by the fakes, so it has to go first: the destructor resets it while the window member and the
// fakes base are still alive.
struct Session : test::DesktopFakes {
    QMainWindow window;
    std::unique_ptr<ui::DesktopApp> app;

    explicit Session(bool first_run = false, std::function<void(ui::DesktopOptions&)> adjust = {}) {
        // Must happen before DesktopApp is built. With `first_run` true the mark is left out,
        // which the live scene uses to get its welcome dialog.
        if (!first_run) config.set_first_run_completed();
        window.resize(1100, 850);
        window.show();
        auto o = options();
        if (adjust) adjust(o);
        app = std::make_unique<ui::DesktopApp>(&window, o);
        // Sets the size again once the app has filled the window, so pictures come out at 1100x850
        // whatever building the screens did to it.
        window.resize(1100, 850);
    }
    ~Session() { app.reset(); }
};

// Puts the diarization models into the fakes' model folder before anyone can pick the returned
// file; the result scene waits for a second speaker's label, so it needs both the models and a
// recording with two voices.
fs::path meeting_audio(test::DesktopFakes& fakes) {
    test::write_diarization_models(fakes.models.base_dir());
    const auto media = fakes.dir / "定例会議.wav";
    test::write_two_voices(media);
    return media;
}

// A few stored meetings for the history and chat screens: one with minutes, speakers and a
// recording, one with a named speaker, one knowledge document.
std::int64_t store_meetings(test::DesktopFakes& fakes) {
    const auto audio = fakes.dir / "budget.wav";
    // Without an input file (`-n`) sox generates the recording: a quiet 31-second tone, mono at 16
    // kHz.
    test::run_or_fail(
        {"sox", "-n", "-r", "16000", "-c", "1", audio.string(), "synth", "31", "sine", "300", "vol", "0.1"});
    std::vector<Segment> segments;
    int turn = 0;
    // Every third segment goes to speaker 1, the others to speaker 0: 0, 0, 1, 0, 0, 1 and so on.
    for (const auto& s : test::meeting_segments())
        segments.push_back({s.start_s, s.end_s, s.text, turn++ % 3 == 2 ? 1 : 0});
    // Brings in a third speaker, turning the start into 0, 0, 1, 2, 0, 1. Needs at least four
    // segments from meeting_segments().
    segments[3].speaker = 2;
    std::string transcript;
    for (const auto& s : segments) transcript += s.text;
    // Stores one meeting and returns its id. With `with_audio` the shared transcript, segments and
    // recording are used and `text` is ignored, which is why the budget meeting passes an empty
    // one.
    auto add = [&](const std::string& title, const std::string& project, const std::string& category,
                   const std::string& utc, bool with_audio, const std::string& text,
                   const std::string& source = "meeting") {
        store::NewMeeting meeting;
        meeting.title = title;
        meeting.transcript = with_audio ? transcript : text;
        meeting.project_name = project;
        meeting.category = category;
        meeting.source_type = source;
        if (with_audio) {
            meeting.audio_path = audio.string();
            meeting.transcript_segments = segments;
        }
        const auto id = fakes.history.add_meeting(meeting);
        // Replaces the time of storing with a fixed one, so the pictures do not change with the
        // day they are made.
        fakes.history.update_meeting(id, {{"timestamp", utc}});
        return id;
    };
    // The history scene relies on these four records: it waits for four cards in the whole list
    // and for two when searching 定例, which occurs in the budget meeting's category and in the
    // weekly meeting's title. Adding or renaming a record here means adjusting those counts.
    add("経費精算の手順", "総務", "マニュアル", "2026-02-20 00:15:00", false,
        "経費は月末までに申請し、領収書を添付する。", "document");
    add("採用面談の振り返り", "人事", "面談", "2026-03-02 06:00:00", false,
        "新卒採用の二次面談を実施し、評価を共有した。");
    const auto budget = add("来期予算の確認", "営業", "定例会議", "2026-03-04 01:00:00", true, "");
    fakes.history.update_minutes(budget, test::meeting_minutes(), "gemma4:e2b");
    // The keys are the speaker numbers of the segments. Speaker 2 is left out, so the detail
    // dialog has both named speakers and one without a name to show.
    fakes.history.update_meeting(budget, {{"speaker_names", std::string(R"({"0":"山本","1":"田中"})")}});
    add("開発部 週次定例", "開発", "定例会議", "2026-03-05 00:30:00", false,
        "スプリントの進捗を確認し、リリース日を決めた。");
    // Two captured slides of the budget meeting.
    const std::pair<double, const char*> slides[] = {{8.0, "来期予算案"}, {18.0, "部門別の要望"}};
    // Both times lie within the 31-second recording. The file name keeps whole seconds only,
    // giving slide_8.jpg and slide_18.jpg; two slides within the same second would overwrite each
    // other.
    for (const auto& [at, caption] : slides) {
        QImage slide(640, 360, QImage::Format_RGB32);
        slide.fill(QColor("#ECEFF1"));
        QPainter painter(&slide);
        painter.fillRect(QRect(0, 0, 640, 70), QColor("#0D47A1"));
        painter.setPen(Qt::white);
        painter.setFont(ui::ThemeManager::font(34, true));
        painter.drawText(QRect(24, 0, 600, 70), Qt::AlignVCenter, QString::fromUtf8(caption));
        painter.setPen(QColor("#37474F"));
        painter.setFont(ui::ThemeManager::font(24));
        painter.drawText(QRect(40, 110, 560, 220), Qt::AlignLeft,
                         QStringLiteral("・広告費 +10%\n・開発部 増員 2名\n・見積もり提出 来週金曜"));
        // Ends the painting before the image is saved, rather than leaving it to the painter's
        // destructor at the end of the loop body.
        painter.end();
        const auto file = fakes.dir / ("slide_" + std::to_string(static_cast<int>(at)) + ".jpg");
        slide.save(QString::fromStdString(file.string()), "JPG");
        fakes.history.add_visual_context(budget, at, file.string());
    }
    return budget;
}

// Every screen and the detail dialog in a window of `size`, as files named `prefix`_….
void small_screen(QSize size, const std::string& prefix) {
    auto shot = [&prefix](QWidget* widget, const std::string& name) { save(widget, (prefix + "_" + name).c_str()); };
    Session s;
    // Has to follow the construction of Session, which sets its own size twice.
    s.window.resize(size);
    const auto budget = store_meetings(s);
    auto* main = s.app->main_window();
    // Setup news is published from a second thread, as in real use. join() blocks the GUI thread
    // meanwhile, so nothing published here may wait for that thread; the window catches up when
    // save() processes events.
    std::thread([&] {
        s.setup_status(make_status(StatusCode::SetupEngineUnreachable)
                           .because(FailureKind::HostNotFound,
                                    "cannot connect to https://github.com/ollama/ollama/releases/download/v0.12.0/"
                                    "ollama-linux-amd64.tgz: Could not resolve host: github.com"));
    }).join();
    shot(&s.window, "file_setup_failed");
    main->show_setup_details();
    if (auto* details = main->findChild<QDialog*>("setupDetails")) {
        save(details, (prefix + "_setup_details").c_str());
        details->reject();
    }
    // Ends the failed setup, so the screens that follow are taken in the normal state.
    std::thread([&] { s.setup_complete(); }).join();
    // A folder handed over: refused at once, in Japanese.
    const auto folder = s.dir / "会議 録音 フォルダ";
    std::filesystem::create_directories(folder);
    s.app->open_request(folder);
    shot(&s.window, "file_refused_folder");
    // A later start handed a file over: picked, waiting for the user.
    const auto handed = s.dir / "週次定例 03-11.wav";
    test::run_or_fail({"sox", "-n", "-r", "16000", "-c", "1", handed.string(), "synth", "1", "sine", "300"});
    // The rail's entries are addressed by position: 1 live, 2 history, 3 chat, 4 settings, 5
    // about. Going to the history first means that the request itself has to bring the file screen
    // back for the next picture.
    main->destination(2)->click();
    s.app->open_request(handed);
    shot(&s.window, "file_handed_over");
    s.app->file_view()->simple_switch()->click();
    shot(&s.window, "file_settings");
    // A second click puts the switch back, so later pictures start from the simple layout again.
    s.app->file_view()->simple_switch()->click();
    main->destination(1)->click();
    shot(&s.window, "live");
    auto* view = s.app->history_view();
    main->destination(2)->click();
    // Equal counts alone are not enough: before the first refresh both are 0 and the wait would
    // end on an empty list. With two started and one shown it goes on until the later result is
    // in.
    wait_for([&] { return view->refreshes_started() > 0 && view->refreshes_shown() == view->refreshes_started(); },
             "the list");
    shot(&s.window, "history");
    view->show_details(budget);
    wait_for([&] { return view->detail_dialog() != nullptr && view->detail_dialog()->isVisible(); }, "the dialog");
    auto* dialog = view->detail_dialog();
    // The dialog may be as wide as the window but must leave 40 pixels of its height: at most 728
    // in a 768-pixel window, 680 in one of 720. A larger one counts as a failure, yet its tabs are
    // still pictured.
    if (dialog->height() > size.height() - 40 || dialog->width() > size.width()) {
        std::fprintf(stderr, "screenshots: the detail dialog needs %dx%d in a %dx%d window\n", dialog->width(),
                     dialog->height(), size.width(), size.height());
        ++failures;
    }
    // In tab order, one name for each of the five indexes the loop visits; a new tab needs a name
    // here and a higher limit.
    const char* names[] = {"detail_transcript", "detail_speakers", "detail_minutes", "detail_images",
                           "detail_playback"};
    for (int tab = 0; tab < 5; ++tab) {
        dialog->tabs()->setCurrentIndex(tab);
        shot(dialog, names[tab]);
    }
    dialog->close_dialog();
    settle();
    main->destination(3)->click();
    shot(&s.window, "chat");
    main->destination(4)->click();
    auto* settings = s.app->settings_view();
    wait_for([&] { return settings->loaded(); }, "the settings");
    shot(&s.window, "settings");
    settings->tabs()->setCurrentIndex(1);
    shot(&s.window, "settings_advanced");
    settings->tabs()->setCurrentIndex(2);
    wait_for([&] { return !settings->model_list()->findChildren<QWidget*>("modelRow").isEmpty(); }, "the models");
    shot(&s.window, "settings_maintenance");
    main->destination(5)->click();
    shot(&s.window, "about");
}

}  // namespace

// Returns 2 for wrong usage, 1 if anything failed and 0 otherwise. Each scene sits in a block of
// its own, so its app, window and fakes are gone before the next scene builds new ones.
int main(int argc, char** argv) {
    // The diarization worker is this program, started again.
    if (qEnvironmentVariable("KESMIRA_TEST_HELPER") == QStringLiteral("diarize-worker")) {
        // Decided before anything else, so that a worker start is not held to the DIR argument and
        // never creates a QApplication.
        return speech::run_diarization_worker();
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: kesmira_screenshots DIR\n");
        return 2;
    }
    out_dir = fs::absolute(argv[1]);
    fs::create_directories(out_dir);
    // Qt picks its platform when QApplication is constructed, so this and the media backend have
    // to be settled before that. A platform already set by the caller wins, which allows watching
    // the run on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ui::select_media_backend();
    QApplication qt(argc, argv);
    ui::ThemeManager::apply_theme(qt);

    {  // The boot screen, caught at its fourth step with a setup message.
        QMainWindow* window_seen = nullptr;
        // Built by hand because the boot callback uses the fakes and the window and must be in the
        // options before DesktopApp is constructed. Declaring the app last also makes it the first
        // to be destroyed.
        test::DesktopFakes fakes;
        QMainWindow window;
        window.resize(1100, 850);
        window.show();
        window_seen = &window;
        auto o = fakes.options();
        o.on_boot_step = [&](int step) {
            if (step == 4) {
                fakes.setup_status(make_status(StatusCode::SetupEngineWaking));
                // The picture is taken inside the callback, so the boot stands still at this step
                // until save() returns.
                save(window_seen, "boot");
            }
        };
        fakes.setup_phase = ui::SetupPhase::Working;
        ui::DesktopApp app(&window, o);
        // The setup's word and its download under the rail, from the setup thread.
        std::thread([&] {
            // The amounts and the progress below tell the same story: 2530.4 of 7230.0 MB is about
            // 0.35. Change them together.
            fakes.setup_status(make_status(StatusCode::SetupModelDownloading)
                                   .with("model", "gemma4:e2b")
                                   .with("stage", "pulling")
                                   .with("done_mb", "2530.4")
                                   .with("total_mb", "7230.0"));
            fakes.bus.publish_progress(0.35);
        }).join();
        save(&window, "main_setup_running");
        // The setup gives up: its word stays under the rail and files can still be transcribed.
        std::thread([&] { fakes.setup_status(make_status(StatusCode::SetupEngineFailed)); }).join();
        fakes.setup_phase = ui::SetupPhase::Failed;
        // The button becoming usable is the sign that the window has taken in the failure, which a
        // fixed delay could miss.
        wait_for([&] { return app.file_view()->pick_button()->isEnabled(); }, "the setup's end");
        save(&window, "main_setup_failed");
    }
    {
        Session s;
        save(&s.window, "file_empty");
        s.app->file_view()->simple_switch()->click();
        save(&s.window, "file_settings");
        s.app->file_view()->simple_switch()->click();

        // The gate must be shut before the file is picked; otherwise the result could arrive
        // before the transcribing picture is taken. It is opened only after that picture.
        s.backend->gate_open = false;
        s.app->file_view()->on_file_picked(QString::fromStdString(meeting_audio(s).string()));
        s.backend->wait_running();
        std::thread([&] {
            s.bus.publish_status("🎙️ 文字起こし中... (定例会議.wav)");
            s.bus.publish_progress(0.42);
        }).join();
        save(&s.window, "file_transcribing");
        s.backend->open_gate();
        auto* minutes = s.app->file_view()->minutes_field();
        wait_for([&] { return !minutes->toPlainText().isEmpty(); }, "the minutes");
        auto* transcript = s.app->file_view()->transcript_field();
        // Minutes in their field do not prove that the speakers are already marked in the
        // transcript, so this is a second wait. It looks for the label's exact wording.
        wait_for([&] { return transcript->toPlainText().contains(QStringLiteral("話者 2")); }, "the speaker labels");
        save(&s.window, "file_result");
        s.app->file_view()->results()->setCurrentIndex(1);
        save(&s.window, "file_result_transcript");
    }
    {
        Session s(true);
        auto* main = s.app->main_window();
        main->destination(1)->click();
        save(&s.window, "live_idle");
        if (auto* dialog = s.app->live_view()->findChild<QDialog*>("welcomeDialog")) {
            save(dialog, "live_welcome");
            dialog->findChild<QPushButton*>("welcomeBegin")->click();
        }
        auto* live = s.app->live_view();
        live->simple_switch()->click();
        save(&s.window, "live_settings");
        live->simple_switch()->click();
        live->start_button()->click();
        // The pointer is null until the start button has led to a recorder; the level can be set
        // only after that.
        wait_for([&] { return s.recorder.load() != nullptr; }, "the recorder");
        s.recorder.load()->set_level(0.62f);
        std::thread([&] {
            s.bus.publish_status("🔴 録音中...");
            for (const auto& segment : test::meeting_segments())
                s.bus.publish_segment({segment.start_s, segment.end_s, segment.text});
            // The next speaker is still talking: what has been heard so far, as a lighter tail.
            s.bus.publish_live_text({99, true, 60.0, 64.5, {}, "それでは次回の日程ですが、来週の水曜日の", 0.0});
        }).join();
        wait_for([&] { return live->level_meter()->value() > 0; }, "the level meter");
        wait_for([&] { return !live->provisional_tail().isEmpty(); }, "the provisional tail");
        save(&s.window, "live_recording");
        live->stop_button()->click();
        // Joins the same segments that were published during the recording, so the finished text
        // agrees with what the live screen showed.
        std::string text;
        for (const auto& segment : test::meeting_segments()) text += segment.text;
        std::thread([&] { s.bus.publish_finished({std::nullopt, text, std::nullopt}); }).join();
        wait_for([&] { return !live->minutes_field()->toPlainText().isEmpty(); }, "the live minutes");
        save(&s.window, "live_finished");
        main->destination(5)->click();
        save(&s.window, "about");
    }
    // Makes the displayed times independent of the machine's zone: a stored 01:00 UTC is 10:00 in
    // Tokyo. tzset() has the C library read the new value, and the two small_screen() runs below
    // inherit it.
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    {
        Session s;
        const auto budget = store_meetings(s);
        auto* main = s.app->main_window();
        auto* view = s.app->history_view();
        main->destination(2)->click();
        wait_for([&] { return view->refreshes_started() > 0 && view->refreshes_shown() == view->refreshes_started(); },
                 "the list");
        save(&s.window, "history_list");
        view->search_field()->setText(QStringLiteral("定例"));
        // Two of the four stored records contain the search word; the count shows that the
        // filtered list has replaced the full one.
        wait_for([&] { return view->list()->findChildren<QWidget*>("meetingCard").size() == 2; }, "the search");
        save(&s.window, "history_search");
        view->search_field()->clear();
        wait_for([&] { return view->list()->findChildren<QWidget*>("meetingCard").size() == 4; }, "the whole list");

        view->show_details(budget);
        wait_for([&] { return view->detail_dialog() != nullptr && view->detail_dialog()->isVisible(); }, "the dialog");
        auto* dialog = view->detail_dialog();
        wait_for([&] { return dialog->model_dropdown()->isEnabled(); }, "the model list");
        const char* names[] = {"history_detail_transcript", "history_detail_speakers", "history_detail_minutes",
                               "history_detail_images", "history_detail_playback"};
        for (int tab = 0; tab < 5; ++tab) {
            dialog->tabs()->setCurrentIndex(tab);
            // Playback is started only on the last tab, right before its picture, and uses the
            // generated tone stored with the budget meeting.
            if (tab == 4) dialog->play_segment(2);
            save(dialog, names[tab]);
        }
        dialog->close_dialog();
        settle();
        view->confirm_delete(budget, QStringLiteral("来期予算の確認"));
        wait_for([&] { return view->findChild<QDialog*>("deleteDialog") != nullptr; }, "the delete confirmation");
        if (auto* confirm = view->findChild<QDialog*>("deleteDialog")) {
            save(confirm, "history_delete_confirm");
            // Cancelled, not confirmed: the chat scene below asks about this very budget, so the
            // meeting has to stay.
            confirm->reject();
        }

        auto* chat = s.app->chat_view();
        main->destination(3)->click();
        wait_for([&] { return chat->projects_loaded() && chat->model_selector()->isEnabled(); }, "the chat's lists");
        save(&s.window, "chat_empty");
        chat->input()->setText(QStringLiteral("来期 予算 で決まったことは？"));
        wait_for([&] { return chat->preview_row()->isVisible(); }, "the preview");
        save(&s.window, "chat_preview");
        // Lets just two pieces of the answer through, and does so before sending. The count then
        // stands at 2 until more are allowed, which holds the half-written answer still for its
        // picture.
        s.chat_script.allow(2);
        chat->send();
        wait_for([&] { return s.chat_script.streamed == 2; }, "the first pieces");
        settle();
        save(&s.window, "chat_answering");
        s.chat_script.allow(1000);
        // The end is recognised by the status label's exact text, so rewording it in the chat view
        // makes this wait time out.
        wait_for([&] { return chat->status_label()->text() == QStringLiteral("回答完了"); }, "the answer");
        save(&s.window, "chat_answer_sources");

        auto* settings = s.app->settings_view();
        main->destination(4)->click();
        wait_for([&] { return settings->loaded(); }, "the settings");
        save(&s.window, "settings_basic");
        settings->provider_dropdown()->setCurrentIndex(1);
        // Qt emits activated() only when a user chooses an entry, not for setCurrentIndex(), so it
        // is emitted by hand for the handlers that listen to it.
        emit settings->provider_dropdown()->activated(1);
        settings->api_key_field()->setText(QStringLiteral("AIzaSyExampleKey0123456789"));
        save(&s.window, "settings_gemini");
        settings->tabs()->setCurrentIndex(1);
        save(&s.window, "settings_advanced");
        ui::set_combo_value(settings->cache_mode_dropdown(), "shared");
        settings->on_cache_mode_chosen("shared");
        // Looked up right after the handler returns, so the handler must open its question without
        // blocking; exec() would keep control until someone answered.
        if (auto* ask = settings->findChild<QDialog*>("cacheMoveDialog")) {
            save(ask, "settings_cache_move");
            ask->reject();
        }
        settings->tabs()->setCurrentIndex(2);
        wait_for([&] { return !settings->model_list()->findChildren<QWidget*>("modelRow").isEmpty(); }, "the models");
        save(&s.window, "settings_maintenance");
        // The glossary with a few of a company's names, one of them a project's.
        {
            // Writes to the session's own database without going through the settings view, which
            // is why the view is told to reload afterwards. The block closes this Glossary before
            // that.
            store::Glossary glossary(s.history.db_path());
            glossary.add("東和精機", "トウワセイキ");
            glossary.add("真壁", "マカベ");
            glossary.add("ミライノート");
            glossary.add("ルミナス計画", "ルミナスケイカク", std::string("開発"));
        }
        settings->tabs()->setCurrentIndex(3);
        settings->glossary()->reload();
        // Four rows for the four terms added above; another term needs a higher number here.
        wait_for([&] { return settings->glossary()->pending() == 0 && settings->glossary()->table()->rowCount() == 4; },
                 "the glossary");
        save(&s.window, "settings_glossary");
    }
    // The common laptop screens: every screen and the detail dialog, nothing cut off.
    small_screen(QSize(1366, 768), "laptop");
    small_screen(QSize(1280, 720), "hd");
    return failures == 0 ? 0 : 1;
}
