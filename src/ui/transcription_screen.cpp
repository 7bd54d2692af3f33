/*
 * Builds the widgets of a transcription screen and keeps them in step with the stored settings.
 * The constructor makes the scrolling column, its header and the advanced area; the add_ methods
 * then append their sections, so the order of those calls is the order on screen. Model and
 * project rows go into the advanced area, which simple mode hides, while the status line and
 * result tabs go into the column itself and stay visible. User choices are written straight to the
 * config, and results of background work come back through post() before they touch a widget.
 * start_local_smart() and init_view() use widgets the add_ methods create, so they come after
 * them.
 */
#include "ui/transcription_screen.h"

#include <QMessageBox>
#include <QPushButton>

#include <QFrame>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QScrollArea>

#include "core/config_manager.h"
#include "core/logging.h"
#include "core/text.h"
#include "llm/minutes_service.h"
#include "pipeline/transcription_controller.h"
#include "pipeline/window_error_text.h"
#include "speech/imported_whisper_models.h"
#include "ui/icons.h"
#include "ui/theme.h"
#include "ui/window_texts.h"
#include "ui/markdown_view.h"
#include "ui/toggle_switch.h"

namespace kesmira::ui {

// Stacks the caption over the control in a new box and returns the box, not the control. The
// layout reparents the control into the box, so hiding the box hides both; add_project_choice()
// relies on that for the name of a new project.
QWidget* labeled(const QString& caption, QWidget* control, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    auto* label = make_text(caption, "caption", box);
    label->setBuddy(control);  // how AT-SPI names a combo box: by its label
    layout->addWidget(label);
    layout->addWidget(control);
    // A control that was given its own accessible name beforehand keeps it.
    if (control->accessibleName().isEmpty()) control->setAccessibleName(caption);
    return box;
}

QCheckBox* make_switch(const QString& label, const QString& tooltip, QWidget* parent) {
    auto* toggle = new ToggleSwitch(label, parent);
    toggle->setToolTip(tooltip);
    return toggle;
}

QToolButton* make_icon_button(const QString& icon, const QString& tooltip, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setIcon(material_icon(icon, QColor(ThemeManager::TEXT_PRIMARY), 22));
    button->setIconSize(QSize(22, 22));
    button->setToolTip(tooltip);
    // The button shows no text, so the tooltip is also what a screen reader announces.
    button->setAccessibleName(tooltip);
    button->setProperty("icon", icon);
    return button;
}

QLabel* make_text(const QString& text, const char* role, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // A dynamic property can be matched by a style sheet selector such as [role="caption"]. It is
    // set before the label is first shown; Qt does not restyle a widget by itself when such a
    // property changes later.
    label->setProperty("role", role);
    label->setWordWrap(true);
    return label;
}

TranscriptionScreen::TranscriptionScreen(const ScreenContext& context, const ScreenTexts& texts, QWidget* parent)
    : QWidget(parent), context_(context), config_(context.config), controller_(context.controller) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    // Lets the body follow the width of the viewport, so wrapped labels reflow; otherwise it would
    // stay at its own size.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* body = new QWidget(scroll);
    scroll->setWidget(body);
    column_ = new QVBoxLayout(body);
    column_->setContentsMargins(0, 0, 12, 0);
    column_->setSpacing(12);

    auto* header = new QHBoxLayout();
    auto* titles = new QVBoxLayout();
    titles->setSpacing(2);
    titles->addWidget(make_text(texts.title, "title", body));
    titles->addWidget(make_text(texts.subtitle, "subtitle", body));
    header->addLayout(titles, 1);
    simple_switch_ = make_switch(QStringLiteral("かんたんモード"), texts.simple_tooltip, body);
    simple_switch_->setObjectName("simpleMode");
    header->addWidget(simple_switch_, 0, Qt::AlignTop);
    auto* refresh = make_icon_button(QStringLiteral("refresh"), QStringLiteral("表示を更新"), body);
    refresh->setObjectName("refreshButton");
    header->addWidget(refresh, 0, Qt::AlignTop);
    column_->addLayout(header);
    connect(refresh, &QToolButton::clicked, this, [this] { update(); });

    // The parent matters beyond ownership: add_status() and add_results() reach the scrolled body
    // through advanced_->parentWidget().
    advanced_ = new QWidget(body);
    advanced_->setObjectName("advancedSettings");
    advanced_layout_ = new QVBoxLayout(advanced_);
    advanced_layout_->setContentsMargins(0, 0, 0, 0);
    advanced_layout_->setSpacing(10);
    column_->addWidget(advanced_);

