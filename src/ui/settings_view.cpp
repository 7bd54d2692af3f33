/*
 * Builds the settings screen as four tabs and carries values between its widgets and the
 * configuration. The constructor only creates widgets; init_view() then reads the stored values on
 * a worker, and apply_loaded() puts them into the fields on the UI thread. Slow work follows one
 * pattern: a worker closure takes copies and plain pointers, does the job, and posts a second
 * closure through the lifeline's poster, which alone touches widgets. Provider, address and key
 * wait for the save button, the switches, the temperature and the knowledge folder are stored as
 * soon as they change, and a new cache mode is applied only after a confirmed migration. The flags
 * loaded_ and migrating_, the saved cache mode and the model list generation keep late or
 * programmatic updates from being taken for user choices.
 */
#include "ui/settings_view.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <optional>

#include "core/config_manager.h"
#include "core/logging.h"
#include "core/ollama_address.h"
#include "core/text.h"
#include "llm/minutes_service.h"
#include "llm/ollama_local_client.h"
#include "pipeline/history_controller.h"
#include "pipeline/window_error_text.h"
#include "ui/icons.h"
#include "ui/snack_bar.h"
#include "ui/theme.h"

namespace kesmira::ui {
namespace fs = std::filesystem;

namespace {
constexpr size_t LOG_COPY_LINES = 200;  // what "ログをコピー" copies: the newest log's last lines
}

// A mode without a label of its own is shown by its raw id, so a value unknown here still gives
// readable text in the combo box and the migration dialog.
QString cache_mode_label(const std::string& mode) {
    if (mode == "app_local") return QStringLiteral("アプリ内（アンインストール時に削除）");
    if (mode == "shared") return QStringLiteral("共有（他のアプリとキャッシュを共有）");
    return QString::fromStdString(mode);
}

namespace {

QLabel* heading(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(ThemeManager::font(16, true));
    return label;
}

QLabel* note(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(ThemeManager::font(12));
    label->setStyleSheet(QStringLiteral("color: %1;").arg(ThemeManager::GREY));
    label->setWordWrap(true);
    return label;
}

// A tab's column that scrolls when needed.
QVBoxLayout* scrolling_page(QTabWidget* tabs, const QString& icon, const QString& title) {
    // The column is the layout of the page inside the scroll area, so callers get the parent for
    // their widgets with column->parentWidget(). The resizable flag makes the page follow the
    // width of the viewport, which the word-wrapped notes need, and the top alignment keeps a
    // short page from spreading over the height.
    auto* scroll = new QScrollArea(tabs);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget(scroll);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(10);
    column->setAlignment(Qt::AlignTop);
    scroll->setWidget(page);
    tabs->addTab(scroll, material_icon(icon, QColor(ThemeManager::TEXT_SECONDARY), 18), title);
    return column;
}

// Reads a string field without throwing: a record that is no object, a missing key, and a null or
// other non-string value all give an empty string. The null case is a normal one, since saving a
// blank address stores null.
std::string text_of(const nlohmann::ordered_json& record, const char* key) {
    if (!record.is_object()) return {};
    const auto found = record.find(key);
    return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Why the local provider cannot use a base URL, or nothing when it can.
std::optional<QString> base_url_problem(const std::string& url) {
    // A blank address passes because it is a legal setting: it is saved as null and the field then
    // shows the default address as its placeholder. Anything else has to be a loopback address.
    if (url.empty() || llm::is_loopback_url(url)) return std::nullopt;
    return QStringLiteral("このURLは使えません: ローカルのOllamaは http://127.0.0.1:ポート または "
                          "http://localhost:ポート で指定してください（データを端末の外に送らないため）");
}

}  // namespace

// The values of one load, gathered on a worker and copied into the closure that hands them to
// apply_loaded(). Nothing in it refers back to the configuration, so the UI thread can read it
// while other workers write settings.
struct SettingsView::Loaded {
    bool simple = false;
    std::string provider;
    std::string base_url;
    std::string api_key;
    bool force_gpu = false;
    std::string knowledge_dir;
    std::string cache_mode;
    double temperature = 0.7;
    std::string speed;  // the measured speed in the user's words
};

// Only lays out the widgets; no stored setting is read into them here. The fields hold real values
// after init_view() has run and its worker's result has arrived.
SettingsView::SettingsView(SettingsContext context, QWidget* parent) : QWidget(parent), context_(std::move(context)) {
    setObjectName("settingsScreen");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(make_text(QStringLiteral("設定"), "title", this));
    auto* rule = new QFrame(this);
    rule->setProperty("role", "divider");
    column->addWidget(rule);
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName("settingsTabs");
    column->addWidget(tabs_, 1);
    // The order of these calls is the order of the tabs, because each builder adds its own page to
    // tabs_ as its first step. tabs_ therefore has to exist before them.
    build_basic_tab();
    build_advanced_tab();
    build_maintenance_tab();
    build_glossary_tab();
    tabs_->setCurrentIndex(0);
}

// Closed in the destructor's body, before the members and then the child widgets go. Closures that
// workers post through this lifeline use both.
SettingsView::~SettingsView() { lifeline_.close(); }

// The switch at the top is stored at once, while the provider, the address and the key below only
// enable the save button and are written together by save_provider_settings().
QWidget* SettingsView::build_basic_tab() {
    QVBoxLayout* column = scrolling_page(tabs_, QStringLiteral("tune"), QStringLiteral("基本"));
    QWidget* page = column->parentWidget();
    column->addWidget(heading(QStringLiteral("画面表示"), page));
    simple_ = make_switch(QStringLiteral("かんたんモード"), QStringLiteral("ON：録音/文字起こしタブの設定を最小限にします"), page);
    simple_->setObjectName("settingsSimpleMode");
    column->addWidget(simple_);
    // Reacts to toggled, which setChecked() would emit as well; apply_loaded() blocks the signal
    // so that filling the switch does not write the value back. The worker gets the configuration
    // pointer and the new state, not this view.
    connect(simple_, &QCheckBox::toggled, this, [this](bool on) {
        context_.workers.run([config = &context_.config, on] { config->set_simple_mode(on); });
    });
    column->addSpacing(10);
    column->addWidget(heading(QStringLiteral("AIプロバイダー構成"), page));
    column->addWidget(note(QStringLiteral("文字起こし後に議事録を生成するAIを選びます。ローカル（Ollama）推奨。"), page));

    // Each item carries the provider id as its data next to the text the user reads. The id is
    // what the configuration stores and what show_provider_group() compares, so the texts can be
    // reworded freely but the ids cannot.
    provider_ = new QComboBox(page);
    provider_->setObjectName("settingsProvider");
    provider_->setFixedWidth(300);
    provider_->setToolTip(QStringLiteral("文字起こし後に議事録を生成するAIを選びます"));
    provider_->addItem(QStringLiteral("Ollama (100% ローカル)"), QString::fromUtf8(PROVIDER_OLLAMA_LOCAL));
    provider_->addItem(QStringLiteral("Gemini API (Google クラウド)"), QString::fromUtf8(PROVIDER_GEMINI_API));
    column->addWidget(labeled(QStringLiteral("AIプロバイダー (文字起こし後の解析用)"), provider_, page), 0, Qt::AlignLeft);
    // activated is emitted for a choice by the user and not when code changes the index, so
    // filling the combo box from stored settings does not enable the save button.
    connect(provider_, &QComboBox::activated, this, [this](int) {
        show_provider_group(combo_value(provider_));
        mark_changed();
    });

    // The address row and its error label share this group, which is hidden as a whole when
    // another provider is chosen. An error can therefore be seen only while the group is visible,
    // and save_provider_settings() shows the group for that reason.
    ollama_group_ = new QWidget(page);
    ollama_group_->setObjectName("ollamaGroup");
    auto* ollama = new QVBoxLayout(ollama_group_);
    ollama->setContentsMargins(0, 6, 0, 0);
    auto* ollama_title = new QLabel(QStringLiteral("Ollama 設定"), ollama_group_);
    ollama_title->setFont(ThemeManager::font(14, true));
    ollama->addWidget(ollama_title);
    auto* url_row = new QHBoxLayout();
    base_url_ = new QLineEdit(ollama_group_);
    base_url_->setObjectName("baseUrl");
    base_url_->setFixedWidth(500);
    base_url_->setPlaceholderText(QString::fromUtf8(DEFAULT_OLLAMA_BASE_URL));
    base_url_->setToolTip(QStringLiteral("Ollamaが起動しているURLを指定します"));
    base_url_->setAccessibleName(QStringLiteral("Ollama のアドレス (URL)"));
    url_row->addWidget(labeled(QStringLiteral("Ollama Base URL"), base_url_, ollama_group_));
    base_url_error_ = new QLabel(ollama_group_);
    base_url_error_->setObjectName("baseUrlError");
    base_url_error_->setWordWrap(true);
    base_url_error_->setFont(ThemeManager::font(12));
    base_url_error_->setStyleSheet(QStringLiteral("color: %1;").arg(ThemeManager::RED));
    base_url_error_->setVisible(false);
    url_row->addWidget(base_url_error_, 1, Qt::AlignBottom);
    ollama->addLayout(url_row);
    column->addWidget(ollama_group_);
    // textEdited comes from typing and not from setText(), so loading the stored address leaves
    // the save button alone. The old error is hidden at the first edit because it describes an
    // address that is no longer in the field; the next save checks again.
    connect(base_url_, &QLineEdit::textEdited, this, [this] {
        base_url_error_->setVisible(false);
        mark_changed();
    });

    gemini_group_ = new QWidget(page);
    gemini_group_->setObjectName("geminiGroup");
    auto* gemini = new QVBoxLayout(gemini_group_);
    gemini->setContentsMargins(0, 6, 0, 0);
    auto* gemini_title = new QLabel(QStringLiteral("Gemini API 設定"), gemini_group_);
    gemini_title->setFont(ThemeManager::font(14, true));
    gemini->addWidget(gemini_title);
    api_key_ = new QLineEdit(gemini_group_);
    api_key_->setObjectName("apiKey");
    api_key_->setFixedWidth(500);
    api_key_->setEchoMode(QLineEdit::Password);
    api_key_->setToolTip(QStringLiteral("Google Gemini APIを使用するためのAPIキー"));
    auto* reveal = api_key_->addAction(material_icon("visibility", QColor(ThemeManager::TEXT_SECONDARY), 18),
                                       QLineEdit::TrailingPosition);
    reveal->setObjectName("revealKey");
    reveal->setToolTip(QStringLiteral("APIキーを表示"));
    reveal->setText(QStringLiteral("APIキーを表示"));
    reveal->setCheckable(true);
    // The icon, the tooltip and the echo mode change together: the button names what the next
    // click does, so with the key visible it shows the crossed-out eye and offers to hide it. Only
    // the display changes, not the text in the field.
    connect(reveal, &QAction::toggled, this, [this, reveal](bool shown) {
        api_key_->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
        reveal->setIcon(material_icon(shown ? "visibility_off" : "visibility", QColor(ThemeManager::TEXT_SECONDARY), 18));
        reveal->setToolTip(shown ? QStringLiteral("APIキーを隠す") : QStringLiteral("APIキーを表示"));
    });
    api_key_->setAccessibleName(QStringLiteral("Gemini の APIキー"));
    gemini->addWidget(labeled(QStringLiteral("Gemini API Key"), api_key_, gemini_group_), 0, Qt::AlignLeft);
    gemini->addWidget(note(QStringLiteral("※ APIキーは端末にのみ保存され、開発元には送信されません。"), gemini_group_));
    column->addWidget(gemini_group_);
    // Hidden until a provider is known, so the two provider groups do not both appear before the
    // stored settings arrive. show_provider_group() decides from then on.
    gemini_group_->setVisible(false);
    connect(api_key_, &QLineEdit::textEdited, this, [this] { mark_changed(); });

    save_ = new QPushButton(material_icon("save", QColor("#FFFFFF"), 18), QStringLiteral("変更を保存"), page);
    save_->setObjectName("saveProvider");
    save_->setProperty("role", "primary");
    save_->setToolTip(QStringLiteral("プロバイダー設定の変更を確定します"));
    // Starts disabled and is enabled by mark_changed(), that is, by an edit of the provider, the
    // address or the key.
    save_->setEnabled(false);
    column->addSpacing(6);
    column->addWidget(save_, 0, Qt::AlignLeft);
    connect(save_, &QPushButton::clicked, this, &SettingsView::save_provider_settings);
    return page;
}

// These settings have no save button. The GPU switch, the temperature and the knowledge folder are
// written when they change; the cache mode is different, because changing it moves files and needs
// a confirmation first.
QWidget* SettingsView::build_advanced_tab() {
    QVBoxLayout* column = scrolling_page(tabs_, QStringLiteral("settings"), QStringLiteral("詳細"));
    QWidget* page = column->parentWidget();
    column->addWidget(heading(QStringLiteral("Whisper設定"), page));
    column->addWidget(note(QStringLiteral("文字起こしのエンジン設定です。通常は変更不要です。"), page));
    gpu_ = make_switch(QStringLiteral("GPUを強制使用する"), QStringLiteral("GPUがある場合、強制的にGPUを使用します"), page);
    gpu_->setObjectName("forceGpu");
    column->addWidget(gpu_);
    // Written from a worker as soon as the switch flips. As with the simple mode switch,
    // apply_loaded() has to block this signal while it fills in the stored state.
    connect(gpu_, &QCheckBox::toggled, this, [this](bool on) {
        context_.workers.run([config = &context_.config, on] { config->set_force_gpu(on); });
    });
    cache_mode_ = new QComboBox(page);
    cache_mode_->setObjectName("cacheMode");
    cache_mode_->setFixedWidth(300);
    cache_mode_->setToolTip(QStringLiteral("文字起こしモデルの保存場所を選びます"));
    for (const char* mode : {"app_local", "shared"}) cache_mode_->addItem(cache_mode_label(mode), QString::fromUtf8(mode));
    column->addWidget(labeled(QStringLiteral("Whisperキャッシュモード"), cache_mode_, page), 0, Qt::AlignLeft);
    // Choosing an entry does not store it. The handler compares the choice with the saved mode and
    // asks before anything is moved, so the combo box can be ahead of the configuration while the
    // question is open.
    connect(cache_mode_, &QComboBox::activated, this, [this](int) { on_cache_mode_chosen(combo_value(cache_mode_)); });

    // Shown only while a cache migration runs: the confirmed dialog makes it visible and
    // finish_migration() hides it again.
    progress_group_ = new QWidget(page);
    progress_group_->setObjectName("cacheProgress");
    auto* progress = new QVBoxLayout(progress_group_);
    progress->setContentsMargins(0, 0, 0, 0);
    progress_text_ = new QLabel(progress_group_);
    progress_text_->setFont(ThemeManager::font(12));
    progress_bar_ = new QProgressBar(progress_group_);
    progress_bar_->setFixedWidth(300);
    progress_bar_->setFixedHeight(6);
    progress_bar_->setTextVisible(false);
    progress->addWidget(progress_text_);
    progress->addWidget(progress_bar_);
    progress_group_->setVisible(false);
    column->addWidget(progress_group_);

    column->addSpacing(10);
    column->addWidget(heading(QStringLiteral("LLM生成設定"), page));
    auto* temperature_row = new QHBoxLayout();
    auto* caption = new QLabel(QStringLiteral("Temperature (創造性):"), page);
    caption->setFont(ThemeManager::font(14));
    temperature_row->addWidget(caption);
    temperature_ = new QSlider(Qt::Horizontal, page);
    temperature_->setObjectName("temperature");
    // The slider works in whole steps because QSlider holds integers; one step is a tenth. Step 7
    // stands for 0.7, and the ends 0 and 10 stand for 0.0 and 1.0.
    temperature_->setRange(0, 10);
    temperature_->setPageStep(1);
    temperature_->setFixedWidth(260);
    temperature_->setStyleSheet(QStringLiteral(
        "QSlider::groove:horizontal { height: 4px; background: #3A3A3A; border-radius: 2px; }"
        "QSlider::sub-page:horizontal { background: %1; border-radius: 2px; }"
        "QSlider::handle:horizontal { background: %1; width: 16px; height: 16px; margin: -6px 0; border-radius: 8px; }")
                                    .arg(ThemeManager::ACCENT));
    temperature_row->addWidget(temperature_);
    temperature_value_ = new QLabel(QStringLiteral("0.7"), page);
    temperature_value_->setObjectName("temperatureValue");
    temperature_value_->setFont(ThemeManager::font(14, true));
    temperature_row->addWidget(temperature_value_);
    temperature_row->addStretch(1);
    column->addLayout(temperature_row);
    column->addWidget(note(QStringLiteral("0.0に近いほど正確（議事録推奨）、1.0に近いほど創造的になります。"), page));
    // The label and the tooltip follow the slider at once, even before the settings are loaded,
    // but nothing is written until loaded_ is set. Without that test, a move made before the load
    // finishes would overwrite the stored temperature with one based on a placeholder. For step 3
    // the text is "0.3" and the value stored is 0.3.
    connect(temperature_, &QSlider::valueChanged, this, [this](int step) {
        const double value = step / 10.0;
        temperature_value_->setText(QString::number(value, 'f', 1));
        temperature_->setToolTip(QString::number(value, 'f', 1));
        if (loaded_) context_.workers.run([config = &context_.config, value] { config->set_llm_temperature(value); });
    });

    column->addSpacing(10);
    column->addWidget(heading(QStringLiteral("ナレッジエンジン (Local RAG)"), page));
    auto* knowledge_row = new QHBoxLayout();
    knowledge_ = new QLineEdit(page);
    knowledge_->setObjectName("knowledgeDir");
    // Read-only, so the path can change only through the folder picker or a load. sync_knowledge()
    // takes its folder from this field.
    knowledge_->setReadOnly(true);
    knowledge_->setToolTip(QStringLiteral("RAG（検索拡張生成）に使う知識ベースのフォルダ"));
    knowledge_row->addWidget(labeled(QStringLiteral("ナレッジディレクトリ"), knowledge_, page), 1);
    auto* pick = make_icon_button(QStringLiteral("folder_open"), QStringLiteral("フォルダを選択"), page);
    pick->setObjectName("pickKnowledge");
    knowledge_row->addWidget(pick, 0, Qt::AlignBottom);
    sync_ = new QPushButton(material_icon("sync", QColor(ThemeManager::TEXT_PRIMARY), 18), QStringLiteral("同期"), page);
    sync_->setObjectName("syncKnowledge");
    knowledge_row->addWidget(sync_, 0, Qt::AlignBottom);
    column->addLayout(knowledge_row);
    sync_status_ = new QLabel(page);
    sync_status_->setObjectName("syncStatus");
    sync_status_->setFont(ThemeManager::font(12));
    sync_status_->setWordWrap(true);
    sync_status_->setTextFormat(Qt::PlainText);  // file names are shown as they are
    sync_status_->setVisible(false);
    column->addWidget(sync_status_);
    // The picker answers through a callback, and an empty folder means that nothing was chosen,
    // which leaves the setting as it is. The poster is captured by value so that the callback can
    // return to the UI thread without going through the view; the field is changed and the save
    // started only inside the posted closure.
    connect(pick, &QToolButton::clicked, this, [this] {
        context_.pick_folder(this, QStringLiteral("ナレッジディレクトリを選択"), [this, poster = lifeline_.poster()](const QString& folder) {
            if (folder.isEmpty()) return;
            poster.post([this, folder] {
                knowledge_->setText(folder);
                context_.workers.run([config = &context_.config, path = folder.toStdString()] { config->set_knowledge_dir(path); });
            });
        });
    });
    connect(sync_, &QPushButton::clicked, this, &SettingsView::sync_knowledge);

    column->addSpacing(10);
    column->addWidget(heading(QStringLiteral("ハードウェア情報"), page));
    // One row for each icon and text pair, with figures taken from the hardware record in the
    // context when the tab is built; a later load does not refresh them. The text has one decimal,
    // so 15.94 appears as "RAM: 15.9 GB".
    for (const auto& [icon, text] : {std::pair{"memory", "RAM: " + QString::number(context_.hardware.ram_gb, 'f', 1) + " GB"},
                                     std::pair{"developer_board",
                                               "VRAM: " + QString::number(context_.hardware.vram_gb, 'f', 1) + " GB"}}) {
        auto* row = new QHBoxLayout();
        row->addWidget(icon_label(icon, QColor(ThemeManager::TEXT_SECONDARY), 20, page));
        auto* label = new QLabel(text, page);
        // The icon name is a plain character pointer here, so it is compared with a std::string to
        // compare the characters and not the addresses.
        label->setObjectName(QString::fromUtf8(icon == std::string("memory") ? "ramFigure" : "vramFigure"));
        row->addWidget(label);
        row->addStretch(1);
        column->addLayout(row);
    }
    // How fast Whisper runs here: filled when the screen is shown (the measurement may come in
    // the background after the window opened).
    auto* speed_row = new QHBoxLayout();
    speed_row->addWidget(icon_label("speed", QColor(ThemeManager::TEXT_SECONDARY), 20, page));
    speed_ = new QLabel(page);
    speed_->setObjectName("speedFigure");
    speed_->setWordWrap(true);
    speed_row->addWidget(speed_, 1);
    column->addLayout(speed_row);
    return page;
}

// The model list gets only an empty container at this point. reload_models() and show_models()
// replace the rows inside model_layout_, while the frame around them stays.
QWidget* SettingsView::build_maintenance_tab() {
    QVBoxLayout* column = scrolling_page(tabs_, QStringLiteral("build"), QStringLiteral("メンテナンス"));
    QWidget* page = column->parentWidget();
    column->addWidget(heading(QStringLiteral("ローカルAIモデル管理"), page));
    auto* box = new QFrame(page);
    box->setObjectName("modelBox");
    box->setStyleSheet(QStringLiteral("#modelBox { border: 1px solid #5A5A5A; border-radius: 10px; }"));
    auto* box_layout = new QVBoxLayout(box);
    box_layout->setContentsMargins(12, 10, 12, 10);
    model_list_ = new QWidget(box);
    model_list_->setObjectName("modelList");
    model_layout_ = new QVBoxLayout(model_list_);
    model_layout_->setContentsMargins(0, 0, 0, 0);
    model_layout_->setSpacing(4);
    box_layout->addWidget(model_list_);
    column->addWidget(box);
    column->addSpacing(10);
    column->addWidget(heading(QStringLiteral("デバッグ・保守"), page));
    auto* row = new QHBoxLayout();
    auto* logs = new QPushButton(material_icon("content_copy", QColor(ThemeManager::TEXT_PRIMARY), 18),
                                 QStringLiteral("ログをコピー（最新%1行）").arg(LOG_COPY_LINES), page);
    logs->setObjectName("copyLogs");
    logs->setToolTip(QStringLiteral("最新のログファイルの末尾%1行をクリップボードにコピーします").arg(LOG_COPY_LINES));
    auto* folder = new QPushButton(material_icon("folder_shared", QColor(ThemeManager::TEXT_PRIMARY), 18), QStringLiteral("フォルダを開く"), page);
    folder->setObjectName("openDataFolder");
    row->addWidget(logs);
    row->addWidget(folder);
    row->addStretch(1);
    column->addLayout(row);
    connect(logs, &QPushButton::clicked, this, &SettingsView::copy_logs);
    connect(folder, &QPushButton::clicked, this, &SettingsView::open_data_folder);
    return page;
}

// The panel gets the database path and a function for the projects, so it can ask for them
// whenever it needs them. That function captures the history controller and not this view; the
// controller therefore has to outlive the panel.
void SettingsView::build_glossary_tab() {
    QVBoxLayout* column = scrolling_page(tabs_, QStringLiteral("spellcheck"), QStringLiteral("用語集"));
    QWidget* page = column->parentWidget();
    column->addWidget(heading(QStringLiteral("用語集"), page));
    pipeline::HistoryController* history = &context_.history;
    glossary_ = new GlossaryPanel(history->mgr().db_path(), [history] { return history->mgr().get_projects(); },
                                  context_.workers, page);
    column->addWidget(glossary_, 1);
}

// Starts three loads that do not wait for each other: the settings, the model list and the
// glossary. It can be called again to refresh the screen, and the fields then take the stored
// values in place of edits that were not saved.
void SettingsView::init_view() {
    // Reading the provider records asks the key store, so the values come from a worker.
    auto advice = context_.advice ? context_.advice : [hardware = context_.hardware, config = &context_.config] {
        // Used when the context brings no advice function of its own. It captures a copy of the
        // hardware figures and a pointer to the configuration, because it runs inside the worker
        // below and not here.
        return setup::ResourceAdvisor::advise(hardware.ram_gb, hardware.vram_gb, config->get_whisper_cache_dir());
    };
    context_.workers.run([config = &context_.config, poster = lifeline_.poster(), advice, this] {
        Loaded loaded;
        loaded.simple = config->get_simple_mode();
        loaded.provider = config->get_active_provider();
        const auto ollama = config->get_provider_config(PROVIDER_OLLAMA_LOCAL);
        // A missing or empty record gives the default address. A record whose address is null is a
        // different case: text_of() turns it into an empty string, so a user who saved a blank
        // field sees it blank again, with the default only as the placeholder.
        loaded.base_url = ollama.is_object() && !ollama.empty() ? text_of(ollama, "base_url") : DEFAULT_OLLAMA_BASE_URL;
        loaded.api_key = text_of(config->get_provider_config(PROVIDER_GEMINI_API), "api_key");
        loaded.force_gpu = config->get_force_gpu();
        loaded.knowledge_dir = config->get_knowledge_dir();
        loaded.cache_mode = config->get_whisper_cache_mode();
        loaded.temperature = config->get_llm_temperature();
        // The speed line is the one part of the load with its own error handling. If the advice
        // fails, the line stays empty and the settings read above still reach the screen.
        try {
            loaded.speed = setup::speed_advice_ja(advice(), config->get_whisper_model());
        } catch (const std::exception& e) {
            KLOG_WARNING("SettingsView: The speed advice cannot be read: {}", e.what());
        }
        // The view is touched only in this closure, on the UI thread. The loaded values are copied
        // into it because the worker's local object ends with the worker.
        poster.post([this, loaded] { apply_loaded(loaded); });
    });
    reload_models();
    glossary_->reload();
}

void SettingsView::apply_loaded(const Loaded& loaded) {
    loaded_ = false;  // filling is not a user's change
    speed_->setText(QString::fromStdString(loaded.speed));
    {
        // These three widgets react to signals that programmatic changes emit too, so the blockers
        // keep the handlers from writing the loaded values straight back. They release at the end
        // of the block, before the remaining fields, whose handlers listen only to user actions.
        const QSignalBlocker a(simple_), b(gpu_), c(temperature_);
        simple_->setChecked(loaded.simple);
        gpu_->setChecked(loaded.force_gpu);
        // Rounds to the nearest step where a plain cast would cut off: 0.75 becomes 7.5 and then
        // step 8. A stored value beyond the range is held at the end of the slider, so 1.2 gives
        // step 10. The stored number itself stays as it is, since the signal is blocked.
        temperature_->setValue(static_cast<int>(std::lround(loaded.temperature * 10)));
    }
    // The handler that normally writes this text was blocked, so the label is set here. It is
    // taken from the slider and not from the loaded number, so that both show the same rounded
    // value.
    temperature_value_->setText(QString::number(temperature_->value() / 10.0, 'f', 1));
    set_combo_value(provider_, loaded.provider);
    base_url_->setText(QString::fromStdString(loaded.base_url));
    base_url_error_->setVisible(false);
    api_key_->setText(QString::fromStdString(loaded.api_key));
    knowledge_->setText(QString::fromStdString(loaded.knowledge_dir));
    // The saved mode is updated even during a migration, but the combo box is not: it goes on
    // showing the target the user confirmed until finish_migration() sets it.
    saved_cache_mode_ = loaded.cache_mode;
    if (!migrating_) set_combo_value(cache_mode_, loaded.cache_mode);
    // The fields now equal the stored settings, so there is nothing to save.
    unsaved_ = false;
    save_->setEnabled(false);
    show_provider_group(loaded.provider);
    // Set last, after the slider holds its stored value; from here on a move of the slider is
    // taken as the user's and written.
    loaded_ = true;
    update();
}

// The groups are tested independently, so a provider id that matches neither hides both.
void SettingsView::show_provider_group(const std::string& provider) {
    ollama_group_->setVisible(provider == PROVIDER_OLLAMA_LOCAL);
    gemini_group_->setVisible(provider == PROVIDER_GEMINI_API);
}

// The common end of the handlers for the provider, the address and the key. It marks the group of
// three as a whole, without comparing with the stored values, so typing a character and deleting
// it again still leaves the save button enabled.
void SettingsView::mark_changed() {
    unsaved_ = true;
    save_->setEnabled(true);
    update();
}

// Checks the address first and writes nothing at all if it is refused. Otherwise a worker stores
// both provider records and the active provider, and the closure it posts back refreshes the parts
// of the screen that depend on them. Spaces around the address and the key are removed before use.
void SettingsView::save_provider_settings() {
    const std::string url(strip(base_url_->text().toStdString()));
    if (const auto problem = base_url_problem(url)) {
        base_url_error_->setText(*problem);
        base_url_error_->setVisible(true);
        // The address is checked even when the other provider is selected, and its error label
        // sits in the local provider's group. The group is therefore brought forward and the combo
        // box set to match, or the save would stop with no visible reason. The save button stays
        // enabled for another try.
        show_provider_group(PROVIDER_OLLAMA_LOCAL);
        set_combo_value(provider_, PROVIDER_OLLAMA_LOCAL);
        return;
    }
    const std::string key(strip(api_key_->text().toStdString()));
    const std::string provider = combo_value(provider_);
    // Disabled before the worker starts, so a second click cannot start the same save again while
    // the first is running.
    save_->setEnabled(false);
    ++saves_started_;
    context_.workers.run([config = &context_.config, url, key, provider, poster = lifeline_.poster(), this] {
        // A blank address is stored as null and not as an empty string. The local provider has no
        // key, so its record carries an empty one.
        nlohmann::ordered_json ollama = {{"base_url", url.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(url)},
                                         {"api_key", ""}};
        config->set_provider_config(PROVIDER_OLLAMA_LOCAL, ollama);
        // Both records are written whichever provider is active, so an edit made in one group is
        // kept even if the user switched to the other before saving.
        config->set_provider_config(PROVIDER_GEMINI_API, {{"base_url", nullptr}, {"api_key", key}});
        config->set_active_provider(provider);
        config->set_local_smart_enabled(false);
        // The lists were fetched with the old address or key.
        clear_model_cache();
        // Posted after the writes and the cleared cache, because reload_models() reads the active
        // provider from the configuration and has to find the new one.
        poster.post([this] {
            unsaved_ = false;
            save_->setEnabled(false);
            reload_models();
            show_snack_bar(this, QStringLiteral("設定を保存しました"), SnackKind::Info, 2000);
            // The callback is optional. It runs after the settings are stored, so a listener that
            // reads the configuration finds the new values.
            if (context_.on_provider_saved) context_.on_provider_saved();
        });
    });
}

// Shows a placeholder at once, fetches the list on a worker and hands the result to show_models().
// It may be called again while an earlier fetch is still running; the generation number decides
// which result counts.
void SettingsView::reload_models() {
    // takeAt() gives the layout item to the caller but leaves the widget with its parent, so both
    // have to be released. The widget goes through deleteLater(), which waits for the event loop
    // and so cannot destroy a row while one of its signals is still being handled.
    while (model_layout_->count() > 0) {
        auto* item = model_layout_->takeAt(0);
        if (auto* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    auto* loading = new QLabel(QStringLiteral("取得中..."), model_list_);
    QFont italic = ThemeManager::font(13);
    italic.setItalic(true);
    loading->setFont(italic);
    model_layout_->addWidget(loading);
    // Each call takes the next number. If calls 4 and 5 overlap and the answer to 4 comes last, 4
    // no longer equals model_generation_ and that answer is dropped, so an old provider's list
    // cannot replace the new one.
    const int generation = ++model_generation_;
    context_.workers.run([config = &context_.config, minutes = &context_.minutes, generation, poster = lifeline_.poster(), this] {
        std::vector<std::pair<std::string, double>> models;
        bool failed = false;
        std::string provider;
        // Reading the provider is inside the try as well. A failure at either step leads to the
        // error line in place of the list, and the message goes to the log.
        try {
            provider = config->get_active_provider();
            for (const auto& info : minutes->get_models_info(provider)) models.emplace_back(info.name, info.size_gb);
        } catch (const std::exception& e) {
            KLOG_ERROR("SettingsView: Could not list models: {}", e.what());
            failed = true;
        }
        const bool deletable = provider == PROVIDER_OLLAMA_LOCAL;
        // The comparison runs on the UI thread, where the number is also raised, so the counter
        // needs no lock.
        poster.post([this, models, failed, deletable, generation] {
            if (generation == model_generation_) show_models(models, failed, deletable);
        });
    });
}

// Clears the layout again, since it still holds the placeholder from reload_models(), then fills
// in one message or one row for each model. A failure is tested before an empty list, because a
// failed fetch may also leave the list empty and has to be reported as an error.
void SettingsView::show_models(const std::vector<std::pair<std::string, double>>& models, bool failed, bool deletable) {
    while (model_layout_->count() > 0) {
        auto* item = model_layout_->takeAt(0);
        if (auto* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    if (failed || models.empty()) {
        auto* line = new QLabel(failed ? QStringLiteral("エラー発生") : QStringLiteral("モデルが見つかりません。"), model_list_);
        line->setObjectName("modelListMessage");
        line->setStyleSheet(QStringLiteral("color: %1;").arg(failed ? ThemeManager::RED : ThemeManager::GREY));
        model_layout_->addWidget(line);
        return;
    }
    for (const auto& [name, size_gb] : models) {
        auto* row = new QWidget(model_list_);
        row->setObjectName("modelRow");
        // The model's name is kept on the row as a property, so a row can be matched to its model
        // without reading its label.
        row->setProperty("model", QString::fromStdString(name));
        auto* cells = new QHBoxLayout(row);
        cells->setContentsMargins(0, 2, 0, 2);
        cells->addWidget(icon_label("widgets", QColor(ThemeManager::ACCENT_LIGHT), 20, row));
        cells->addWidget(new QLabel(QString::fromStdString(name), row), 1);
        // A size of zero or less is left out, so such a row shows only the name. A size of 4.661
        // is shown as "4.66 GB".
        if (size_gb > 0) {
            auto* size = new QLabel(QString::number(size_gb, 'f', 2) + QStringLiteral(" GB"), row);
            size->setStyleSheet(QStringLiteral("color: %1;").arg(ThemeManager::GREY));
            cells->addWidget(size);
        }
        auto* remove = new QToolButton(row);
        remove->setObjectName("deleteModel");
        remove->setIcon(material_icon("delete", QColor(ThemeManager::RED), 20));
        remove->setIconSize(QSize(20, 20));
        // Models of the cloud provider cannot be deleted from here.
        remove->setEnabled(deletable);
        remove->setToolTip(deletable ? QStringLiteral("このモデルを削除") : QStringLiteral("クラウドのモデルは削除できません"));
        remove->setAccessibleName(QStringLiteral("モデル「") + QString::fromStdString(name) + QStringLiteral("」を削除"));
        cells->addWidget(remove);
        // The name is copied into the handler. The list it comes from ends with the posted
        // closure, long before the button is clicked.
        connect(remove, &QToolButton::clicked, this, [this, name = name] { confirm_model_delete(name); });
        model_layout_->addWidget(row);
    }
}

// Asks before deleting. open() shows the dialog modal to its window and returns at once, so the
// work continues in the button handlers; the dialog deletes itself when it closes.
void SettingsView::confirm_model_delete(const std::string& name) {
    auto* confirm = new QDialog(this);
    confirm->setObjectName("deleteModelDialog");
    confirm->setWindowTitle(QStringLiteral("モデルの削除"));
    confirm->setAttribute(Qt::WA_DeleteOnClose);
    auto* column = new QVBoxLayout(confirm);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(16);
    auto* text = new QLabel(QString::fromStdString("「" + name + "」を削除しますか？"), confirm);
    text->setObjectName("deleteModelText");
    column->addWidget(text);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("キャンセル"), confirm);
    cancel->setObjectName("deleteModelCancel");
    auto* remove = new QPushButton(material_icon("delete", QColor(ThemeManager::RED), 18), QStringLiteral("削除"), confirm);
    remove->setObjectName("deleteModelConfirm");
    buttons->addWidget(cancel);
    buttons->addWidget(remove);
    column->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, confirm, &QDialog::reject);
    // The handler captures its own copy of the name, as the reference passed in does not last
    // until the click. The dialog closes first and the deletion runs on a worker, which leaves the
    // window usable meanwhile.
    connect(remove, &QPushButton::clicked, this, [this, confirm, name] {
        confirm->accept();
        context_.workers.run([config = &context_.config, minutes = &context_.minutes, name, poster = lifeline_.poster(), this] {
            const bool deleted = minutes->delete_model(config->get_active_provider(), name);
            // A cached list could still name the deleted model, so the cache is cleared before the
            // reload is posted. After a failed deletion the cache and the visible list both stay,
            // and only the error is shown.
            if (deleted) clear_model_cache();
            poster.post([this, deleted, name] {
                if (deleted) {
                    reload_models();
                    show_snack_bar(this, QString::fromStdString("「" + name + "」を削除しました"));
                } else {
                    show_snack_bar(this, QString::fromStdString("「" + name + "」を削除できませんでした"), SnackKind::Error);
                }
            });
        });
    });
    confirm->open();
}

void SettingsView::on_cache_mode_chosen(const std::string& mode) {
    // Choosing the current mode again needs no move, and a second migration must not start while
    // one is running.
    if (mode == saved_cache_mode_ || migrating_) return;
    auto* dialog = new QDialog(this);
    dialog->setObjectName("cacheMoveDialog");
    dialog->setWindowTitle(QStringLiteral("キャッシュ移行確認"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(4);
    auto* title = new QLabel(QStringLiteral("キャッシュ移行確認"), dialog);
    title->setFont(ThemeManager::font(20, true));
    column->addWidget(title);
    column->addSpacing(10);
    // The empty strings become empty labels, which serve as blank lines between the paragraphs.
    // The current mode is taken from saved_cache_mode_, because the combo box already shows the
    // new one.
    for (const QString& line : {QStringLiteral("Whisperモデルの保存場所を変更します。"), QString(),
                                QStringLiteral("現在: ") + cache_mode_label(saved_cache_mode_),
                                QStringLiteral("変更後: ") + cache_mode_label(mode), QString(),
                                QStringLiteral("現在のキャッシュを新しい場所にコピーし、"),
                                QStringLiteral("完了後に元のキャッシュを削除します。")}) {
        column->addWidget(new QLabel(line, dialog));
    }
    column->addWidget(note(QStringLiteral("(移行中は2倍のストレージを消費します)"), dialog));
    column->addWidget(new QLabel(QString(), dialog));
    column->addWidget(new QLabel(QStringLiteral("移行を実行しますか？"), dialog));
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("キャンセル"), dialog);
    cancel->setObjectName("cacheMoveCancel");
    auto* run = new QPushButton(QStringLiteral("移行を実行"), dialog);
    run->setObjectName("cacheMoveRun");
    run->setProperty("role", "primary");
    buttons->addWidget(cancel);
    buttons->addWidget(run);
    column->addSpacing(12);
    column->addLayout(buttons);
    // The combo box took on the new mode before the question was asked, so Cancel sets it back to
    // the saved mode. This does not open the dialog again, since the combo box reacts only to
    // choices made by the user.
    connect(cancel, &QPushButton::clicked, this, [this, dialog] {
        dialog->reject();
        set_combo_value(cache_mode_, saved_cache_mode_);
        update();
    });
    // Locks the controls on the UI thread before the worker starts: migrating_ turns away another
    // choice and keeps a reload from changing the combo box. finish_migration() undoes this once
    // the worker has reported back.
    connect(run, &QPushButton::clicked, this, [this, dialog, mode] {
        dialog->accept();
        migrating_ = true;
        progress_group_->setVisible(true);
        progress_text_->setText(QStringLiteral("移行準備中..."));
        // Equal ends make the bar a busy indicator, which fits the time before the first progress
        // report with a known total.
        progress_bar_->setRange(0, 0);
        cache_mode_->setEnabled(false);
        update();
        context_.workers.run([config = &context_.config, mode, poster = lifeline_.poster(), this] {
            CacheMigrationResult result;
            try {
                result = config->migrate_whisper_cache(
                    mode, [poster, this](const std::string& status, std::uint64_t done, std::uint64_t total) {
                        // The report comes from the migration on the worker, so the numbers and a
                        // copy of the text are posted, and the bar and the label change on the UI
                        // thread.
                        poster.post([this, status, done, total] {
                            if (total > 0) {
                                // The bar counts thousandths, because its int range could not hold
                                // the byte counts of a large cache. With 1610612736 of 3221225472
                                // bytes done, the bar stands at 500 and the text reads 1536MB /
                                // 3072MB, since the shift by 20 divides by 1048576. The division
                                // is done in double; in integers it would stay 0 until the end.
                                progress_bar_->setRange(0, 1000);
                                progress_bar_->setValue(static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 1000));
                                progress_text_->setText(QString::fromStdString(status) +
                                                        QStringLiteral(" (%1MB / %2MB)").arg(done >> 20).arg(total >> 20));
                            } else {
                                // Without a total there is no fraction to show, and dividing by
                                // zero is avoided; the bar goes back to the busy indicator with
                                // the status text alone.
                                progress_bar_->setRange(0, 0);
                                progress_text_->setText(QString::fromStdString(status));
                            }
                        });
                    });
            } catch (const std::exception& e) {
                KLOG_ERROR("Cache migration failed unexpectedly: {}", e.what());
                // An exception becomes an ordinary failed result, so the closure below still runs,
                // unlocks the combo box and shows the message.
                result.success = false;
                result.message = e.what();
            }
            // The mode is read back from the configuration and not taken from the request, so
            // after a failed move the screen shows the mode actually in force.
            const auto now = config->get_whisper_cache_mode();
            poster.post([this, result, now] {
                // Has to come before finish_migration(), which sets the combo box from this
                // member.
                saved_cache_mode_ = now;
                finish_migration(result.success, result.warning, result.message);
            });
        });
    });
    dialog->open();
}

// Ends the locked state in the same way for success and failure, then reports the outcome. The
// warning flag matters only for a success, where it changes the title; an empty message is
// replaced by a general text so that the dialog is never blank.
void SettingsView::finish_migration(bool success, bool warning, const std::string& message) {
    migrating_ = false;
    cache_mode_->setEnabled(true);
    progress_group_->setVisible(false);
    set_combo_value(cache_mode_, saved_cache_mode_);
    if (success) {
        show_message_dialog(warning ? QStringLiteral("移行完了（注意あり）") : QStringLiteral("移行完了"),
                            message.empty() ? QStringLiteral("移行完了") : QString::fromStdString(message));
    } else {
        show_message_dialog(QStringLiteral("移行失敗"),
                            message.empty() ? QStringLiteral("エラーが発生しました") : QString::fromStdString(message));
    }
}

// Shows a result with a single button and returns without waiting for it. The text wraps and has a
// minimum width, so that a long error message or path does not become a narrow column.
void SettingsView::show_message_dialog(const QString& title, const QString& message) {
    auto* dialog = new QDialog(this);
    dialog->setObjectName("cacheResultDialog");
    dialog->setWindowTitle(title);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(12);
    auto* heading_label = new QLabel(title, dialog);
    heading_label->setObjectName("resultTitle");
    heading_label->setFont(ThemeManager::font(20, true));
    column->addWidget(heading_label);
    auto* text = new QLabel(message, dialog);
    text->setObjectName("resultText");
    text->setWordWrap(true);
    text->setMinimumWidth(380);
    column->addWidget(text);
    auto* ok = new QPushButton(QStringLiteral("OK"), dialog);
    ok->setObjectName("resultOk");
    column->addWidget(ok, 0, Qt::AlignRight);
    connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    dialog->open();
}

// Runs the import on a worker and builds the whole status text there; the UI thread only displays
// it. The text covers three outcomes: no such folder, a finished sync with the files it left out,
// and an error.
void SettingsView::sync_knowledge() {
    const std::string folder = knowledge_->text().toStdString();
    sync_status_->setVisible(true);
    if (folder.empty()) {
        sync_status_->setStyleSheet(QStringLiteral("color: %1;").arg(ThemeManager::RED));
        sync_status_->setText(QStringLiteral("ナレッジディレクトリが設定されていません。フォルダを選んでください。"));
        return;
    }
    // Disabled until the result is posted, so that two syncs of the folder cannot be started from
    // this screen at the same time. The empty folder case above returns before this point and
    // leaves the button usable.
    sync_->setEnabled(false);
    sync_status_->setStyleSheet(QStringLiteral("color: %1;").arg(ThemeManager::TEXT_SECONDARY));
    sync_status_->setText(QStringLiteral("🔄 同期中... (%1)").arg(knowledge_->text()));
    auto* history = &context_.history.mgr();
    context_.workers.run([history, folder, poster = lifeline_.poster(), this] {
        QString text;
        bool ok = false;
        std::error_code ec;
        // The overload with an error code returns false and does not throw, so a missing path, a
        // path to a plain file and a folder that cannot be examined all end in the same message.
        if (!fs::is_directory(folder, ec)) {
            text = QString::fromStdString("フォルダが見つかりません: " + folder);
        } else {
            try {
                const auto report = history->sync_knowledge_report(folder);
                text = QStringLiteral("✅ 同期完了: %1 件のファイルを処理、レコード数 %2%3")
                           .arg(report.processed)
                           .arg(report.change >= 0 ? QStringLiteral("+") : QString())
                           .arg(report.change);
                // The files left out, each with why, as the command line lists them.
                if (!report.failed.empty()) {
                    text += QStringLiteral("\n⚠ 取り込めなかったファイル: %1 件").arg(report.failed.size());
                    // Limits the status line to ten names so that it cannot push the rest of the
                    // tab away. With 13 failed files, ten are listed and the last line counts the
                    // other 3; with exactly ten that line is left out.
                    constexpr size_t SHOWN = 10;
                    for (size_t i = 0; i < report.failed.size() && i < SHOWN; ++i) {
                        const fs::path path(report.failed[i].path);
                        const auto extension = to_lower_ascii(path.extension().string());
                        // Both values go into one arg() call, which replaces the two markers in a
                        // single pass. In chained calls, a file name that contains "%2" would
                        // itself be filled in by the second call.
                        text += QStringLiteral("\n・%1: %2").arg(
                            QString::fromStdString(path.filename().string()),
                            QString::fromStdString(pipeline::knowledge_problem_window_text(report.failed[i].problem, extension)));
                    }
                    if (report.failed.size() > SHOWN) text += QStringLiteral("\n…ほか %1 件").arg(report.failed.size() - SHOWN);
                }
                // Files that were left out do not make the sync a failure: the text stays green
                // and lists them below the totals. Only a missing folder or an exception turns it
                // red.
                ok = true;
            } catch (const std::exception& e) {
                KLOG_ERROR("SettingsView: Knowledge sync failed: {}", e.what());
                text = QString::fromStdString(std::string("同期に失敗しました: ") + e.what());
            }
        }
        poster.post([this, text, ok] {
            // Reached after each of the outcomes above, so the button becomes usable again after
            // an error too.
            sync_->setEnabled(true);
            sync_status_->setStyleSheet(QStringLiteral("color: %1;").arg(ok ? ThemeManager::GREEN : ThemeManager::RED));
            sync_status_->setText(text);
        });
    });
}

// Finds and reads the log on a worker, and uses the clipboard in the posted closure, since it
// belongs to the UI thread. The directory is copied first so that the worker does not read the
// view's context.
void SettingsView::copy_logs() {
    const auto logs_dir = context_.logs_dir;
    context_.workers.run([logs_dir, poster = lifeline_.poster(), this] {
        const auto newest = newest_log_file(logs_dir);
        // Keeps "nothing could be read" apart from "the log is empty": an empty log gives a value
        // with no characters and is copied as such, while no value means that the problem text is
        // shown.
        std::optional<std::string> text;
        std::string problem;
        if (!newest) {
            problem = "ログファイルが見つかりません";
        } else {
            try {
                text = last_lines(*newest, LOG_COPY_LINES);
            } catch (const std::exception& e) {
                problem = std::string("ログを読めませんでした: ") + e.what();
            }
        }
        poster.post([this, text, problem] {
            if (!text) {
                show_snack_bar(this, QString::fromStdString(problem), SnackKind::Error);
                return;
            }
            QApplication::clipboard()->setText(QString::fromStdString(*text));
            show_snack_bar(this, QStringLiteral("ログ（最新%1行）をコピーしました").arg(LOG_COPY_LINES));
        });
    });
}

// The context's open_url takes the place of the desktop service when it is set, and both report
// success as a bool. The path goes through fromLocalFile(), which turns spaces and other special
// characters into a valid file URL. A refusal shows the path, so the user can still find the
// folder by hand.
void SettingsView::open_data_folder() {
    const auto url = QUrl::fromLocalFile(QString::fromStdString(context_.data_dir.string()));
    const bool opened = context_.open_url ? context_.open_url(url) : QDesktopServices::openUrl(url);
    if (!opened) {
        show_snack_bar(this, QStringLiteral("フォルダを開けませんでした: ") + QString::fromStdString(context_.data_dir.string()),
                       SnackKind::Error);
    }
}

}  // namespace kesmira::ui
