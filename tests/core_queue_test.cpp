/*
 * Tests for the fixed-capacity queue: non-blocking TryPut and TryGet, blocking PutWait and GetWait
 * across two threads, and PutWait giving up once its stop predicate turns true.
 */
#include "core/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace nuvar;

// With capacity 2 the third TryPut is refused. The notify callback runs once per accepted item and
// not for the refusal.
TEST(BoundedQueue, TryPutRefusesWhenFullAndNotifies) {
    BoundedQueue<int> q(2);
    int notified = 0;
    q.SetNotify([&] { ++notified; });
    EXPECT_TRUE(q.TryPut(1));
    EXPECT_TRUE(q.TryPut(2));
    EXPECT_FALSE(q.TryPut(3));
    EXPECT_EQ(notified, 2);
    EXPECT_EQ(*q.TryGet(), 1);
    EXPECT_TRUE(q.TryPut(3));
    EXPECT_EQ(*q.TryGet(), 2);
    EXPECT_EQ(*q.TryGet(), 3);
    EXPECT_FALSE(q.TryGet().has_value());
}

// A slow consumer must still receive every item, in order, when the producer waits for room.
TEST(BoundedQueue, PutWaitLosesNothingWithSlowConsumer) {
    BoundedQueue<int> q(4);
    constexpr int kItems = 2000;
    std::thread producer([&] {
        for (int i = 0; i < kItems; ++i)
            ASSERT_TRUE(q.PutWait(i));
    });
    std::vector<int> got;
    while (static_cast<int>(got.size()) < kItems) {
        if (auto v = q.GetWait(std::chrono::milliseconds(500))) got.push_back(*v);
        // Pausing whenever the count is a multiple of 500 lets the producer fill the queue and
        // wait for room again and again.
        if (got.size() % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    producer.join();
    for (int i = 0; i < kItems; ++i)
        ASSERT_EQ(got[i], i);
}

TEST(BoundedQueue, PutWaitGivesUpWhenStopped) {
    BoundedQueue<int> q(1);
    ASSERT_TRUE(q.TryPut(0));
    std::atomic<bool> stop{false};
    // The queue is already full, so PutWait blocks until the predicate turns true and then returns
    // false without adding the item.
    std::thread t([&] { EXPECT_FALSE(q.PutWait(1, [&] { return stop.load(); })); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    t.join();
    EXPECT_EQ(q.Count(), 1u);
}
