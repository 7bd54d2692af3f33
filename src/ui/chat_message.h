#pragma once
// One row of the chat: an avatar, the writer's name and a bubble. An answer's bubble grows as
// the text streams in and is rendered as Markdown when it is complete; the records it was based
// on sit under it as chips. UI thread only.
#include <QLabel>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <vector>

#include "store/records.h"

class QHBoxLayout;
class QVBoxLayout;

namespace kesmira::ui {

class ChatMessage : public QWidget {
    Q_OBJECT
public:
    ChatMessage(const QString& text, bool is_user, QWidget* parent = nullptr);

    void append_text(const QString& piece);
    // The whole answer, rendered as Markdown.
    void finish(const QString& markdown);
    // An error instead of an answer.
    void fail(const QString& text);
    // Chips for the sources; a click on a meeting's chip calls `open_meeting` with its id.
    // `locations`: per source, the document's pages, sheets or slides cited (may be shorter).
    void set_sources(const std::vector<store::MeetingRecord>& sources, const std::function<void(std::int64_t)>& open_meeting,
                     const std::vector<std::vector<std::string>>& locations = {});

    bool is_user() const { return is_user_; }
    QLabel* bubble() const { return bubble_; }
    // The source text of the bubble (Markdown once finished).
    const QString& text() const { return text_; }
    QWidget* sources() const { return sources_; }

private:
    // As wide as the text needs, up to the bubble's width.
    void fit_bubble();

    bool is_user_;
    QString text_;
    QLabel* bubble_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QWidget* sources_ = nullptr;
};

}  // namespace kesmira::ui
