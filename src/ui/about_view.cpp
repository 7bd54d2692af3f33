/*
 * Builds a fixed screen in its constructor: icon, name, version, divider and description in one
 * centred column. Nothing is connected or updated afterwards, and the widgets belong to the view
 * through Qt's parent ownership, so no pointers are kept.
 */
#include "ui/about_view.h"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/icons.h"
#include "ui/theme.h"

namespace kesmira::ui {

AboutView::AboutView(QWidget* parent) : QWidget(parent) {
    setObjectName("aboutScreen");
    auto* column = new QVBoxLayout(this);
    column->setSpacing(10);
    column->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    auto* icon = icon_label("info", QColor(ThemeManager::BLUE), 50, this);
    icon->setObjectName("aboutIcon");
    column->addWidget(icon, 0, Qt::AlignHCenter);
    auto* name = new QLabel(QStringLiteral("Kesmira"), this);
    name->setObjectName("aboutName");
    name->setFont(ThemeManager::font(32, true));
    column->addWidget(name, 0, Qt::AlignHCenter);
    auto* version = new QLabel(QStringLiteral("Version 1.1.0 (Air-Gapped Local AI)"), this);
    version->setObjectName("aboutVersion");
    QFont italic = ThemeManager::font(16);
    italic.setItalic(true);
    version->setFont(italic);
    column->addWidget(version, 0, Qt::AlignHCenter);
    auto* divider = new QFrame(this);
    divider->setProperty("role", "divider");
    // With AlignHCenter the layout gives the frame its own preferred width, not that of the
    // column, and an empty frame asks for next to none. The minimum is what gives the line its
    // length.
    divider->setMinimumWidth(420);
    column->addWidget(divider, 0, Qt::AlignHCenter);
    auto* description = new QLabel(QStringLiteral("An AI-powered video/audio to text converter."), this);
    description->setObjectName("aboutDescription");
    column->addWidget(description, 0, Qt::AlignHCenter);
    column->addSpacing(10);
}

}  // namespace kesmira::ui
