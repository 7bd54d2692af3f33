// Renders the window's screens in their main states into PNG files, over fake services and a
// language model with fixed Japanese answers: `kesmira_screenshots DIR`.
#include <QApplication>
#include <QDialog>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/logging.h"
#include "desktop_fakes.h"
#include "pipeline/transcription_controller.h"
#include "speech/speaker_diarization.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "ui/desktop_app.h"
#include "ui/theme.h"

using namespace kesmira;
namespace fs = std::filesystem;

namespace {

fs::path out_dir;
int failures = 0;

void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QTest::qWait(20);
    }
}

void save(QWidget* widget, const char* name) {
    settle();
    const auto path = out_dir / (std::string(name) + ".png");
    if (!widget->grab().save(QString::fromStdString(path.string()))) {
        std::fprintf(stderr, "screenshots: could not write %s\n", path.string().c_str());
        ++failures;
        return;
    }
    std::printf("%s\n", path.string().c_str());
}

template <typename Condition>
void wait_for(Condition condition, const char* what) {
    if (!QTest::qWaitFor(condition, 20000)) {
        std::fprintf(stderr, "screenshots: timed out waiting for %s\n", what);
        ++failures;
    }
}

struct Session : test::DesktopFakes {
    QMainWindow window;
    std::unique_ptr<ui::DesktopApp> app;

    explicit Session(bool first_run = false, std::function<void(ui::DesktopOptions&)> adjust = {}) {
        if (!first_run) config.set_first_run_completed();
        window.resize(1100, 850);
        window.show();
        auto o = options();
        if (adjust) adjust(o);
        app = std::make_unique<ui::DesktopApp>(&window, o);
        window.resize(1100, 850);
    }
    ~Session() { app.reset(); }
};

fs::path meeting_audio(test::DesktopFakes& fakes) {
    test::write_diarization_models(fakes.models.base_dir());
    const auto media = fakes.dir / "定例会議.wav";
    test::write_two_voices(media);
    return media;
}

}  // namespace

int main(int argc, char** argv) {
    // The diarization worker is this program, started again.
    if (qEnvironmentVariable("KESMIRA_TEST_HELPER") == QStringLiteral("diarize-worker")) {
        return speech::run_diarization_worker();
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: kesmira_screenshots DIR\n");
        return 2;
    }
    out_dir = fs::absolute(argv[1]);
    fs::create_directories(out_dir);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qt(argc, argv);
    ui::ThemeManager::apply_theme(qt);

    {  // The boot screen, caught at its fourth step with a setup message.
        QMainWindow* window_seen = nullptr;
        test::DesktopFakes fakes;
        QMainWindow window;
        window.resize(1100, 850);
        window.show();
        window_seen = &window;
        auto o = fakes.options();
        o.on_boot_step = [&](int step) {
            if (step == 4) {
                fakes.setup_status("AI Engine is sleeping. Waking up...");
                save(window_seen, "boot");
            }
        };
        fakes.setup_phase = ui::SetupPhase::Working;
        ui::DesktopApp app(&window, o);
        // The setup's word and its download under the rail, from the setup thread.
        std::thread([&] {
            fakes.setup_status("Downloading gemma4:e2b: pulling (2530.4/7230.0 MB)");
            fakes.bus.publish_progress(0.35);
        }).join();
        save(&window, "main_setup_running");
        // The setup gives up: its word stays under the rail and files can still be transcribed.
        std::thread([&] { fakes.setup_status("Ollama Setup Failed. Please install manually."); }).join();
        fakes.setup_phase = ui::SetupPhase::Failed;
        wait_for([&] { return app.file_view()->pick_button()->isEnabled(); }, "the setup's end");
        save(&window, "main_setup_failed");
    }
    {
        Session s;
        save(&s.window, "file_empty");
        s.app->file_view()->simple_switch()->click();
        save(&s.window, "file_settings");
        s.app->file_view()->simple_switch()->click();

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
        wait_for([&] { return s.recorder.load() != nullptr; }, "the recorder");
        s.recorder.load()->set_level(0.62f);
        std::thread([&] {
            s.bus.publish_status("🔴 録音中...");
            for (const auto& segment : test::meeting_segments()) s.bus.publish_segment({segment.start_s, segment.end_s, segment.text});
        }).join();
        wait_for([&] { return live->level_meter()->value() > 0; }, "the level meter");
        save(&s.window, "live_recording");
        live->stop_button()->click();
        std::string text;
        for (const auto& segment : test::meeting_segments()) text += segment.text;
        std::thread([&] { s.bus.publish_finished({std::nullopt, text, std::nullopt}); }).join();
        wait_for([&] { return !live->minutes_field()->toPlainText().isEmpty(); }, "the live minutes");
        save(&s.window, "live_finished");
        main->destination(5)->click();
        save(&s.window, "about");
    }
    return failures == 0 ? 0 : 1;
}
