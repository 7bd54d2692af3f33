/*
 * Boots the application inside a given window, and afterwards passes setup reports and handed-over
 * files to its screens. init_app() builds the services in order of dependency, then the screens
 * that refer to them, and swaps the boot page for the main window; an exception leads to an error
 * page whose button runs the same path again. The environment setup runs alongside, and its
 * reports are posted to the UI thread, where shell_ decides whether the boot page or the main
 * window shows them. Teardown goes the other way: workers end, screens are deleted, then the
 * services they refer to are released.
 */
#include "ui/desktop_app.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <exception>

#include "core/config_manager.h"
#include "core/event_bus.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/version.h"
#include "pipeline/history_controller.h"
#include "pipeline/window_error_text.h"
#include "setup/setup_manager.h"
#include "speech/media_decoder.h"
#include "store/history_manager.h"
#include "ui/about_view.h"
#include "ui/file_transcription_view.h"
#include "ui/icons.h"
#include "ui/live_transcription_view.h"
#include "ui/main_window.h"
#include "ui/snack_bar.h"
#include "ui/theme.h"
#include "ui/window_texts.h"

namespace kesmira::ui {

namespace {

// Makes an empty page with a centred column and hands the column back through the reference, so
// the caller can fill it. The boot and error screens share it; set_page() puts the result in the
// window.
QWidget* centred_page(QMainWindow* window, const char* name, QVBoxLayout*& column) {
    auto* page = new QWidget(window);
    page->setObjectName(name);
    page->setAttribute(Qt::WA_StyledBackground);
    column = new QVBoxLayout(page);
    column->setAlignment(Qt::AlignCenter);
    column->setSpacing(20);
    return page;
}

// Replaces the window's page; the old one goes with the next turn of the event loop.
void set_page(QMainWindow* window, QWidget* page) {
    // takeCentralWidget() gives up ownership, so the old page must be freed here. It is not
    // deleted at once because the call can come from a click on that very page: Retry on the error
    // screen leads through init_app() to this line while its button is still emitting.
    if (QWidget* old = window->takeCentralWidget()) old->deleteLater();
    window->setCentralWidget(page);
}

}  // namespace

// Uses the bus from the options if there is one, else the shared one. The whole first boot runs
// inside this constructor, ending with either the main window or the error screen in place.
DesktopApp::DesktopApp(QMainWindow* window, DesktopOptions options)
    : window_(window),
      options_(std::move(options)),
      bus_(options_.controller.bus != nullptr ? *options_.controller.bus : event_bus()) {
    setup_watch_.setInterval(1000);
    connect(&setup_watch_, &QTimer::timeout, this, [this] {
        // Any other phase ends the watch, success and failure alike; the screens then look at the
        // new state once.
        if (setup_phase() == SetupPhase::Working) return;
        setup_watch_.stop();
        if (main_window_) main_window_->update_setup_progress(0.0);  // no download runs any more
        refresh_screens();
    });
    show_boot_screen();
    _init_app_safe();
}

// Subscriptions go first and the lifeline second, so no new progress event or posted closure
// reaches an object that is being taken down.
DesktopApp::~DesktopApp() {
    subscriptions_.clear();
    lifeline_.close();
    // Workers may be using a screen's controllers: they end first, then the screens, then the
    // services (the controller finishes a running recording so it is stored).
    if (workers_) workers_->wait();
    // Deleted at once and not with deleteLater(): the screens hold references to the services
    // released in the next line, so they must be gone before it.
    if (QWidget* page = window_->takeCentralWidget()) delete page;
    release_services();
}

// Releases users before what they use: the chat service, the controller and the transcriber were
// all built with the configuration, so config_ goes last. It can be called when little or nothing
// was built, as after a boot that failed early; null pointers are skipped.
void DesktopApp::release_services() {
    if (workers_) workers_->wait();
    chat_service_.reset();
    controller_.reset();
    history_controller_.reset();
    transcriber_.reset();
    workers_.reset();
    config_.reset();
}

// Shows the first page and keeps its text and bar in boot_text_ and boot_bar_, which boot_step()
// and the progress handler update until init_app() clears them.
void DesktopApp::show_boot_screen() {
    QVBoxLayout* column = nullptr;
    auto* page = centred_page(window_, "bootScreen", column);
    auto* sparkle = icon_label("auto_awesome", QColor(ThemeManager::ACCENT), 64, page);
    column->addWidget(sparkle, 0, Qt::AlignHCenter);
    auto* name = new QLabel(QStringLiteral("Kesmira"), page);
    name->setFont(ThemeManager::font(24, true));
    name->setStyleSheet(QStringLiteral("color: %1;").arg(ThemeManager::TEXT_PRIMARY));
    column->addWidget(name, 0, Qt::AlignHCenter);
    boot_text_ = new QLabel(QStringLiteral("Initializing system..."), page);
    boot_text_->setObjectName("bootText");
    boot_text_->setFont(ThemeManager::font(14));
    boot_text_->setStyleSheet(QStringLiteral("color: %1;").arg(ThemeManager::BOOT_TEXT));
    column->addWidget(boot_text_, 0, Qt::AlignHCenter);
    boot_bar_ = new QProgressBar(page);
    boot_bar_->setObjectName("bootBar");
    // A range of 1000 leaves room for fractions within one of the five boot steps.
    boot_bar_->setRange(0, 1000);
    boot_bar_->setValue(0);
    boot_bar_->setTextVisible(false);
    boot_bar_->setFixedSize(400, 6);
    column->addWidget(boot_bar_, 0, Qt::AlignHCenter);
    set_page(window_, page);
}

// Reports one of five steps in the log, on the page and to the optional hook. Step 2 sets the bar
// to 2 * 1000 / 5 = 400, step 5 to the full 1000.
void DesktopApp::boot_step(int step, const QString& text) {
    KLOG_INFO("BOOT: {}", text.toStdString());
    if (boot_text_) boot_text_->setText(text);
    if (boot_bar_) boot_bar_->setValue(step * 1000 / 5);
    if (options_.on_boot_step) options_.on_boot_step(step);
    // Boot runs on the UI thread; let the window paint each step.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

// The one way into init_app(), for the first boot and for a retry. A standard exception from any
// step ends on the error screen instead of leaving the constructor or the click handler.
void DesktopApp::_init_app_safe() {
    try {
        init_app();
    } catch (const std::exception& e) {
        KLOG_CRITICAL("FATAL BOOT ERROR: {}\n(no stack trace: C++ exception)", e.what());
        show_error_screen(QString::fromStdString(e.what()));
    }
}

// Builds everything in one pass on the UI thread. Each step needs the ones before it, and a throw
// may come at many of them, so the members that point to screens are set only after the last
// screen is built.
void DesktopApp::init_app() {
    // A retry starts from nothing: what a failed attempt built goes first.
    subscriptions_.clear();
    // Workers may still use the controllers of the earlier attempt, so they are waited for before
    // anything is released.
    if (workers_) workers_->wait();
    if (shell_ == Shell::Failed) release_services();

    window_->setWindowTitle(WINDOW_TITLE);
    window_->setContentsMargins(0, 0, 0, 0);
    // The preferred size, but never more than the screen offers (a 1366x768 laptop has about
    // 1366x728 below its panel); the screens scroll where they need more.
    QSize size(1100, 850);
    // With 1366x728 available, the margin leaves 1350x688 and the window becomes 1100x688. The
    // minimum is applied afterwards and wins: with 800x600 available, 784x560 is raised back to
    // 800x600.
    if (const QScreen* screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen()) {
        size = size.boundedTo(screen->availableGeometry().size() - QSize(16, 40));
    }
    window_->setMinimumSize(800, 600);
    window_->resize(size.expandedTo(window_->minimumSize()));
    window_->setWindowIcon(app_icon());
    KLOG_INFO("DesktopApp: Starting initialization...");

    // Every progress fraction, from whoever publishes it, moves the boot bar or the setup bar.
    subscriptions_.push_back(bus_.on_progress([this](double p) {
        // The event may be published on another thread; posting moves it to the UI thread, and
        // shell_ is read there when the closure runs, not when the event was sent.
        lifeline_.post([this, p] {
            if (shell_ == Shell::Booting && boot_bar_) {
                // Setup progress fills the last fifth of the bar: 0.0 gives 800, 0.5 gives 900 and
                // 1.0 gives 1000.
                boot_bar_->setValue(static_cast<int>((4.0 + p) / 5.0 * 1000));
            } else if (shell_ == Shell::Running && main_window_) {
                main_window_->update_setup_progress(p);
            }
        });
    }));

    // Started before the services exist, so setup works while the rest boots. Its reports are
    // posted, and their handlers check the shell and the pointers before they touch a page.
    start_setup();

    config_ = options_.config ? std::make_unique<ConfigManager>(*options_.config) : std::make_unique<ConfigManager>();
    boot_step(1, QStringLiteral("Discovering AI environment..."));
    // A copy, because the pointer to this attempt's configuration is put into it; options_ stays
    // as given for a later retry.
    auto transcriber_options = options_.transcriber;
    transcriber_options.config_mgr = config_.get();
    // A GPU that fails hands the work to the CPU; the user reads why in the status line.
    transcriber_options.on_status = [this](const std::string& text) { bus_.publish_status(text); };
    transcriber_ = std::make_unique<speech::WhisperTranscriber>(transcriber_options);

    boot_step(2, QStringLiteral("Analyzing hardware & AI engine..."));
    // Unknown hardware does not stop the boot. The zeros go on to the screens and the default
    // advice like measured values.
    try {
        hardware_ = options_.hardware ? options_.hardware() : transcriber_->get_hardware_info();
    } catch (const std::exception& e) {
        KLOG_WARNING("DesktopApp: Hardware info detection failed: {}. Using safe defaults.", e.what());
        hardware_ = {0.0, 0.0, "unknown"};
    }

    boot_step(3, QStringLiteral("Initializing controllers..."));
    // Borrowed, either from the options or the shared manager, which is why release_services() has
    // nothing to release for it.
    store::HistoryManager& history = options_.history != nullptr ? *options_.history : store::history_mgr();
    history_controller_ =
        std::make_unique<pipeline::HistoryController>(history, options_.controller.service.records_dir);
    history_controller_->start_index_rebuild();  // an index of an older version; search works meanwhile
    auto controller_options = options_.controller;
    controller_options.bus = &bus_;
    controller_ = std::make_unique<pipeline::TranscriptionController>(*config_, *transcriber_,
                                                                      &history_controller_->mgr(), controller_options);
    // Made before the screens, which take a reference to it, and new for each attempt, since
    // release_services() drops the old one.
    workers_ = std::make_unique<WorkerThreads>();

    boot_step(4, QStringLiteral("Preparing workspace views..."));
    // The default captures the hardware by value but the configuration by pointer, so the cache
    // folder is looked up at each call. It may be called only while config_ lives; the screens
    // that hold it are deleted before config_ is.
    auto advice = options_.advice ? options_.advice : [hardware = hardware_, config = config_.get()] {
        return setup::ResourceAdvisor::advise(hardware.ram_gb, hardware.vram_gb, config->get_whisper_cache_dir());
    };
    const ScreenContext context{*config_,
                                *controller_,
                                hardware_,
                                *workers_,
                                [this] { return setup_phase(); },
                                options_.local_smart,
                                options_.fetch_models,
                                advice};
    // The screens belong to a holder until the main window takes them, so a failed boot frees them.
    auto holder = std::make_unique<QWidget>();
    auto* file = new FileTranscriptionView(context, holder.get());
    auto* live = new LiveTranscriptionView(context, holder.get());
    // Must exist before ChatBotView is built below, which takes a reference to it.
    chat_service_ = std::make_unique<llm::ChatService>(*config_, history, options_.chat);
    auto* about = new AboutView(holder.get());
    const FolderPicker pick_folder = options_.pick_folder ? options_.pick_folder : default_folder_picker();
    // Built before the chat screen, whose source chips open meetings through this pointer.
    auto* history_view = new HistoryView(
        HistoryContext{*history_controller_, *controller_, *config_, *workers_, pick_folder, options_.fetch_models},
        holder.get());
    // The closure keeps a plain pointer to the history screen. Both screens go to the same holder
    // and then to the same main window, so they live and go together.
    auto* chat = new ChatBotView(
        ChatContext{*config_, *chat_service_, *history_controller_, *workers_, hardware_, options_.local_smart,
                    options_.fetch_models, [history_view](std::int64_t id) { history_view->show_details(id); }},
        holder.get());
    auto* settings =
        new SettingsView(SettingsContext{*config_, hardware_, *history_controller_, controller_->minutes_service(),
                                         *workers_, pick_folder, options_.logs_dir.value_or(app_paths().LOGS_DIR),
                                         options_.data_dir.value_or(app_paths().APP_DATA_DIR), options_.open_url,
                                         advice,
                                         [this] {
                                             // A setup that gave up may succeed at the new address: the
                                             // rail's word is renewed by looking again.
                                             if (setup_phase() == SetupPhase::Failed) {
                                                 // start_setup() comes first because watch_setup()
                                                 // looks at the phase and starts its timer only while
                                                 // setup is working.
                                                 start_setup();
                                                 watch_setup();
                                             }
                                         }},
                         holder.get());

    boot_step(5, QStringLiteral("Building UI layout..."));
    // The file screen must stay first: open_request() reaches it with navigate(0).
    auto* main = new MainWindow({file, live, settings, history_view, chat, about});
    holder.reset();  // empty now
    // Set only after all screens are built. Had one of them thrown, the holder would have freed
    // the others, and no member would point to a deleted screen.
    file_view_ = file;
    live_view_ = live;
    history_view_ = history_view;
    chat_view_ = chat;
    settings_view_ = settings;
    main_window_ = main;
    main->set_setup_retry([this] {
        // A setup that is still working is left to go on; a second one is not started beside it.
        if (setup_phase() == SetupPhase::Working) return;
        start_setup();
        watch_setup();
    });
    set_page(window_, main);
    name_inner_controls(main);
    // The boot page was just handed over for deletion, so its label and bar must not be used after
    // this.
    boot_text_ = nullptr;
    boot_bar_ = nullptr;
    // From here on, setup reports and progress go to the main window, and open_request() opens
    // files directly instead of keeping them.
    shell_ = Shell::Running;
    // What the setup said during boot stays in view until it completes.
    if (last_setup_status_ && setup_phase() != SetupPhase::Ready)
        main->update_setup_status(*last_setup_status_, true, last_setup_detail_);
    watch_setup();
    KLOG_INFO("DesktopApp: Initialization successful.");
    if (options_.open_file) {
        // The window opens on the file screen. Given once: a retry after a failed boot picks
        // the file, a later one does not pick it again.
        if (accept_hand_over(*options_.open_file)) file->open_file(*options_.open_file);
        // Dropped even when the file was refused, so a refusal is not repeated by another boot.
        options_.open_file.reset();
    }

    // Recordings cut short by a crash are kept with what they hold; a quick look at the store.
    workers_->run([controller = controller_.get()] {
        for (const auto& kept : controller->service().recover_interrupted_recordings()) {
            KLOG_INFO("DesktopApp: Kept interrupted recording as meeting {}", kept.id);
        }
    });
    emit main_window_shown();
}

// Marks the boot as failed and forgets the screens, which the holder has freed or which were never
// built. The services are kept for now; the Failed state tells the next init_app() to release
// them.
void DesktopApp::show_error_screen(const QString& error) {
    shell_ = Shell::Failed;
    main_window_ = nullptr;
    file_view_ = nullptr;
    live_view_ = nullptr;
    history_view_ = nullptr;
    chat_view_ = nullptr;
    settings_view_ = nullptr;
    QVBoxLayout* column = nullptr;
    auto* page = centred_page(window_, "errorScreen", column);
    column->addWidget(icon_label("error_outline", QColor(ThemeManager::RED), 50, page), 0, Qt::AlignHCenter);
    auto* title = new QLabel(QStringLiteral("Fatal Initialization Error (Desktop)"), page);
    title->setObjectName("errorTitle");
    title->setFont(ThemeManager::font(24, true));
    title->setStyleSheet(QStringLiteral("color: %1;").arg(ThemeManager::RED));
    column->addWidget(title, 0, Qt::AlignHCenter);
    auto* text = new QLabel(error, page);
    text->setObjectName("errorText");
    text->setWordWrap(true);
    // Lets the user select the error text with the mouse and copy it.
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setMaximumWidth(700);
    column->addWidget(text, 0, Qt::AlignHCenter);
    auto* retry_button = new QPushButton(QStringLiteral("Retry (Clear State)"), page);
    retry_button->setObjectName("retryButton");
    connect(retry_button, &QPushButton::clicked, this, &DesktopApp::retry);
    column->addWidget(retry_button, 0, Qt::AlignHCenter);
    set_page(window_, page);
}

// Starts the setup with two callbacks that write the log where they are called and post the rest
// to the UI thread. The poster is copied into each, and this is used only inside the posted
// closure.
void DesktopApp::start_setup() {
    auto status = [poster = lifeline_.poster(), this](const StatusReport& told) {
        KLOG_INFO("SETUP_STATUS: {}", status_text(told));
        poster.post([this, told] { on_setup_status(told); });
    };
    auto complete = [poster = lifeline_.poster(), this] {
        KLOG_INFO("SETUP_COMPLETE: Environment is now ready.");
        poster.post([this] { on_setup_complete(); });
    };
    // A start function in the options replaces the shared setup manager and gets the same two
    // callbacks.
    if (options_.start_setup) {
        options_.start_setup(status, complete);
    } else {
        setup::setup_manager().start_background_setup(status, complete);
    }
}

void DesktopApp::retry() {
    _init_app_safe();
}

// Brings the window to the front and then deals with the file, if there is one. A refused file
// changes nothing else; an accepted one is opened now, or kept if the window is not running yet.
void DesktopApp::open_request(const std::optional<std::filesystem::path>& open_file) {
    if (window_->isMinimized()) window_->showNormal();
    window_->show();
    window_->raise();
    window_->activateWindow();
    if (!open_file) return;
    if (!accept_hand_over(*open_file)) return;
    if (shell_ != Shell::Running || !main_window_ || !file_view_) {
        // A later request replaces an earlier one, so only the last accepted file is opened.
        // init_app() checks it again, as it may have changed or gone by then.
        options_.open_file = open_file;  // picked once the window runs
        return;
    }
    // The file is picked even under an open dialog; only the change of screen waits.
    file_view_->open_file(*open_file);
    if (QWidget* modal = QApplication::activeModalWidget()) {
        // The dialog belongs to the screen under it: that screen stays until the dialog closes,
        // and then the file screen comes with the file picked.
        KLOG_INFO("DesktopApp: A dialog is open; the file screen follows when it closes");
        if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            // The main window is the context object of the connection, so the connection ends with
            // it and the closure never runs on a deleted window. It fires once, whether the dialog
            // was accepted or rejected.
            connect(dialog, &QDialog::finished, main_window_, [main = main_window_] { main->navigate(0); },
                    Qt::SingleShotConnection);
        }
        show_snack_bar(modal, QStringLiteral("ファイルを受け取りました。このダイアログを閉じると文字起こしの画面に移ります"));
        return;
    }
    main_window_->navigate(0);
}

// Returns whether the file can be used. check_media_file() refuses by throwing; the reason is
// logged and shown to the user here, so callers only have to stop on false.
bool DesktopApp::accept_hand_over(const std::filesystem::path& file) {
    try {
        speech::check_media_file(file);
        return true;
    } catch (const std::exception& e) {
        KLOG_WARNING("DesktopApp: Refused the handed-over file: {}", e.what());
        const auto shown = pipeline::split_detail(pipeline::window_error_text(e)).first;
        // A modal dialog lies over the window, so the message is shown on the dialog when one is
        // open.
        QWidget* anchor = QApplication::activeModalWidget() ? QApplication::activeModalWidget() : window_;
        show_snack_bar(anchor,
                       QStringLiteral("受け取ったファイルは使えません（%1）: %2")
                           .arg(QFile::decodeName(file.filename().c_str()), QString::fromStdString(shown)),
                       SnackKind::Error);
        return false;
    }
}

// A function in the options takes precedence. Otherwise readiness is asked first, and whatever is
// neither ready nor working counts as Failed, which includes a setup that has not been started.
SetupPhase DesktopApp::setup_phase() const {
    if (options_.setup_phase) return options_.setup_phase();
    auto& manager = setup::setup_manager();
    if (manager.is_fully_ready()) return SetupPhase::Ready;
    return manager.is_working() ? SetupPhase::Working : SetupPhase::Failed;
}

void DesktopApp::watch_setup() {
    // A setup that ends without success calls no completion handler; a cheap look once a second
    // notices it and lets the screens transcribe without the AI engine.
    if (setup_phase() == SetupPhase::Working) setup_watch_.start();
}

// Only the file and live screens are told to look again. Either pointer is null before a boot has
// completed and after one has failed, so the call is harmless then.
void DesktopApp::refresh_screens() {
    if (file_view_) file_view_->refresh_dependency_state();
    if (live_view_) live_view_->refresh_dependency_state();
}

void DesktopApp::on_setup_status(const StatusReport& status) {
    // The window speaks Japanese; the log above keeps the English.
    const auto shown = window_qtext(status);
    // Remembered whatever the shell is, so init_app() can show the latest report in a main window
    // that did not exist when it came.
    last_setup_status_ = shown;
    last_setup_detail_ = QString::fromStdString(status.detail);
    if (shell_ == Shell::Booting && boot_text_) {
        boot_text_->setText(QStringLiteral("AI環境を準備しています: ") + shown);
    } else if (shell_ == Shell::Running && main_window_) {
        main_window_->update_setup_status(shown, true, last_setup_detail_);
    }
}

// Forgets the last report first, even during boot, so that init_app() does not show an outdated
// one. With the window running, it also does what the watch would have done at its next tick, and
// so stops the timer.
void DesktopApp::on_setup_complete() {
    last_setup_status_.reset();
    if (shell_ != Shell::Running || !main_window_) return;
    setup_watch_.stop();
    main_window_->update_setup_status(QStringLiteral("Ready"), false);
    main_window_->update_setup_progress(0.0);
    refresh_screens();
}

}  // namespace kesmira::ui
