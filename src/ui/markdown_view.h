#pragma once
// A read-only view that shows Markdown rendered (headings, lists, emphasis) and keeps its source,
// so a copy gives back the Markdown the model wrote. UI thread only.
#include <QString>
#include <QTextBrowser>

namespace kesmira::ui {

class MarkdownView : public QTextBrowser {
    Q_OBJECT
public:
    explicit MarkdownView(QWidget* parent = nullptr);

    void set_markdown(const QString& source);
    // The Markdown as it was given.
    const QString& markdown() const { return source_; }
    void clear_markdown() { set_markdown(QString()); }

private:
    QString source_;
};

}  // namespace kesmira::ui
