#pragma once
// The 用語集 tab of the settings: the company's names and words with their readings, in the list
// for every meeting or a project's. Transcription writes them as given, search finds a term by its
// reading, and minutes spell them so. UI thread; the database is read and written on a worker.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "ui/ui_utils.h"

namespace kesmira::ui {

class GlossaryPanel : public QWidget {
    Q_OBJECT
public:
    // db_path: the meetings database; projects: the project names in use (called on a worker).
    GlossaryPanel(std::string db_path, std::function<std::vector<std::string>()> projects, WorkerThreads& workers,
                  QWidget* parent = nullptr);
    ~GlossaryPanel() override;

    // Reads the terms and the projects again (on a worker).
    void reload();
    void add_term();
    void remove_selected();

    QTableWidget* table() const { return table_; }
    QLineEdit* term_field() const { return term_; }
    QLineEdit* reading_field() const { return reading_; }
    QComboBox* project_dropdown() const { return project_; }
    QPushButton* add_button() const { return add_; }
    QPushButton* remove_button() const { return remove_; }
    QLabel* status() const { return status_; }
    // How many reads and writes are under way (tests wait for none).
    int pending() const { return pending_; }

private:
    void show_status(const QString& text, bool failure);

    std::string db_path_;
    std::function<std::vector<std::string>()> projects_;
    WorkerThreads& workers_;
    QTableWidget* table_ = nullptr;
    QLineEdit* term_ = nullptr;
    QLineEdit* reading_ = nullptr;
    QComboBox* project_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* remove_ = nullptr;
    QLabel* status_ = nullptr;
    int pending_ = 0;
    UiLifeline lifeline_{this};
};

}  // namespace kesmira::ui
