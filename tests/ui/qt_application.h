#pragma once
// The window tests' one application (offscreen, themed) and their wait for a condition.
#include <QApplication>
#include <QTest>

namespace kesmira::test {

QApplication& application();

// A fixture's first base when its members are widgets.
struct WithApplication {
    WithApplication() { application(); }
};

// Processes events until the condition holds or the time is up.
template <typename Condition>
bool eventually(Condition condition, int timeout_ms = 20000) {
    return QTest::qWaitFor(condition, timeout_ms);
}

}  // namespace kesmira::test
