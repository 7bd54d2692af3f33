#pragma once
#include <QWidget>

namespace kesmira::ui {

// The static "情報" screen: product, version and what it does.
class AboutView : public QWidget {
    Q_OBJECT
public:
    explicit AboutView(QWidget* parent = nullptr);
};

}  // namespace kesmira::ui
