/*
 * Edits the glossary: terms, their readings and the project each is used for. Every read, addition
 * and removal runs on a worker that opens its own store::Glossary from the path, and the outcome
 * is posted back to the UI thread. A successful change calls reload, so the rows always come from
 * the store and are not patched in place. pending_ counts the jobs whose outcome has not yet come
 * back. The constructor reads nothing from the store; the table stays empty until reload is
 * called.
 */
#include "ui/glossary_panel.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>
#include <optional>
#include <vector>

#include "core/logging.h"
#include "store/glossary.h"

namespace kesmira::ui {
namespace {

// A label only: in the store, a term for every meeting has no project, so this text must not be
// passed on as a project's name.
const QString EVERY_MEETING = QStringLiteral("すべての会議");

// The list for every meeting has no project; the dropdown shows it first.
std::optional<std::string> scope_of(const QComboBox* dropdown) {
    // Goes by position and not by text, so a project that happens to bear the label's name is
    // still told apart. Index 0 and -1 (nothing chosen) both mean every meeting; index 2 gives the
    // text of the second project.
    if (dropdown->currentIndex() <= 0) return std::nullopt;
    return dropdown->currentText().toStdString();
}

// The fields have only placeholders and no labels beside them, so a screen reader needs the
// accessible name.
void name(QWidget* control, const QString& accessible, const QString& tip) {
    control->setAccessibleName(accessible);
    control->setToolTip(tip);
}

}  // namespace

GlossaryPanel::GlossaryPanel(std::string db_path, std::function<std::vector<std::string>()> projects,
                             WorkerThreads& workers, QWidget* parent)
    : QWidget(parent), db_path_(std::move(db_path)), projects_(std::move(projects)), workers_(workers) {
    setObjectName("glossaryPanel");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* intro = new QLabel(
        QStringLiteral("社名・人名・製品名など、会社での書き方を登録します。文字起こしはこの表記で書き、"
                       "検索は読みでも見つけ、議事録もこの表記を使います。"),
        this);
    intro->setWordWrap(true);
    column->addWidget(intro);

    auto* row = new QHBoxLayout();
    term_ = new QLineEdit(this);
    term_->setObjectName("glossaryTerm");
    term_->setPlaceholderText(QStringLiteral("用語 (例: 東和精機)"));
    // Typing stops at the store's own limit; add_term still handles a term that the store refuses.
    term_->setMaxLength(static_cast<int>(store::Glossary::MAX_TERM_CHARS));
    name(term_, QStringLiteral("用語"), QStringLiteral("会社での書き方のとおりに入力します"));
    reading_ = new QLineEdit(this);
    reading_->setObjectName("glossaryReading");
    reading_->setPlaceholderText(QStringLiteral("読み (例: トウワセイキ)"));
    name(reading_, QStringLiteral("読み"), QStringLiteral("ひらがなかカタカナで。空なら辞書の読みを使います"));
    project_ = new QComboBox(this);
    project_->setObjectName("glossaryProject");
    // Must stay the first entry, as scope_of takes index 0 for every meeting; reload keeps to this
    // when it fills the list again.
    project_->addItem(EVERY_MEETING);
    name(project_, QStringLiteral("使う会議"), QStringLiteral("すべての会議か、このプロジェクトの会議だけか"));
    add_ = new QPushButton(QStringLiteral("追加"), this);
    add_->setObjectName("glossaryAdd");
    name(add_, QStringLiteral("用語を追加"), QStringLiteral("用語を用語集に追加します (登録済みなら読みを更新)"));
    row->addWidget(term_, 2);
    row->addWidget(reading_, 2);
    row->addWidget(project_, 1);
    row->addWidget(add_);
    column->addLayout(row);

    table_ = new QTableWidget(0, 3, this);
    table_->setObjectName("glossaryTable");
    table_->setHorizontalHeaderLabels({QStringLiteral("用語"), QStringLiteral("読み"), QStringLiteral("使う会議")});
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->verticalHeader()->setVisible(false);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Cells cannot be edited in place: a reading is changed by adding the same term again.
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setMinimumHeight(160);
    name(table_, QStringLiteral("登録済みの用語"), QStringLiteral("登録済みの用語と読み、使う会議"));
    // The table's corner button (select all) does nothing with single selection, but is still
    // a control a screen reader meets.
    table_->setCornerButtonEnabled(false);
    for (auto* corner : table_->findChildren<QAbstractButton*>()) {
        name(corner, QStringLiteral("表の角"), QStringLiteral("用語の表の左上の角"));
    }
    column->addWidget(table_, 1);

    auto* bottom = new QHBoxLayout();
    status_ = new QLabel(this);
    status_->setObjectName("glossaryStatus");
    status_->setWordWrap(true);
    status_->setAccessibleName(QStringLiteral("用語集の状態"));
    remove_ = new QPushButton(QStringLiteral("削除"), this);
    remove_->setObjectName("glossaryRemove");
    remove_->setEnabled(false);
    name(remove_, QStringLiteral("選んだ用語を削除"), QStringLiteral("表で選んだ用語を用語集から削除します"));
    bottom->addWidget(status_, 1);
    bottom->addWidget(remove_);
    column->addLayout(bottom);

    connect(add_, &QPushButton::clicked, this, &GlossaryPanel::add_term);
    connect(term_, &QLineEdit::returnPressed, this, &GlossaryPanel::add_term);
    connect(remove_, &QPushButton::clicked, this, &GlossaryPanel::remove_selected);
    connect(table_, &QTableWidget::itemSelectionChanged, this,
            [this] { remove_->setEnabled(!table_->selectedItems().isEmpty()); });
}

// Closed before the members go, because a job may still be running and its posted part would use
// them.
GlossaryPanel::~GlossaryPanel() { lifeline_.close(); }

void GlossaryPanel::show_status(const QString& text, bool failure) {
    status_->setProperty("role", failure ? "error" : "");
    status_->setText(text);
}

// pending_ rises here and falls in the posted part, both on the UI thread, so it needs no lock.
// The worker gets copies of the path and of the projects function, which is therefore called off
// the UI thread and must allow that.
void GlossaryPanel::reload() {
    ++pending_;
    workers_.run([db = db_path_, list_projects = projects_, poster = lifeline_.poster(), this] {
        std::vector<store::GlossaryTerm> terms;
        std::vector<std::string> projects;
        bool failed = false;
        try {
            // Both reads share one try: if the project list fails, the terms just read are dropped
            // too, and the table and dropdown keep what they showed.
            terms = store::Glossary(db).list();
            if (list_projects) projects = list_projects();
        } catch (const std::exception& e) {
            KLOG_WARNING("GlossaryPanel: the glossary cannot be read: {}", e.what());
            failed = true;
        }
        poster.post([this, terms, projects, failed] {
            --pending_;
            if (failed) {
                show_status(QStringLiteral("用語集を読み込めませんでした。ログをご確認ください。"), true);
                return;
            }
            // Kept by name, since clear() loses the choice and positions may shift: a project that
            // moves from index 2 to 3 is found again, while one that is gone leaves the first
            // entry, every meeting, chosen.
            const QString chosen = project_->currentText();
            project_->clear();
            project_->addItem(EVERY_MEETING);
            for (const auto& project : projects) project_->addItem(QString::fromStdString(project));
            if (const int at = project_->findText(chosen); at >= 0) project_->setCurrentIndex(at);
            table_->setRowCount(static_cast<int>(terms.size()));
            for (int row = 0; row < static_cast<int>(terms.size()); ++row) {
                const auto& term = terms[static_cast<size_t>(row)];
                // The table owns the items it is given and deletes the ones they replace.
                table_->setItem(row, 0, new QTableWidgetItem(QString::fromStdString(term.term)));
                table_->setItem(row, 1, new QTableWidgetItem(QString::fromStdString(term.reading)));
                auto* scope = new QTableWidgetItem(term.project ? QString::fromStdString(*term.project) : EVERY_MEETING);
                // Holds the project apart from the label shown, with an empty string for every
                // meeting; remove_selected reads this and not the cell's text.
                scope->setData(Qt::UserRole, term.project ? QString::fromStdString(*term.project) : QString());
                table_->setItem(row, 2, scope);
            }
            // Each term and reading whole; the last column takes the rest.
            table_->resizeColumnsToContents();
            // Rows may have gone, so the button is set from the selection as it is now.
            remove_->setEnabled(!table_->selectedItems().isEmpty());
        });
    });
}

// Input is read and trimmed on the UI thread before the job starts, so a term of spaces alone is
// refused here without asking the store. An empty reading is allowed and passed on as it is.
void GlossaryPanel::add_term() {
    const std::string term = term_->text().trimmed().toStdString();
    if (term.empty()) {
        show_status(QStringLiteral("用語を入力してください。"), true);
        return;
    }
    const std::string reading = reading_->text().trimmed().toStdString();
    const auto project = scope_of(project_);
    ++pending_;
    workers_.run([db = db_path_, poster = lifeline_.poster(), term, reading, project, this] {
        // Doubles as the outcome: still empty after the try means that the term was kept.
        QString failure;
        try {
            store::Glossary(db).add(term, reading, project);
        } catch (const store::InvalidGlossaryTerm& e) {
            KLOG_INFO("GlossaryPanel: the term was refused: {}", e.what());
            // The two refusals are told apart by the word "reading" in the exception's message, so
            // rewording that message changes what the user sees. With no reading entered, the
            // fault must lie in the term.
            failure = reading.empty() || std::string(e.what()).find("reading") == std::string::npos
                          ? QStringLiteral("この用語は登録できません (長すぎるか空です)。")
                          : QStringLiteral("読みはひらがなかカタカナで入力してください。");
        } catch (const std::exception& e) {
            KLOG_WARNING("GlossaryPanel: the term could not be kept: {}", e.what());
            failure = QStringLiteral("用語を保存できませんでした。ログをご確認ください。");
        }
        poster.post([this, failure, term] {
            --pending_;
            if (!failure.isEmpty()) {
                show_status(failure, true);
                return;
            }
            // Cleared only on success; after a failure the input stays for the user to correct.
            term_->clear();
            reading_->clear();
            show_status(QStringLiteral("「%1」を登録しました。").arg(QString::fromStdString(term)), false);
            // A successful reload sets no status, so the line above stays visible. pending_ goes
            // from 1 to 0 and back to 1 within this one call, so other UI code does not see it
            // idle in between.
            reload();
        });
    });
}

void GlossaryPanel::remove_selected() {
    const auto selected = table_->selectedItems();
    if (selected.isEmpty()) return;
    // Whole rows are selected, so one choice yields several items; the first is enough to find the
    // row.
    const int row = selected.first()->row();
    const std::string term = table_->item(row, 0)->text().toStdString();
    const QString scope = table_->item(row, 2)->data(Qt::UserRole).toString();
    // The scope goes along with the term, as the same term may be listed both for every meeting
    // and for a project. Empty data becomes no project, the reverse of what reload stored.
    const std::optional<std::string> project =
        scope.isEmpty() ? std::nullopt : std::optional<std::string>(scope.toStdString());
    ++pending_;
    workers_.run([db = db_path_, poster = lifeline_.poster(), term, project, this] {
        bool failed = false;
        try {
            store::Glossary(db).remove(term, project);
        } catch (const std::exception& e) {
            KLOG_WARNING("GlossaryPanel: the term could not be removed: {}", e.what());
            failed = true;
        }
        poster.post([this, failed, term] {
            --pending_;
            if (failed) {
                show_status(QStringLiteral("用語を削除できませんでした。ログをご確認ください。"), true);
                return;
            }
            show_status(QStringLiteral("「%1」を削除しました。").arg(QString::fromStdString(term)), false);
            // The row disappears only through this new read; after a failure the table is left as
            // it was.
            reload();
        });
    });
}

}  // namespace kesmira::ui
