/*
 * Lets threads other than the UI thread read and change a screen's dropdowns and status line:
 * values are read from a copy behind a mutex, while writes are posted through a UiLifeline and
 * checked there against a QPointer that may have become null. On top of this, one on/off state is
 * kept in step across a member, the saved config and the switch button. Switching on hands the
 * selectors to the controller on a worker; switching off restores the manual choice from the
 * calling thread. At screen load the saved state picks between these two paths.
 */
#include "ui/local_smart_ui_helper.h"

#include "core/config_manager.h"
#include "core/logging.h"
#include "ui/theme.h"

namespace kesmira::ui {

ComboSelector::ComboSelector(QComboBox* combo) : combo_(combo), lifeline_(combo) {
    *value_ = combo_value(combo);
    // The handler holds the shared mutex and value instead of `this`, so it still works if the
    // combo changes after the selector is destroyed.
    QObject::connect(combo, &QComboBox::currentIndexChanged, combo,
                     [combo, mutex = mutex_, value = value_](int) {
                         std::lock_guard lock(*mutex);
                         *value = combo_value(combo);
                     });
}

std::string ComboSelector::value() const {
    std::lock_guard lock(*mutex_);
    return *value_;
}

// The copy changes at once, so value() returns the new value even before the posted update has
// reached the combo. A value the list doesn't contain is added as an item and then selected.
void ComboSelector::set_value(const std::string& value) {
    {
        std::lock_guard lock(*mutex_);
        *value_ = value;
    }
    lifeline_.post([combo = combo_, value] {
        if (!combo) return;
        if (!set_combo_value(combo, value)) {
            combo->addItem(QString::fromStdString(value), QString::fromStdString(value));
            set_combo_value(combo, value);
        }
    });
}

void ComboSelector::set_options(const std::vector<std::string>& options) {
    lifeline_.post([combo = combo_, options] {
        if (!combo) return;
        // Clearing and refilling would raise currentIndexChanged and overwrite the copied value
        // with whatever item happens to be current; with signals blocked the copy stays as it was.
        const QSignalBlocker quiet(combo);
        combo->clear();
        for (const auto& option : options) combo->addItem(QString::fromStdString(option), QString::fromStdString(option));
    });
}

void ComboSelector::set_enabled(bool enabled) {
    lifeline_.post([combo = combo_, enabled] {
        if (combo) combo->setEnabled(enabled);
    });
}

void show_status(QLabel* label, const QString& text, setup::StatusColor color) {
    label->setText(text);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(ThemeManager::status_color(color).name()));
}

LabelStatus::LabelStatus(QLabel* label) : label_(label), lifeline_(label) {}

void LabelStatus::show(const std::string& text, setup::StatusColor color) {
    lifeline_.post([label = label_, text, color] {
        if (label) show_status(label, QString::fromStdString(text), color);
    });
}

bool LabelStatus::on_page() const { return lifeline_.poster().alive(); }

void LabelStatus::refresh_page() {
    lifeline_.post([label = label_] { safe_update_control(label); });
}

LocalSmartUIHelper::LocalSmartUIHelper(ConfigManager& config, setup::LocalSmartController& controller,
                                       WorkerThreads& workers, QComboBox* provider, QComboBox* model, QLabel* status,
                                       QComboBox* whisper, QAbstractButton* toggle)
    : config_(config),
      controller_(controller),
      workers_(workers),
      provider_(provider ? std::make_shared<ComboSelector>(provider) : nullptr),
      model_(model ? std::make_shared<ComboSelector>(model) : nullptr),
      whisper_(whisper ? std::make_shared<ComboSelector>(whisper) : nullptr),
      status_(std::make_shared<LabelStatus>(status)),
      provider_combo_(provider),
      toggle_(toggle),
      enabled_(config.get_local_smart_enabled()) {}

LocalSmartUIHelper::~LocalSmartUIHelper() = default;

void LocalSmartUIHelper::apply_smart() {
    // The controls are shared with the worker, so a screen closing meanwhile leaves them inert.
    workers_.run([&controller = controller_, provider = provider_, model = model_, status = status_,
                  whisper = whisper_] { controller.apply_optimization(provider, model, status, whisper); });
}

void LocalSmartUIHelper::restore_manual(Refresher refresher, Notice notice) {
    controller_.restore_manual_mode(provider_, model_, notice == Notice::Announce ? status_ : nullptr, whisper_,
                                    refresher);
}

void LocalSmartUIHelper::toggle_smart(Refresher refresher) {
    // The state is flipped, shown and saved before the controller starts, so enabled() and the
    // config already agree while the job runs.
    enabled_ = !enabled_;
    if (toggle_) toggle_->setChecked(enabled_);
    config_.set_local_smart_enabled(enabled_);
    if (enabled_) {
        apply_smart();
    } else {
        restore_manual(std::move(refresher), Notice::Announce);
    }
    if (toggle_) safe_update_control(toggle_);
}

void LocalSmartUIHelper::initial_load(Refresher refresher) {
    enabled_ = config_.get_local_smart_enabled();
    if (toggle_) {
        toggle_->setChecked(enabled_);
        safe_update_control(toggle_);
    }
    if (enabled_) {
        apply_smart();
        return;
    }
    // Set first, so the selector's value() is the saved provider by the time the controller
    // receives it.
    if (provider_) provider_->set_value(config_.get_active_provider());
    restore_manual(std::move(refresher), Notice::Quiet);
}

}  // namespace kesmira::ui