    simple_mode_ = config_.get_simple_mode();
    if (simple_mode_) config_.set_simple_mode(true);  // also selects the mixed source
    // Set before the toggled handler is connected, so restoring the stored mode does not run the
    // handler.
    simple_switch_->setChecked(simple_mode_);
    advanced_->setVisible(!simple_mode_);
    connect(simple_switch_, &QCheckBox::toggled, this, [this](bool on) {
        simple_mode_ = on;
        config_.set_simple_mode(on);
        advanced_->setVisible(!on);
    });
}

TranscriptionScreen::~TranscriptionScreen() {
    // This body runs before the members and the child widgets are destroyed, so both are shut down
    // while the labels and combo boxes still exist.
    lifeline_.close();
    subscriptions_.clear();
}

void TranscriptionScreen::add_model_settings() {
    QWidget* box = advanced_;
    advanced_layout_->addWidget(make_text(QStringLiteral("Smart Local Optimization:"), "section", box));
    auto* row = new QHBoxLayout();
    row->setSpacing(16);

    whisper_ = new QComboBox(box);
    whisper_->setObjectName("whisperModel");
    whisper_->setFixedWidth(180);
    for (const auto& name : WHISPER_MODELS()) whisper_->addItem(QString::fromStdString(name), QString::fromStdString(name));
    // Models imported with `kesmira models import`, under the names they were given.
    for (const auto& [name, size] : speech::ImportedWhisperModels(config_.get_whisper_cache_dir()).list()) {
        // An imported model whose name is already in the list adds no second entry, since the name
        // is also the value that is stored and looked up.
        if (whisper_->findData(QString::fromStdString(name)) < 0) {
            whisper_->addItem(QString::fromStdString(name), QString::fromStdString(name));
        }
    }
    // Comes after the imported names are added, because the configured model may be one of them.
    set_combo_value(whisper_, config_.get_whisper_model());
    whisper_->setToolTip(QStringLiteral("文字起こしの精度と速度を選びます。「base」がおすすめです"));
    // activated fires only when the user picks an entry, so the selection made in code just above
    // is not written back to the config. The provider and LLM boxes use the same signal for the
    // same effect.
    connect(whisper_, &QComboBox::activated, this, [this](int) { config_.set_whisper_model(combo_value(whisper_)); });
    row->addWidget(labeled(QStringLiteral("Whisperモデル"), whisper_, box));

    local_smart_ = new QToolButton(box);
    local_smart_->setObjectName("localSmart");
    local_smart_->setCheckable(true);
    QIcon sparkle;
    // One icon holds a picture for each checked state; Qt swaps grey for light blue as the button
    // is toggled, with no handler of its own.
    sparkle.addPixmap(material_icon("auto_awesome", QColor(ThemeManager::TEXT_SECONDARY), 24).pixmap(24, 24),
                      QIcon::Normal, QIcon::Off);
    sparkle.addPixmap(material_icon("auto_awesome", QColor(ThemeManager::ACCENT_LIGHT), 24).pixmap(24, 24),
                      QIcon::Normal, QIcon::On);
    local_smart_->setIcon(sparkle);
    local_smart_->setIconSize(QSize(24, 24));
    name_control(local_smart_, QStringLiteral("おまかせ設定"),
                 QStringLiteral("おまかせ設定：使っているPCに最適なモデルを自動選択します"));
    local_smart_->setChecked(config_.get_local_smart_enabled());
    row->addWidget(local_smart_, 0, Qt::AlignBottom);

    auto* hardware = new QVBoxLayout();
    hardware->setSpacing(0);
    // One decimal, rounded: 15.96 is shown as "RAM: 16.0GB".
    hardware->addWidget(make_text("RAM: " + QString::number(context_.hardware.ram_gb, 'f', 1) + "GB", "caption", box));
    hardware->addWidget(make_text("VRAM: " + QString::number(context_.hardware.vram_gb, 'f', 1) + "GB", "caption", box));
    row->addLayout(hardware);

    provider_ = new QComboBox(box);
    provider_->setObjectName("provider");
    provider_->setFixedWidth(180);
    for (const auto& id : PROVIDER_IDS()) provider_->addItem(QString::fromStdString(id), QString::fromStdString(id));
    set_combo_value(provider_, "ollama_local");
    provider_->setToolTip(QStringLiteral("文字起こし後の議事録生成に使うAIを選びます"));
    provider_->setVisible(false);  // carries the provider that Local Smart sets
    provider_->setAccessibleName(QStringLiteral("AIの提供元"));
    connect(provider_, &QComboBox::activated, this, [this](int) {
        const auto provider = combo_value(provider_);
        config_.set_active_provider(provider);
        refresh_models(provider);
    });

    llm_ = new QComboBox(box);
    llm_->setObjectName("llmModel");
    llm_->setFixedWidth(220);
    llm_->setToolTip(QStringLiteral("議事録を生成するAIモデルを選びます"));
    connect(llm_, &QComboBox::activated, this, [this](int) {
        const auto model = combo_value(llm_);
        // "loading" and "__no_models__" are the values of placeholder entries, not models. Saved
        // as the last model, they would be taken for a real choice later.
        if (!model.empty() && model != "loading" && model != "__no_models__") {
            config_.set_last_model(model, config_.get_active_provider());
        }
    });
    row->addWidget(labeled(QStringLiteral("LLMモデル"), llm_, box));
    row->addStretch(1);
    advanced_layout_->addLayout(row);
    advanced_layout_->addWidget(provider_);
}

