/*
 * Timers here fire only through advance(), on a clock the test moves by hand, while runUntil()
 * picks up tasks posted by another thread.
 */
#include "platform/manual_loop.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kl {
namespace {

using namespace std::chrono_literals;

TEST(ManualLoop, FiresTimersInDueOrderOnlyWhenTimeAdvances) {
    ManualLoop loop;
    std::vector<int> order;
    loop.runAfter(900ms, [&] { order.push_back(900); });
    loop.runAfter(850ms, [&] { order.push_back(850); });
    // Same delay as the timer above; 851 only tells the two apart, so the order check also pins
    // ties to scheduling order.
    loop.runAfter(850ms, [&] { order.push_back(851); });
    loop.runPending();
    EXPECT_TRUE(order.empty());

    // One millisecond short of 850, so the next 1 ms step shows that a timer fires exactly when
    // due.
    loop.advance(849ms);
    EXPECT_TRUE(order.empty());
    loop.advance(1ms);
    EXPECT_EQ(order, (std::vector<int>{850, 851}));
    loop.advance(1s);
    EXPECT_EQ(order, (std::vector<int>{850, 851, 900}));
    EXPECT_EQ(loop.nowMs(), ManualLoop::kDefaultStartMs + 1850);
}

TEST(ManualLoop, ClockReadsTheDueTimeInsideATimer) {
    ManualLoop loop(1000);
    std::int64_t seen = 0;
    loop.runAfter(250ms, [&] { seen = loop.nowMs(); });
    loop.advance(1s);
    // 1000 + 250: the callback sees its own due time, not the 2000 where advance() ends.
    EXPECT_EQ(seen, 1250);
    EXPECT_EQ(loop.nowMs(), 2000);
}

TEST(ManualLoop, CancelledTimersNeverRun) {
    ManualLoop loop;
    bool ran = false;
    TimerId id = loop.runAfter(10ms, [&] { ran = true; });
    loop.cancel(id);
    // Repeated cancels and unknown ids must be harmless.
    loop.cancel(id);
    loop.cancel(12345);
    loop.advance(1s);
    EXPECT_FALSE(ran);
    EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST(ManualLoop, RunsTasksPostedFromOtherThreadsInOrder) {
    ManualLoop loop;
    std::vector<int> seen;
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i) {
            loop.post([&seen, i] { seen.push_back(i); });
        }
    });
    // Called before join(), so posts may still arrive while it waits.
    EXPECT_TRUE(loop.runUntil([&] { return seen.size() == 100; }));
    worker.join();
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
    }
}

TEST(ManualLoop, RunUntilGivesUpAfterItsTimeout) {
    ManualLoop loop;
    EXPECT_FALSE(loop.runUntil([] { return false; }, 20ms));
}

}  // namespace
}  // namespace kl
