#include "ui/markdown_view.h"

#include <QTextDocument>

#include "ui/theme.h"

namespace kesmira::ui {

MarkdownView::MarkdownView(QWidget* parent) : QTextBrowser(parent) {
    setReadOnly(true);
    setOpenLinks(false);  // a link in model output is text, not a way out of the window
    setOpenExternalLinks(false);
    setFont(ThemeManager::font(14));
    document()->setDocumentMargin(8);
}

void MarkdownView::set_markdown(const QString& source) {
    source_ = source;
    // Headings a little apart from the text around them; the colours come from the palette.
    setMarkdown(source);
}

}  // namespace kesmira::ui
