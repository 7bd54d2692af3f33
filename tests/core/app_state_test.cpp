/*
 * Checks a keyed state store whose values are a variant and whose listeners are told about
 * changes. Each test builds its own store, subscribes listeners, sets values and compares what was
 * stored with what the listeners heard. A listener stays attached only as long as its subscription
 * object is held.
 */
#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/logging.h"
#include "support/test_support.h"

using namespace kesmira;

TEST(AppState, InitialKeysAndDefaults) {
    AppState s;
    // The comparison covers the type held by the variant as well as its value.
    EXPECT_EQ(s.get("status_text"), StateValue(std::string("準備完了")));
    EXPECT_EQ(s.get("is_recording"), StateValue(false));
    // The key exists with no value, so the fallback is not used.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(s.get("current_meeting_id", std::int64_t{7})));
    EXPECT_EQ(s.get("absent", std::int64_t{7}), StateValue(std::int64_t{7}));
    EXPECT_EQ(s.get("audio_source"), StateValue(std::string("system")));
}

TEST(AppState, NotifiesOnlyOnChangeAndOnlyWhenAsked) {
    AppState s;
    std::vector<StateValue> seen;
    // The handle must be kept in a variable, since ending it detaches the listener.
    auto subscription = s.subscribe("is_processing", [&](const StateValue& v) { seen.push_back(v); });
    s.set("is_processing", true);
    s.set("is_processing", true);
    // The silent set still stores false, so the next set to true is a real change and is reported.
    // The listener hears true twice and never the false in between.
    s.set("is_processing", false, /*notify=*/false);
    EXPECT_EQ(s.get("is_processing"), StateValue(false));
    s.set("is_processing", true);
    EXPECT_EQ(seen, (std::vector<StateValue>{true, true}));

    // A listener whose subscription has ended hears nothing more.
    subscription.reset();
    s.set("is_processing", false);
    EXPECT_EQ(seen.size(), 2u);

    // An absent key equals "no value": setting no value changes nothing.
    s.set("new_key", std::monostate{});
    EXPECT_FALSE(s.contains("new_key"));
}

TEST(AppState, ThrowingListenerIsLoggedAndOthersStillRun) {
    test::TempDir dir;
    LOG_BUFFER().clear();
    setup_logger({.logs_dir = dir.path(), .console = ConsoleLog::Off, .write_banner = false});
    AppState s;
    int later = 0;
    // Subscribed ahead of the counter, so a failure that stopped the round of calls would leave
    // `later` at 0.
    auto thrower = s.subscribe("status_text", [](const StateValue&) { throw std::runtime_error("listener broke"); });
    auto counter = s.subscribe("status_text", [&](const StateValue&) { ++later; });
    EXPECT_NO_THROW(s.set("status_text", std::string("処理中")));
    EXPECT_EQ(later, 1);
    const auto lines = LOG_BUFFER().lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Error in state listener for status_text: listener broke"), std::string::npos);
}

TEST(AppState, ListenerMaySetStateWithoutDeadlock) {
    AppState s;
    // Calls back into the same store from inside a notification. If set held an ordinary lock
    // while it called listeners, this would hang.
    auto listener = s.subscribe("is_recording", [&](const StateValue& v) { s.set("status_text", std::string(std::get<bool>(v) ? "録音中" : "停止")); });
    s.set("is_recording", true);
    EXPECT_EQ(s.get("status_text"), StateValue(std::string("録音中")));
}