void TranscriptionScreen::add_project_choice() {
    QWidget* box = advanced_;
    auto* row = new QHBoxLayout();
    row->setSpacing(16);
    project_ = new QComboBox(box);
    project_->setObjectName("project");
    project_->setFixedWidth(200);
    project_->setToolTip(QStringLiteral("議事録を保存するフォルダを選びます"));
    row->addWidget(labeled(QStringLiteral("プロジェクト選択"), project_, box));
    new_project_ = new QLineEdit(box);
    new_project_->setObjectName("newProject");
    new_project_->setFixedWidth(200);
    new_project_->setPlaceholderText(QStringLiteral("プロジェクト名を入力..."));
    auto* new_box = labeled(QStringLiteral("新規プロジェクト名"), new_project_, box);
    new_box->setVisible(false);
    row->addWidget(new_box);
    template_ = new QComboBox(box);
    template_->setObjectName("minutesTemplate");
    template_->setFixedWidth(200);
    template_->setToolTip(QStringLiteral("議事録の形式を選びます。選んだ形式はこのプロジェクトの既定になります"));
    template_->setAccessibleName(QStringLiteral("議事録テンプレート"));
    row->addWidget(labeled(QStringLiteral("議事録テンプレート"), template_, box));
    row->addStretch(1);
    advanced_layout_->addLayout(row);
    // Fires for changes made in code too, unlike activated. reload_projects() therefore blocks it
    // while it rebuilds the list, or each intermediate selection would run this handler.
    connect(project_, &QComboBox::currentIndexChanged, this, [this, new_box](int) {
        new_box->setVisible(combo_value(project_) == "__new__");
        select_project_template();
    });
    // Only the user's own choice is remembered, not the selection that follows a project change.
    connect(template_, &QComboBox::activated, this, [this](int) {
        llm::set_project_template(config_, chosen_project(), combo_value(template_));
    });
    // Projects come first: reload_templates() ends by selecting the template of chosen_project(),
    // which needs a filled project list. The blocked signal in reload_projects() means the handler
    // above does not do it.
    reload_projects();
    reload_templates();
}

void TranscriptionScreen::reload_templates() {
    // A few small files in two folders, like the project list a quick read.
    const auto catalog = llm::load_installed_templates();
    // An unreadable template costs only its own entry; it is logged with the reason and the rest
    // of the catalog is still offered.
    for (const auto& problem : catalog.problems) {
        KLOG_WARNING("{}Skipped the template file {}: {}", log_prefix_, problem.file.string(), problem.reason);
    }
    const QSignalBlocker quiet(template_);
    template_->clear();
    // Must stay the first entry, because select_project_template() falls back to index 0.
    template_->addItem(QStringLiteral("自由形式"), QString());
    for (const auto& name : catalog.names()) template_->addItem(QString::fromStdString(name), QString::fromStdString(name));
    select_project_template();
}

void TranscriptionScreen::select_project_template() {
    if (template_ == nullptr) return;
    const QSignalBlocker quiet(template_);
    const auto name = llm::template_name_for_project(config_, chosen_project());
    // The free form is selected when the project has no stored template, or when the stored one is
    // not in the list, for instance because its file was removed. The stored name itself is left
    // as it is.
    if (!name || !set_combo_value(template_, *name)) template_->setCurrentIndex(0);
}


