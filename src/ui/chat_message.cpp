/*
 * Builds one row of a chat and keeps its bubble as narrow as the text allows. The constructor lays
 * out avatar and text column, mirrored for the two writers; streamed pieces are then appended, and
 * a final answer or an error replaces the whole text. The source text is held beside the label,
 * and fit_bubble measures it using the label's font and format, so these must be set before it
 * runs. Source chips go into the same column, below the bubble. The widgets have Qt parents, which
 * delete them.
 */
#include "ui/chat_message.h"

#include <QHBoxLayout>
#include <QTextDocument>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "core/local_time.h"
#include "ui/icons.h"
#include "ui/theme.h"

namespace kesmira::ui {

namespace {

// The upper limit in pixels for the bubble and for each source chip; it does not follow the
// window's width.
constexpr int BUBBLE_WIDTH = 500;

QLabel* avatar(bool is_user, QWidget* parent) {
    auto* circle = new QLabel(parent);
    circle->setFixedSize(36, 36);
    circle->setAlignment(Qt::AlignCenter);
    circle->setPixmap(material_icon(is_user ? "person" : "auto_awesome", QColor("#FFFFFF"), 20).pixmap(20, 20));
    // The radius is half of the 36-pixel side, which turns the square label into a circle.
    circle->setStyleSheet(QStringLiteral("background: %1; border-radius: 18px;").arg(is_user ? "#0D47A1" : "#8D6E00"));
    return circle;
}

}  // namespace

ChatMessage::ChatMessage(const QString& text, bool is_user, QWidget* parent) : QWidget(parent), is_user_(is_user), text_(text) {
    setObjectName(is_user ? "userMessage" : "assistantMessage");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* column_box = new QWidget(this);
    column_ = new QVBoxLayout(column_box);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(4);
    auto* name = new QLabel(is_user ? QStringLiteral("USER") : QStringLiteral("AIアシスタント"), column_box);
    name->setFont(ThemeManager::font(12, true));
    name->setStyleSheet(QStringLiteral("color: %1;").arg(ThemeManager::TEXT_SECONDARY));
    if (!is_user) name->setAlignment(Qt::AlignRight);
    column_->addWidget(name);
    bubble_ = new QLabel(text, column_box);
    bubble_->setObjectName("bubble");
    // Plain while text streams in: QLabel would otherwise guess the format, and text that looks
    // like HTML would be rendered instead of shown.
    bubble_->setTextFormat(Qt::PlainText);
    bubble_->setWordWrap(true);
    bubble_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    bubble_->setFont(ThemeManager::font(14));
    // The 12 pixels of padding are counted again in fit_bubble; change both together. The selector
    // names the object, so the rule applies to this label alone.
    bubble_->setStyleSheet(QStringLiteral("QLabel#bubble { background: %1; border-radius: 10px; padding: 12px; }")
                               .arg(is_user ? "rgba(255, 255, 255, 0.08)" : "#37474F"));
    column_->addWidget(bubble_, 0, is_user ? Qt::AlignLeft : Qt::AlignRight);
    fit_bubble();
    // The stretch takes the spare width, which pushes the user's row to the left edge and the
    // assistant's to the right, each with the avatar outermost.
    if (is_user) {
        row->addWidget(avatar(true, this), 0, Qt::AlignTop);
        row->addWidget(column_box, 0, Qt::AlignTop);
        row->addStretch(1);
    } else {
        row->addStretch(1);
        row->addWidget(column_box, 0, Qt::AlignTop);
        row->addWidget(avatar(false, this), 0, Qt::AlignTop);
    }
}

// A word-wrapped QLabel picks a width of its own, so the text is laid out in a separate document
// to find the width it really uses.
void ChatMessage::fit_bubble() {
    QTextDocument document;
    document.setDefaultFont(bubble_->font());
    document.setDocumentMargin(0);
    // Markdown is measured as it is rendered: the stars of "**a**" take up no room.
    if (bubble_->textFormat() == Qt::MarkdownText) {
        document.setMarkdown(text_);
    } else {
        document.setPlainText(text_);
    }
    // 12 on each side plus 4 makes 28, so lines wrap at 500 - 28 = 472 pixels.
    constexpr int PADDING = 2 * 12 + 4;
    document.setTextWidth(BUBBLE_WIDTH - PADDING);
    // Rounded up, since a fraction cut off could force one more line break: an ideal width of
    // 100.2 gives 101 + 28 = 129.
    const int width = static_cast<int>(std::ceil(document.idealWidth())) + PADDING;
    // Empty text still gets a bubble 48 pixels wide, and a long word that cannot be broken does
    // not widen it beyond 500.
    bubble_->setFixedWidth(std::clamp(width, 48, BUBBLE_WIDTH));
}

// The whole text is set and measured again for each piece, so the cost of a piece grows with the
// length of the answer. Pieces belong before finish; after it they would be read as Markdown.
void ChatMessage::append_text(const QString& piece) {
    text_ += piece;
    bubble_->setText(text_);
    fit_bubble();
}

void ChatMessage::finish(const QString& markdown) {
    // Replaces the streamed pieces, so `markdown` has to be the full answer and not just its end.
    text_ = markdown;
    bubble_->setTextFormat(Qt::MarkdownText);
    bubble_->setText(markdown);
    fit_bubble();
}

void ChatMessage::fail(const QString& text) {
    text_ = text;
    // Set back to plain so that an error coming after finish is not read as Markdown.
    bubble_->setTextFormat(Qt::PlainText);
    bubble_->setText(text);
    fit_bubble();
    // The added rule has the same selector and sets only the colour, so background and padding
    // stay as they were.
    bubble_->setStyleSheet(bubble_->styleSheet() + QStringLiteral(" QLabel#bubble { color: #FFCDD2; }"));
}

void ChatMessage::set_sources(const std::vector<store::MeetingRecord>& sources,
                              const std::function<void(std::int64_t)>& open_meeting,
                              const std::vector<std::vector<std::string>>& locations) {
    // Without sources there is no caption either, and sources() stays null if nothing was set
    // before. Call this once per message, as a second call would add another block below the
    // first.
    if (sources.empty()) return;
    sources_ = new QWidget(this);
    sources_->setObjectName("sources");
    auto* layout = new QVBoxLayout(sources_);
    layout->setContentsMargins(0, 2, 0, 0);
    layout->setSpacing(4);
    auto* caption = new QLabel(QStringLiteral("🔍 引用元"), sources_);
    caption->setFont(ThemeManager::font(11));
    caption->setStyleSheet(QStringLiteral("color: %1;").arg(ThemeManager::TEXT_SECONDARY));
    caption->setAlignment(Qt::AlignRight);
    layout->addWidget(caption);
    for (size_t i = 0; i < sources.size(); ++i) {
        const auto& record = sources[i];
        // A record without a source type counts as a meeting.
        const bool meeting = record.source_type.value_or("meeting") == "meeting";
        // A missing title and an empty one both get the placeholder; the optional is dereferenced
        // only when it holds text.
        QString title = QString::fromStdString(record.title.value_or("")).isEmpty()
                            ? QStringLiteral("無題")
                            : QString::fromStdString(*record.title);
        // The index check allows `locations` to be shorter than `sources`. Places "3ページ" and
        // "5ページ" turn the title "報告" into "報告（3ページ、5ページ）".
        if (i < locations.size() && !locations[i].empty()) {
            QStringList places;
            for (const auto& place : locations[i]) places << QString::fromStdString(place);
            title += QStringLiteral("（%1）").arg(places.join(QStringLiteral("、")));
        }
        // In the form "YYYY-MM-DD HH:MM:SS", 16 characters end after the minutes.
        const QString date = QString::fromStdString(utc_to_local_text(record.timestamp)).left(16);
        // The three values go into one arg call, so a "%2" inside a title is shown as it is and
        // not replaced by the date.
        auto* chip = new QPushButton(material_icon(meeting ? "event_note" : "description",
                                                   QColor(meeting ? ThemeManager::ACCENT_LIGHT : ThemeManager::TEXT_SECONDARY), 16),
                                     QStringLiteral("%1 · %2 · %3").arg(title, date, meeting ? QStringLiteral("会議") : QStringLiteral("資料")),
                                     sources_);
        chip->setObjectName("sourceChip");
        chip->setProperty("meetingId", static_cast<qlonglong>(record.id));
        chip->setFont(ThemeManager::font(11));
        chip->setMaximumWidth(BUBBLE_WIDTH);
        chip->setStyleSheet(QStringLiteral("QPushButton { background: #263238; border: 1px solid #37474F; border-radius: 12px;"
                                           " padding: 4px 10px; color: %1; text-align: left; }"
                                           "QPushButton:hover { background: #2F3E46; }")
                                .arg(ThemeManager::TEXT_PRIMARY));
        // A document's chip, or a meeting's when no callback was given, does nothing on a click
        // and shows the file path as its tooltip.
        if (meeting && open_meeting) {
            chip->setCursor(Qt::PointingHandCursor);
            chip->setToolTip(QStringLiteral("この会議の詳細を開く"));
            const auto id = record.id;
            // The callback and the id are captured by value, because the click comes long after
            // the caller's vector and function may be gone.
            connect(chip, &QPushButton::clicked, this, [open_meeting, id] { open_meeting(id); });
        } else {
            chip->setToolTip(QString::fromStdString(record.file_path.value_or("")));
        }
        layout->addWidget(chip, 0, Qt::AlignRight);
    }
    column_->addWidget(sources_, 0, Qt::AlignRight);
}

}  // namespace kesmira::ui
