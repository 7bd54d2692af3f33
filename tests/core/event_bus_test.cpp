/*
 * Exercises the event bus through its public calls: a callback registered under an event name
 * stays registered while the returned Subscription lives, and call runs the callbacks for a name
 * and returns how many it reached. Deliveries are recorded in locals captured by reference, so
 * those locals are declared before the subscriptions that use them and outlive them. The threaded
 * tests end or create subscriptions while other threads publish. The final test goes through
 * AppEventBus, which puts typed publish and on_ methods over the same kind of bus.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "core/event_bus.h"

using namespace kesmira;

TEST(EventBus, PublishingWithoutSubscribersCallsNobody) {
    EventBus bus;
    EXPECT_EQ(bus.call("nothing", std::string("x")), 0u);
}

TEST(EventBus, DescendingPriorityStableAmongEquals) {
    EventBus bus;
    std::vector<std::string> order;
    // The returned handles need names: a discarded Subscription would be destroyed at the end of
    // its statement and take the entry with it.
    auto a = bus.subscribe("e", [&](const EventPayload&) { order.push_back("first-1"); });
    auto b = bus.subscribe("e", [&](const EventPayload&) { order.push_back("prio-5"); }, 5);
    auto c = bus.subscribe("e", [&](const EventPayload&) { order.push_back("second-1"); });
    auto d = bus.subscribe("e", [&](const EventPayload&) { order.push_back("prio-0"); }, 0);
    auto e = bus.subscribe("e", [&](const EventPayload&) { order.push_back("second-5"); }, 5);
    EXPECT_EQ(bus.call("e", {}), 5u);
    // Higher priority runs first and ties keep subscribing order, so second-5 follows prio-5
    // although it was registered last. The two entries without a priority argument land between 5
    // and 0.
    EXPECT_EQ(order, (std::vector<std::string>{"prio-5", "second-5", "first-1", "second-1", "prio-0"}));
}

TEST(EventBus, EndingASubscriptionRemovesOnlyThatEntry) {
    EventBus bus;
    int calls = 0;
    auto handler = [&](const EventPayload&) { ++calls; };
    auto first = bus.subscribe("e", handler);
    auto second = bus.subscribe("e", handler);
    // Both entries hold the same handler, so removal has to go by subscription and not by
    // callable: one of the two must survive.
    first.reset();
    first.reset();  // already ended: nothing happens
    EXPECT_EQ(bus.call("e", {}), 1u);
    EXPECT_EQ(calls, 1);
    {
        auto scoped = bus.subscribe("e", handler);
        EXPECT_EQ(bus.subscriber_count("e"), 2u);
    }
    EXPECT_EQ(bus.subscriber_count("e"), 1u);
    second = bus.subscribe("other", handler);  // assigning ends the old one
    EXPECT_EQ(bus.subscriber_count("e"), 0u);
}

TEST(EventBus, ASubscriptionMayOutliveTheBusAndEndItselfInItsCallback) {
    Subscription kept;
    {
        EventBus bus;
        kept = bus.subscribe("e", [](const EventPayload&) {});
    }
    kept.reset();  // the bus is gone: nothing to do, nothing breaks

    EventBus bus;
    int calls = 0;
    Subscription self;
    self = bus.subscribe("e", [&](const EventPayload&) {
        ++calls;
        // Ends the subscription while call is still delivering to it. A reset that waited for its
        // own running callback would hang here.
        self.reset();
    });
    bus.call("e", {});
    bus.call("e", {});
    EXPECT_EQ(calls, 1);
}

TEST(EventBus, NoCallbackRunsAfterItsSubscriptionHasEnded) {
    // A receiver that goes away on one thread while another publishes to it: once reset returns,
    // its callback is neither running nor ever called again.
    EventBus bus;
    std::atomic<bool> stop{false};
    std::thread publisher([&] {
        while (!stop.load()) bus.call("e", 1.0);
    });
    for (int round = 0; round < 200; ++round) {
        // The callback holds its own share of the flag, so the flag stays valid for as long as the
        // callback exists.
        auto alive = std::make_shared<std::atomic<bool>>(true);
        std::atomic<int> calls_after_end{0};
        auto subscription = bus.subscribe("e", [alive, &calls_after_end](const EventPayload&) {
            if (!alive->load()) ++calls_after_end;
            // Yielding inside the callback makes it likelier that reset meets a delivery in
            // progress.
            std::this_thread::yield();
        });
        std::this_thread::yield();
        subscription.reset();
        // Lowered only after reset has returned, so a callback that reads false must have run past
        // the end of its subscription.
        alive->store(false);
        for (int i = 0; i < 5; ++i) std::this_thread::yield();
        // EXPECT and not ASSERT: an early return would destroy the still joinable publisher
        // thread, which terminates the process.
        EXPECT_EQ(calls_after_end.load(), 0) << round;
    }
    stop = true;
    publisher.join();
}

TEST(EventBus, SubscribersMayPublishAndSubscribeDuringDelivery) {
    EventBus bus;
    std::vector<std::string> seen;
    std::vector<Subscription> late;
    auto outer = bus.subscribe("outer", [&](const EventPayload&) {
        seen.push_back("outer");
        bus.call("inner", std::string("nested"));
        late.push_back(bus.subscribe("outer", [&](const EventPayload&) { seen.push_back("late"); }));
    });
    auto inner = bus.subscribe("inner", [&](const EventPayload& p) { seen.push_back(std::get<std::string>(p)); });

    EXPECT_EQ(bus.call("outer", {}), 1u);  // the late subscriber waits for the next publication
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "nested"}));
    seen.clear();
    // Reaches outer and the late entry from the first round. The entry added during this round is
    // not counted, which gives 2 and not 3.
    EXPECT_EQ(bus.call("outer", {}), 2u);
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "nested", "late"}));
}

TEST(EventBus, ThrowingSubscriberStopsDeliveryAndReachesThePublisher) {
    EventBus bus;
    bool later_called = false;
    // Priority 2 puts the thrower ahead of the default-priority subscriber, so later_called shows
    // whether delivery went on after the exception.
    auto thrower = bus.subscribe("e", [](const EventPayload&) { throw std::runtime_error("boom"); }, 2);
    auto later = bus.subscribe("e", [&](const EventPayload&) { later_called = true; });
    EXPECT_THROW(bus.call("e", {}), std::runtime_error);
    EXPECT_FALSE(later_called);
}

TEST(EventBus, ConcurrentPublishersAndSubscribers) {
    EventBus bus;
    std::atomic<int> delivered{0};
    auto counter = bus.subscribe("e", [&](const EventPayload&) { ++delivered; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                bus.call("e", 0.5);
                // Dies at the end of each iteration, so entries come and go while the other
                // threads publish, and none is left at the end.
                auto passing = bus.subscribe("other", [](const EventPayload&) {});
            }
        });
    }
    for (auto& t : threads) t.join();
    // 4 threads times 500 calls, each reaching the one counter.
    EXPECT_EQ(delivered.load(), 2000);
    EXPECT_EQ(bus.subscriber_count("other"), 0u);
}

TEST(AppEventBus, TypedPayloadsClearAndSharedSubscribers) {
    EventBus registry;
    AppEventBus bus(registry);
    std::vector<double> progress;
    std::vector<std::string> statuses;
    std::optional<TranscriptionFinished> finished;
    std::optional<Segment> segment;
    auto s1 = bus.on_progress([&](double p) { progress.push_back(p); });
    auto s2 = bus.on_status([&](const std::string& s) { statuses.push_back(s); });
    auto s3 = bus.on_finished([&](const TranscriptionFinished& f) { finished = f; });
    auto s4 = bus.on_segment([&](const Segment& s) { segment = s; });

    // Transcription progress and a setup download's progress reach the same subscriber.
    bus.publish_progress(0.25);
    bus.publish(EVENT_TRANSCRIPTION_PROGRESS, 0.75);
    bus.publish_status("読み込み中");
    bus.publish_finished({42, "text", std::nullopt});
    bus.publish_segment({1.0, 2.5, "hello", std::nullopt});
    // A payload of the wrong type is not delivered to a typed handler.
    bus.publish(EVENT_TRANSCRIPTION_PROGRESS, std::string("not a number"));

    EXPECT_EQ(progress, (std::vector<double>{0.25, 0.75}));
    EXPECT_EQ(statuses, (std::vector<std::string>{"読み込み中"}));
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->meeting_id, 42);
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->text, "hello");

    // With only an event name, subscribe returns a callable that takes the handler and yields the
    // Subscription. This handler receives the raw payload.
    auto registration = bus.subscribe(EVENT_TRANSCRIPTION_ERROR);
    int errors = 0;
    auto s5 = registration([&](const EventPayload&) { ++errors; });
    bus.publish_error("failed");
    EXPECT_EQ(errors, 1);

    // Drops the entries although s1 to s5 are still held, so both publications below reach nobody.
    bus.clear();
    EXPECT_EQ(bus.publish(EVENT_TRANSCRIPTION_PROGRESS, 1.0), 0u);
    EXPECT_EQ(bus.publish(EVENT_TRANSCRIPTION_ERROR, std::string("x")), 0u);
}
