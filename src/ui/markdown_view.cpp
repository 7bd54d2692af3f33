#include "ui/markdown_view.h"

#include <QTextBlock>
#include <QTextCursor>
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
    setMarkdown(source);
    // Headings a little apart from the text around them, lines a little apart from each other.
    QTextCursor cursor(document());
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        QTextBlockFormat format = block.blockFormat();
        if (format.headingLevel() > 0) {
            format.setTopMargin(block == document()->begin() ? 2 : 14);
            format.setBottomMargin(6);
        }
        format.setLineHeight(135, QTextBlockFormat::ProportionalHeight);
        cursor.setPosition(block.position());
        cursor.setBlockFormat(format);
    }
}

}  // namespace kesmira::ui