void TranscriptionScreen::reload_projects() {
    // The project list is a quick query of the local store.
    std::vector<std::string> projects;
    // A failed query is logged and leaves `projects` empty; the two fixed entries below are still
    // added, so the screen stays usable.
    try {
        projects = controller_.get_project_list();
    } catch (const std::exception& e) {
        KLOG_WARNING("{}Could not list projects: {}", log_prefix_, e.what());
    }
    // Read before clear() wipes the selection. On the first call the box is empty, so nothing is
    // kept and the default entry is selected at the end.
    const auto keep = combo_value(project_);
    const QSignalBlocker quiet(project_);
    project_->clear();
    // Label and value differ here: the user sees the longer label, while combo_value() yields
    // "その他", the name the project goes by. The loop below skips that name so it is not listed
    // twice.
    project_->addItem(QStringLiteral("その他 (デフォルト)"), QStringLiteral("その他"));
    project_->addItem(QStringLiteral("＋新規プロジェクト作成"), QStringLiteral("__new__"));
    for (const auto& name : projects) {
        if (name != "その他") project_->addItem(project_label(name), QString::fromStdString(name));
    }
    if (keep.empty() || !set_combo_value(project_, keep)) set_combo_value(project_, "その他");
}

// Turns the selection into a project name and never returns an empty one. With "__new__" selected,
// a typed "  Alpha " gives "Alpha", and a blank field gives "新規プロジェクト"; with no selection at all
// the default project is used.
std::string TranscriptionScreen::chosen_project() const {
    const auto choice = combo_value(project_);
    if (choice == "__new__") {
        const auto full = new_project_->text().toStdString();
        const std::string name(strip(full));
        return name.empty() ? "新規プロジェクト" : name;
    }
    return choice.empty() ? "その他" : choice;
}

void TranscriptionScreen::add_status(const QString& text, setup::StatusColor color) {
    auto* row = new QHBoxLayout();
    status_ = new QLabel(advanced_->parentWidget());
    status_->setObjectName("status");
    status_->setWordWrap(true);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    status_->setAccessibleName(QStringLiteral("処理の状態"));
    row->addWidget(status_, 1);
    status_details_ = new QPushButton(QStringLiteral("詳細"), advanced_->parentWidget());
    status_details_->setObjectName("statusDetails");
    status_details_->setToolTip(QStringLiteral("エラーの原文を表示します"));
    status_details_->setVisible(false);
    row->addWidget(status_details_, 0, Qt::AlignTop);
    column_->addLayout(row);
    connect(status_details_, &QPushButton::clicked, this, [this] {
        // Created on the heap and deleted on close, because open() returns at once and the box
        // outlives this handler. It takes copies of the status text and detail, so a status that
        // changes meanwhile does not alter the open box.
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("エラーの詳細"), status_->text(),
                                    QMessageBox::Close, this);
        box->setObjectName("statusDetailsBox");
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setInformativeText(status_detail_);
        box->setTextInteractionFlags(Qt::TextSelectableByMouse);
        box->button(QMessageBox::Close)->setText(QStringLiteral("閉じる"));
        box->open();
    });
    // Last, since set_status() writes to status_ and hides the details button, both of which have
    // just been created.
    set_status(text, color);
}

// Returns the text fields in the order of the arguments, so the caller can fill them without
// knowing the tab layout. Depending on page.markdown a field is a MarkdownView or a read-only
// plain text box; the shared base class is enough for the font, name and height set here.
std::pair<QWidget*, QWidget*> TranscriptionScreen::add_results(const TabPage& first, const TabPage& second) {
    results_ = new QTabWidget(advanced_->parentWidget());
    results_->setObjectName("results");
    // Equal minimum and maximum fix the height at 500, so long results scroll inside their tab
    // instead of stretching the column.
    results_->setMinimumHeight(500);
    results_->setMaximumHeight(500);
    std::pair<QWidget*, QWidget*> fields;
    for (const TabPage* page : {&first, &second}) {
        auto* holder = new QWidget(results_);
        auto* layout = new QVBoxLayout(holder);
        layout->setContentsMargins(12, 12, 12, 12);
        QAbstractScrollArea* field = nullptr;
        if (page->markdown) {
            field = new MarkdownView(holder);
        } else {
            auto* plain = new QPlainTextEdit(holder);
            plain->setReadOnly(true);
            field = plain;
        }
        field->setFont(ThemeManager::font(page->text_size_pt));
        field->setAccessibleName(page->caption);
        // Room for about 20 lines with 4 pixels between them: a size of 14 gives 20 * (14 + 4) =
        // 360.
        field->setMinimumHeight(20 * (page->text_size_pt + 4));
        layout->addWidget(make_text(page->caption, "caption", holder));
        layout->addWidget(field, 1);
        results_->addTab(holder, material_icon(page->icon, QColor(ThemeManager::TEXT_SECONDARY), 18), page->tab);
        (page == &first ? fields.first : fields.second) = field;
    }
    column_->addWidget(results_);
    return fields;
}

