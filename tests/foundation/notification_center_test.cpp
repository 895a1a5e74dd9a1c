/*
 * Checks how NotificationCenter picks observers for a post and where it runs them. Without a queue
 * the block runs inside post, on the posting thread; with one it is handed to that queue, and main
 * queue blocks wait until the test drives MainRunLoop. The remaining tests change the set of
 * observers during a delivery, between post and delivery, and from several threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/notification_center.h"

using namespace pf;

namespace {

// A private centre per test, so observers of other tests never interfere.
class Notifications : public ::testing::Test {
protected:
    NotificationCenter center_;
};

TEST_F(Notifications, WithoutQueueRunsOnThePostingThread) {
    std::thread::id ran;
    Json received;
    // The arguments are the name to match, the object to match, the queue and the block; an empty
    // name or a null object matches everything.
    center_.addObserver("MyHV_EVENT_MESSAGE_ADDED", nullptr, nullptr, [&](const Notification& n) {
        ran = std::this_thread::get_id();
        received = n.userInfo;
    });
    std::thread::id poster;
    // Plain variables are enough here: the block has finished by the time post returns, and join
    // makes its writes visible to the test thread.
    std::thread([&] {
        poster = std::this_thread::get_id();
        center_.post("MyHV_EVENT_MESSAGE_ADDED", nullptr, Json{{"MyHV_EVENT_USERINFO_MESSAGE_ID", "m1"}});
    }).join();
    EXPECT_EQ(ran, poster);
    EXPECT_EQ(received["MyHV_EVENT_USERINFO_MESSAGE_ID"], "m1");
}

TEST_F(Notifications, WithQueueRunsOnThatQueue) {
    // Atomics are needed because the serial queue's block runs off the main thread. Each block
    // sets its flag before raising its counter, so once both counters read 1 the flags are final.
    std::atomic<int> mainCalls{0};
    std::atomic<bool> onMain{false};
    center_.addObserver("E", nullptr, &mainQueue(), [&](const Notification&) {
        onMain = isMainThread();
        ++mainCalls;
    });
    auto serial = makeSerialQueue("test.notifications");
    std::atomic<bool> onSerial{false};
    std::atomic<int> serialCalls{0};
    center_.addObserver("E", nullptr, serial.get(), [&](const Notification&) {
        onSerial = serial->isCurrent();
        ++serialCalls;
    });
    std::thread([&] { center_.post("E"); }).join();
    EXPECT_EQ(mainCalls, 0);  // waits for the main run loop
    ASSERT_TRUE(MainRunLoop::runUntil([&] { return mainCalls == 1 && serialCalls == 1; }));
    EXPECT_TRUE(onMain);
    EXPECT_TRUE(onSerial);
}

TEST_F(Notifications, FiltersByNameAndObject) {
    int a = 0, b = 0, all = 0, fromSender = 0;
    int sender = 0, other = 0;
    center_.addObserver("A", nullptr, nullptr, [&](const Notification&) { ++a; });
    center_.addObserver("B", nullptr, nullptr, [&](const Notification&) { ++b; });
    center_.addObserver("", nullptr, nullptr, [&](const Notification&) { ++all; });
    center_.addObserver("A", &sender, nullptr, [&](const Notification& n) {
        EXPECT_EQ(n.object, &sender);
        ++fromSender;
    });
    center_.post("A", &sender);
    center_.post("A", &other);
    center_.post("B");
    center_.post("C");
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 1);
    // All four posts, "C" included, reach the observer with no name.
    EXPECT_EQ(all, 4);
    // Only the first post carries &sender; the one with &other is filtered out.
    EXPECT_EQ(fromSender, 1);
}

TEST_F(Notifications, ObserverRemovesItselfAndAnotherDuringDelivery) {
    std::vector<std::string> calls;
    // Declared ahead of the blocks because the first block captures both by reference and reads
    // them only at delivery, when they hold real tokens.
    ObserverToken first = 0, third = 0;
    first = center_.addObserver("E", nullptr, nullptr, [&](const Notification&) {
        calls.push_back("first");
        center_.removeObserver(first);
        center_.removeObserver(third);
    });
    center_.addObserver("E", nullptr, nullptr, [&](const Notification&) { calls.push_back("second"); });
    third = center_.addObserver("E", nullptr, nullptr, [&](const Notification&) { calls.push_back("third"); });
    center_.post("E");
    // "third" was registered when the post began, yet it is skipped because it was removed before
    // its turn. "second" still runs although its predecessor vanished.
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
    calls.clear();
    center_.post("E");
    EXPECT_EQ(calls, (std::vector<std::string>{"second"}));
    EXPECT_EQ(center_.observerCount(), 1u);
}

TEST_F(Notifications, QueuedDeliveryOfARemovedObserverIsDropped) {
    int calls = 0;
    ObserverToken token = center_.addObserver("E", nullptr, &mainQueue(), [&](const Notification&) { ++calls; });
    center_.post("E");
    // The delivery is already queued but has not run, so the removal has to be checked again when
    // the queue gets to it.
    center_.removeObserver(token);
    MainRunLoop::drain();
    EXPECT_EQ(calls, 0);
}

TEST_F(Notifications, ObserverAddedDuringDeliveryWaitsForTheNextPost) {
    int late = 0;
    bool added = false;
    center_.addObserver("E", nullptr, nullptr, [&](const Notification&) {
        // Without this guard every post would add one more observer and the counts below would not
        // hold.
        if (!added) {
            added = true;
            center_.addObserver("E", nullptr, nullptr, [&](const Notification&) { ++late; });
        }
    });
    center_.post("E");
    // The new observer must not join the delivery that created it; the second post is the first it
    // sees.
    EXPECT_EQ(late, 0);
    center_.post("E");
    EXPECT_EQ(late, 1);
}

TEST_F(Notifications, ScopedObserverRemovesOnDestruction) {
    int calls = 0;
    {
        ScopedObserver scoped(center_,
                              center_.addObserver("E", nullptr, nullptr, [&](const Notification&) { ++calls; }));
        center_.post("E");
        // The move hands over the registration: the observer still gets the second post and is
        // removed once the new owner goes out of scope.
        ScopedObserver moved = std::move(scoped);
        center_.post("E");
    }
    center_.post("E");
    // Two posts inside the block counted, the one after it did not.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(center_.observerCount(), 0u);
}

TEST_F(Notifications, ConcurrentPostsAddsAndRemoves) {
    std::atomic<int> calls{0};
    std::atomic<bool> stop{false};
    center_.addObserver("E", nullptr, nullptr, [&](const Notification&) { ++calls; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 500; ++k) center_.post("E", nullptr, Json{{"k", k}});
        });
    }
    // This thread adds and removes in pairs and looks at the stop flag only between pairs, so it
    // leaves no observer behind.
    threads.emplace_back([&] {
        while (!stop) {
            auto token = center_.addObserver("E", nullptr, nullptr, [&](const Notification&) {});
            center_.removeObserver(token);
        }
    });
    // The posters are joined first so the adding and removing goes on for as long as they post;
    // only then is the last thread told to stop.
    for (int i = 0; i < 4; ++i) threads[i].join();
    stop = true;
    threads.back().join();
    // 4 threads x 500 posts. Delivery without a queue is finished when post returns, so no call is
    // outstanding after the joins.
    EXPECT_EQ(calls, 2000);
    EXPECT_EQ(center_.observerCount(), 1u);
}

}  // namespace
