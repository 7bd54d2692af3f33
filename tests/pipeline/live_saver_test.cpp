// The storage thread of a live recording: finals are stored in order, a failing store is tried
// again until it takes them, and nothing pending is dropped without being counted.
#include "pipeline/live_saver.h"

#include <gtest/gtest.h>

#include <atomic>

#include "store/history_manager.h"
#include "support/test_support.h"

using namespace kesmira;

namespace {

std::vector<std::string> texts(const std::optional<store::MeetingRecord>& record) {
    std::vector<std::string> out;
    if (record && record->segments)
        for (const auto& segment : *record->segments) out.push_back(segment.text);
    return out;
}

}  // namespace

TEST(LiveSaver, FinalsReachTheStoreInOrderThroughFailuresAndWhatCannotBeStoredIsCounted) {
    test::TempDir dir;
    store::HistoryManager history((dir / "記録 フォルダ" / "history.db").string());
    const auto meeting = history.add_meeting({.title = "会議録音", .project_name = "その他", .source_type = "recording"});

    struct Case {
        const char* name;
        int failures;   // the store refuses this many saves first (-1: every one)
        bool gone;      // the meeting was deleted meanwhile
        size_t unsaved; // what finish reports
        std::vector<std::string> stored;
    };
    const std::vector<Case> cases = {
        {"a store that works", 0, false, 0, {"一つ目", "二つ目", "三つ目"}},
        {"a store busy for a while", 3, false, 0, {"一つ目", "二つ目", "三つ目"}},
        {"a store that never comes back", -1, false, 3, {}},
        {"a deleted meeting", 0, true, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = c.gone ? std::int64_t{999999} : history.add_meeting({.title = c.name, .source_type = "recording"});
        std::atomic<int> calls = 0;
        pipeline::LiveSaver saver(
            [&](const std::vector<Segment>& segments) {
                const int call = ++calls;
                if (c.failures < 0 || call <= c.failures) throw store::HistoryError("Live save failed: database is locked");
                return history.append_live_segments(id, segments);
            },
            std::chrono::milliseconds(20));
        for (const std::string text : {"一つ目", "二つ目", "三つ目"}) saver.push({{0.0, 1.0, text}});
        EXPECT_EQ(saver.finish(c.failures < 0 ? std::chrono::milliseconds(300) : std::chrono::seconds(30)), c.unsaved);
        if (!c.gone) {
            EXPECT_EQ(texts(history.get_meeting(id)), c.stored);
        }
        if (c.failures > 0) {
            EXPECT_GT(calls.load(), c.failures);
        }
    }
    EXPECT_TRUE(texts(history.get_meeting(meeting)).empty());
}