void TranscriptionScreen::set_status(const QString& text, setup::StatusColor color) {
    // Drops what an earlier error left behind, so the details button never belongs to a message
    // that is no longer shown.
    status_detail_.clear();
    if (status_details_ != nullptr) status_details_->setVisible(false);
    status_->setToolTip(QString());
    show_status(status_, text, color);
}

void TranscriptionScreen::set_error(const QString& prefix, const std::string& window_text) {
    const auto [shown, detail] = pipeline::split_detail(window_text);
    // Has to come before the detail is stored, because set_status() clears status_detail_ and
    // hides the button. With an empty detail the button stays hidden and there is no tooltip.
    set_status(prefix + QString::fromStdString(shown), setup::StatusColor::Red);
    status_detail_ = QString::fromStdString(detail);
    status_->setToolTip(status_detail_.isEmpty() ? QString() : QStringLiteral("「詳細」でエラーの原文を表示します"));
    status_details_->setVisible(!status_detail_.isEmpty());
}

void TranscriptionScreen::show_setup_status(bool initial, const QString& text, setup::StatusColor color) {
    if (initial) {
        // The text and colour are captured by value, as the caller's arguments may be gone when
        // the posted call runs.
        post([this, text, color] { set_status(text, color); });
    } else {
        set_status(text, color);
    }
}

void TranscriptionScreen::apply_simple_mode(bool simple) {
    simple_mode_ = simple;
    // Without the blocker setChecked() would emit toggled, and its handler would write the mode
    // back to the config it may just have been read from. That is also why the advanced area is
    // switched by hand below.
    const QSignalBlocker quiet(simple_switch_);
    simple_switch_->setChecked(simple);
    advanced_->setVisible(!simple);
}

void TranscriptionScreen::refresh_models(const std::string& provider) {
    // Asked again (the address or key may be fixed): the old word goes; a new failure says it again.
    if (models_unavailable_) {
        models_unavailable_ = false;
        set_status(QStringLiteral("待機中..."), setup::StatusColor::Grey);
    }
    // Called from Local Smart's threads too: always continue on the UI thread.
    post([this, provider] {
        // The status label is passed only while it shows a loading text; otherwise the helper gets
        // a null pointer and has no label to write over. The failure callback goes through post()
        // once more, because no_models() changes widgets.
        sync_llm_models(context_.workers, config_, provider, llm_, status_shows_loading() ? status_ : nullptr,
                        [this](const std::string& p) { post([this, p] { no_models(p); }); },
                        context_.fetch_models);
    });
}

// Replaces the model list with one disabled entry that explains the failure. Its value
// "__no_models__" is the one the LLM box's handler refuses to save.
void TranscriptionScreen::no_models(const std::string& provider) {
    KLOG_WARNING("{}Provider {} returned no models.", log_prefix_, provider);
    const QSignalBlocker quiet(llm_);
    llm_->clear();
    llm_->addItem(no_models_entry(), QStringLiteral("__no_models__"));
    llm_->setItemData(0, provider_unavailable_text(provider), Qt::ToolTipRole);
    llm_->setCurrentIndex(0);
    llm_->setEnabled(false);
    // Tells the next refresh_models() that the red status is about missing models, so that call
    // may reset it to the waiting text; errors from elsewhere are not cleared there.
    models_unavailable_ = true;
    set_status(provider_unavailable_text(provider), setup::StatusColor::Red);
}

// Needs add_model_settings() and add_status() to have run, since the helper is handed their
// widgets. Meant to be called once: a second call would connect the button again, and one click
// would then toggle twice.
void TranscriptionScreen::start_local_smart() {
    local_smart_controller_ = std::make_unique<setup::LocalSmartController>(config_, context_.local_smart);
    // The helper is given a reference to the controller, so the controller is created first.
    smart_helper_ = std::make_unique<LocalSmartUIHelper>(config_, *local_smart_controller_, context_.workers, provider_,
                                                         llm_, status_, whisper_, local_smart_);
    connect(local_smart_, &QToolButton::clicked, this, [this] {
        smart_helper_->toggle_smart([this](const std::string& p) { refresh_models(p); });
    });
    smart_helper_->initial_load([this](const std::string& p) { refresh_models(p); });
}

void TranscriptionScreen::init_view() {
    // Takes the mode from the config again, as it may have been changed outside this screen, and
    // applies it without saving.
    apply_simple_mode(config_.get_simple_mode());
    reload_projects();
    // The helper exists only after start_local_smart(); a screen without it skips this step.
    if (smart_helper_) smart_helper_->initial_load([this](const std::string& p) { refresh_models(p); });
    update();
}

}  // namespace kesmira::ui
